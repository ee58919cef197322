// The file server end to end on a small real tree: any request that the handler would pass
// on gets exactly one well-formed answer (a status line, a head, and a body of the announced
// length, chunked or ended by the close), a partial answer covers bytes inside the file, a
// directory redirect names a path on this server, and nothing stays open afterwards. On the
// way it reaches the mapping, index files, MIME types, hidden names, listings and their
// escaping, Digest checks against a per-directory passwords file, and conditional requests.
//
// Input layout: byte 0 chooses the options, the rest is the request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/conn.hpp"
#include "core/iface.hpp"
#include "core/mgr.hpp"
#include "fuzz_check.hpp"
#include "http/handler.hpp"
#include "http/internal.hpp"
#include "http/listing.hpp"
#include "http/parse.hpp"
#include "http/serve.hpp"

namespace
{

// The tree, made once and removed at exit.
struct tree {
    std::string root, sub, pics_rule;
    tree()
    {
        std::error_code ec;
        std::string tmpl =
            (std::filesystem::temp_directory_path(ec) / "vn-serve-fuzz-XXXXXX").string();
        if (ec || mkdtemp(tmpl.data()) == nullptr)
            return;
        root = tmpl;
        sub = root + "/sub";
        pics_rule = "/pics=" + sub + ",@h2=" + sub;
        for (const char *d : {"/sub", "/sub/deeper", "/secret", "/a<b"})
            mkdir((root + d).c_str(), 0700);
        struct file {
            const char *name, *text;
        } files[] = {
            {"/index.html", "<p>home</p>"},
            {"/ten.txt", "0123456789"},
            {"/sub/x y&z<.JPG", "jpg"},
            {"/sub/a.tar.gz", "gz"},
            {"/sub/deeper/page.htm", "page"},
            {"/secret/.htpasswd", "u:r:00000000000000000000000000000000\n"},
            {"/secret/s.txt", "secret"},
            {"/.hidden.bak", "bak"},
            {"/empty.txt", ""},
        };
        for (const file &f : files)
            if (FILE *fp = fopen((root + f.name).c_str(), "w")) {
                fputs(f.text, fp);
                fclose(fp);
            }
    }
    ~tree()
    {
        std::error_code ec;
        if (!root.empty())
            std::filesystem::remove_all(root, ec);
    }
};

vn_serve_http_opts options_for(const tree &t, unsigned bits)
{
    vn_serve_http_opts o{};
    o.document_root = t.root.c_str();
    o.directory_listing = (bits & 1) ? "no" : "yes";
    if (bits & 2)
        o.hidden_file_pattern = "**.bak$|a<b";
    if (bits & 4)
        o.auth_realm = "r";
    if (bits & 8)
        o.rewrites = t.pics_rule.c_str();
    if (bits & 16)
        o.extra_mime_types = ".gz=application/gzip,txt=text/x-t";
    if (bits & 32)
        o.index_files = "page.htm,nothing";
    if (bits & 64)
        o.extra_headers = "X-A: 1\r\nX-B: 2";
    return o;
}

// A header's value in a head, or null.
const char *find_header(const std::string &head, const char *name, std::string *value)
{
    std::string key = std::string("\r\n") + name + ": ";
    size_t p = head.find(key);
    if (p == std::string::npos)
        return nullptr;
    p += key.size();
    *value = head.substr(p, head.find("\r\n", p) - p);
    return value->c_str();
}

// Decodes a chunked body; false when its framing is broken or it does not end.
bool dechunk(std::string_view s, std::string *out)
{
    size_t i = 0;
    for (;;) {
        size_t eol = s.find("\r\n", i);
        if (eol == std::string_view::npos)
            return false;
        size_t n = strtoul(std::string(s.substr(i, eol - i)).c_str(), nullptr, 16);
        if (n == 0)
            return s.substr(eol + 2) == "\r\n";
        if (eol + 2 + n + 2 > s.size())
            return false;
        out->append(s.substr(eol + 2, n));
        i = eol + 2 + n + 2;
    }
}

void check_answer(const std::string &all, bool head_request, uint64_t flags)
{
    FUZZ_CHECK(all.compare(0, 9, "HTTP/1.1 ") == 0 && all.size() > 13);
    int status = atoi(all.c_str() + 9);
    FUZZ_CHECK(status >= 200 && status <= 599);
    size_t end = all.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string::npos);
    std::string head = all.substr(0, end + 2);
    std::string body = all.substr(end + 4);
    std::string v;
    if (head_request || status == 304) {
        FUZZ_CHECK(body.empty());
    } else if (find_header(head, "Content-Length", &v) != nullptr) {
        FUZZ_CHECK(std::to_string(body.size()) == v);
    } else if (find_header(head, "Transfer-Encoding", &v) != nullptr) {
        std::string page;
        FUZZ_CHECK(v == "chunked" && dechunk(body, &page));
        FUZZ_CHECK(page.find("<script") == page.rfind("<script")); // names are escaped
    } else {
        // Neither: the body ends with the connection.
        FUZZ_CHECK(flags & (VN_F_SEND_AND_CLOSE | VN_F_CLOSE_IMMEDIATELY));
    }
    if (status == 206) {
        long first = -1, last = -1, size = -1;
        FUZZ_CHECK(find_header(head, "Content-Range", &v) != nullptr &&
                   sscanf(v.c_str(), "bytes %ld-%ld/%ld", &first, &last, &size) == 3);
        FUZZ_CHECK(0 <= first && first <= last && last < size);
        FUZZ_CHECK(head_request || body.size() == static_cast<size_t>(last - first + 1));
    }
    if (status == 301 && find_header(head, "Location", &v) != nullptr)
        FUZZ_CHECK(v.size() >= 1 && v[0] == '/' && (v.size() < 2 || (v[1] != '/' && v[1] != '\\')));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static tree t;
    if (size < 1 || t.root.empty())
        return 0;
    std::string req(reinterpret_cast<const char *>(data) + 1, size - 1);
    http_message hm;
    int n = vn_parse_http(req.data(), static_cast<int>(req.size()), &hm, 1);
    // Only what the handler passes on reaches the file server.
    if (n <= 0 || vn_http_check_head(req.data(), static_cast<size_t>(n), true).status != 0)
        return 0;

    vn_mgr mgr{};
    vn_mgr_init_opts mo{};
    mo.main_iface = &vn_null_iface_vtable;
    vn_mgr_init_opt(&mgr, nullptr, mo);
    vn_connection *c = vn_create_connection_base(
        &mgr, [](vn_connection *, int, void *) {}, vn_add_sock_opts{});
    if (c == nullptr) {
        vn_mgr_free(&mgr);
        return 0;
    }
    vn_add_conn(&mgr, c);
    bool head_request = vn_vcmp(&hm.method, "HEAD") == 0;
    if (head_request)
        vn_http_get_proto_data(c)->msg_flags |= VN_HTTP_MSG_HEAD;

    char uri[512];
    vn_escape(std::string(hm.uri.p, hm.uri.len < 100 ? hm.uri.len : 100).c_str(), uri, sizeof(uri));
    FUZZ_CHECK(strchr(uri, '<') == nullptr);

    vn_serve_http(c, &hm, options_for(t, data[0]));
    std::string all;
    for (int i = 0; i < 10000; i++) {
        all.append(c->send_mbuf.buf != nullptr ? c->send_mbuf.buf : "", c->send_mbuf.len);
        mbuf_clear(&c->send_mbuf);
        vn_http_proto_data *pd = vn_http_peek_proto_data(c);
        if (pd == nullptr || pd->file.fp == nullptr)
            break;
        vn_http_transfer_file_data(c);
    }
    check_answer(all, head_request, c->flags);
    vn_mgr_free(&mgr);
    return 0;
}
