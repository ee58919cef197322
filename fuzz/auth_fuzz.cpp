// Authentication: the Basic and Digest header readers and the passwords-file scan take any
// header value and any file; a Digest header that the client side writes for a user, realm
// and password taken from the input is accepted by the server side against a passwords file
// that holds that user, and refused with another password.
//
// Input layout: the first line is an "Authorization" value, the rest a passwords file; the
// same bytes also give the user, realm and password of the round trip.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/mgr.hpp"
#include "fuzz_check.hpp"
#include "http/auth.hpp"
#include "http/parse.hpp"
#include "http/response.hpp"
#include "util/md5.hpp"

namespace
{

// The passwords file as a stream of its own bytes.
FILE *file_of(const std::string &text)
{
    return fmemopen(const_cast<char *>(text.data()), text.size(), "r");
}

// A request whose head carries the given Authorization value; false when it does not parse.
bool parse_request(std::string *text, const std::string &uri, std::string_view auth,
                   http_message *hm)
{
    *text = "GET " + uri + " HTTP/1.1\r\nHost: h\r\nAuthorization: ";
    text->append(auth);
    *text += "\r\n\r\n";
    return vn_parse_http(text->data(), static_cast<int>(text->size()), hm, 1) > 0;
}

// Bytes of the input reduced to characters that a quoted Digest parameter carries as they
// are; at most max of them, at least one.
std::string token_of(std::string_view in, size_t max)
{
    std::string out;
    for (unsigned char ch : in) {
        if (out.size() == max)
            break;
        out += static_cast<char>(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-"[ch % 65]);
    }
    return out.empty() ? std::string("u") : out;
}

void read_any(std::string_view value, const std::string &file)
{
    char user[64], pass[64];
    vn_str hdr{value.data(), value.size()};
    if (vn_parse_http_basic_auth(&hdr, user, sizeof(user), pass, sizeof(pass)) == 0)
        FUZZ_CHECK(strlen(user) < sizeof(user));
    for (const char *name : {"username", "nonce", "uri", "response", "qop"}) {
        char small[8];
        char *out = small;
        int n = vn_http_parse_header2(&hdr, name, &out, sizeof(small));
        // The value and its NUL are where the reader says, a heap copy when they do not fit.
        FUZZ_CHECK(n >= 0 && out != nullptr && out[n] == '\0');
        FUZZ_CHECK(out != small || static_cast<size_t>(n) < sizeof(small));
        if (out != small)
            free(out);
    }
    std::string text;
    http_message hm;
    if (!parse_request(&text, "/p?q=1", value, &hm))
        return;
    if (FILE *fp = file_of(file)) {
        int ok = vn_http_check_digest_auth(&hm, "realm", fp);
        FUZZ_CHECK(ok == 0 || ok == 1);
        fclose(fp);
    }
}

void round_trip(std::string_view seed)
{
    std::string user = token_of(seed, 40), realm = token_of(seed.substr(seed.size() / 3), 30),
                pass = token_of(seed.substr(seed.size() / 2), 30);
    std::string uri = "/" + token_of(seed.substr(seed.size() / 4), 60);
    char ha1[33];
    kt_md5(ha1, user.data(), user.size(), ":", static_cast<size_t>(1), realm.data(), realm.size(),
           ":", static_cast<size_t>(1), pass.data(), pass.size(),
           static_cast<const char *>(nullptr));
    std::string file = "other:" + realm + ":0123\n" + user + ":" + realm + ":" + ha1 + "\n";
    char nonce[24];
    snprintf(nonce, sizeof(nonce), "%lx", static_cast<unsigned long>(vn_time()));
    for (bool right : {true, false}) {
        std::string used = right ? pass : pass + "x";
        char line[1024];
        int n = vn_http_create_digest_auth_header(line, sizeof(line), "GET", uri.c_str(),
                                                  realm.c_str(), user.c_str(), used.c_str(), nonce);
        FUZZ_CHECK(n > 0 && static_cast<size_t>(n) < sizeof(line));
        std::string_view value(line, static_cast<size_t>(n) - 2); // without its CRLF
        value.remove_prefix(strlen("Authorization: "));
        std::string text;
        http_message hm;
        FUZZ_CHECK(parse_request(&text, uri, value, &hm));
        FILE *fp = file_of(file);
        if (fp == nullptr)
            return;
        FUZZ_CHECK(vn_http_check_digest_auth(&hm, realm.c_str(), fp) == (right ? 1 : 0));
        fclose(fp);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view in(reinterpret_cast<const char *>(data), size);
    size_t eol = in.find('\n');
    std::string_view value = in.substr(0, eol);
    // A value with a line end in it cannot be a header value.
    while (!value.empty() && value.back() == '\r')
        value.remove_suffix(1);
    if (value.find('\r') == std::string_view::npos)
        read_any(value, std::string(eol == std::string_view::npos ? "" : in.substr(eol + 1)));
    round_trip(in);
    return 0;
}
