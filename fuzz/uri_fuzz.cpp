// URIs: splitting arbitrary text yields slices of the input; dot-segment removal works in
// place, keeps the leading "/", leaves no "." or ".." segment and is idempotent; and the
// mapping of a request URI to a local path never leaves its root, whether the URI was
// normalised first (as the file server does) or not, with and without rewrite rules.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "http/parse.hpp"
#include "http/serve.hpp"
#include "http/uri.hpp"

namespace
{

// Roots that do not exist, so the mapping never finds a file and touches nothing real.
constexpr std::string_view doc_root = "/vn-fuzz-absent/root";
constexpr const char *rules = "/pics=/vn-fuzz-absent/images,@h=/vn-fuzz-absent/host/,"
                              "/up/=/vn-fuzz-absent/up,**.x$=/vn-fuzz-absent/glob";
constexpr std::string_view rule_roots[] = {"/vn-fuzz-absent/images", "/vn-fuzz-absent/host",
                                           "/vn-fuzz-absent/up", "/vn-fuzz-absent/glob"};

// A small real tree (a directory, a file in it, a file at the top), made once and removed
// at exit, so that lookups find directories and files and path information after a file
// is split off.
struct real_tree {
    std::string root;
    real_tree()
    {
        std::error_code ec;
        std::string tmpl =
            (std::filesystem::temp_directory_path(ec) / "vn-uri-fuzz-XXXXXX").string();
        if (ec || mkdtemp(tmpl.data()) == nullptr)
            return;
        root = tmpl;
        mkdir((root + "/d").c_str(), 0700);
        for (const char *f : {"/d/f.txt", "/x.txt"})
            if (FILE *fp = fopen((root + f).c_str(), "w"))
                fclose(fp);
    }
    ~real_tree()
    {
        if (root.empty())
            return;
        unlink((root + "/d/f.txt").c_str());
        unlink((root + "/x.txt").c_str());
        rmdir((root + "/d").c_str());
        rmdir(root.c_str());
    }
};

const real_tree &tree()
{
    static real_tree t;
    return t;
}

void check(bool ok)
{
    if (!ok)
        abort();
}

bool inside(vn_str part, const char *begin, size_t size)
{
    if (part.p == nullptr)
        return part.len == 0;
    return part.p >= begin && part.len <= size && part.p + part.len <= begin + size;
}

// No segment of a path (below its first byte) is "." or "..".
bool has_dot_segment(std::string_view path)
{
    size_t i = 1;
    while (i <= path.size()) {
        size_t e = path.find('/', i);
        if (e == std::string_view::npos)
            e = path.size();
        std::string_view seg = path.substr(i, e - i);
        if (seg == "." || seg == "..")
            return true;
        i = e + 1;
    }
    return false;
}

// The mapped path is the root, or the root, "/" and segments that are neither empty, "." nor
// "..", and contain no NUL.
void check_below(std::string_view path, std::string_view root)
{
    check(path.substr(0, root.size()) == root);
    std::string_view rest = path.substr(root.size());
    if (rest.empty())
        return;
    check(rest[0] == '/');
    check(rest.find('\0') == std::string_view::npos);
    check(rest.find("//") == std::string_view::npos && rest.back() != '/');
    check(!has_dot_segment(rest));
}

void map_and_check(vn_str uri, bool with_rules, bool with_host, std::string_view root = doc_root)
{
    http_message hm{};
    hm.method = vn_mk_str("GET");
    hm.protocol = vn_mk_str("HTTP/1.1");
    hm.uri = uri;
    if (with_host) {
        hm.header_names[0] = vn_mk_str("Host");
        hm.header_values[0] = vn_mk_str("H");
    }
    vn_serve_http_opts o{};
    o.document_root = root.data();
    o.per_dir_passwords_file = ".htpasswd";
    o.rewrites = with_rules ? rules : nullptr;
    char *path = nullptr;
    vn_str rem{};
    if (vn_uri_to_local_path(&hm, &o, &path, &rem) == 0) {
        check(path == nullptr);
        return;
    }
    check(path != nullptr);
    check(inside(rem, uri.p, uri.len));
    std::string_view p(path);
    bool ok = p.substr(0, root.size()) == root;
    if (ok)
        check_below(p, root);
    for (std::string_view r : rule_roots) {
        if (!ok && with_rules && p.substr(0, r.size()) == r) {
            check_below(p, r);
            ok = true;
        }
    }
    check(ok);
    free(path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 14)
        return 0;
    const char *text = reinterpret_cast<const char *>(data);
    vn_str uri = vn_mk_str_n(size > 0 ? text : "", size);

    vn_str parts[6];
    unsigned int port = 0;
    if (vn_parse_uri(uri, &parts[0], &parts[1], &parts[2], &port, &parts[3], &parts[4],
                     &parts[5]) == 0)
        for (const vn_str &part : parts)
            check(inside(part, uri.p, size));

    // Normalise in place in an exact-size copy, then again: nothing may change.
    char *buf = static_cast<char *>(malloc(size > 0 ? size : 1));
    memcpy(buf, uri.p, size);
    vn_str in = vn_mk_str_n(buf, size), out = vn_mk_str_n(buf, 0);
    int ok = vn_normalize_uri_path(&in, &out);
    check(ok == (size > 0 && text[0] == '/' ? 1 : 0));
    if (ok) {
        std::string_view n(out.p, out.len);
        check(out.len >= 1 && out.len <= size && n[0] == '/' && !has_dot_segment(n));
        char *again = static_cast<char *>(malloc(out.len));
        vn_str in2 = out, out2 = vn_mk_str_n(again, 0);
        check(vn_normalize_uri_path(&in2, &out2) == 1);
        check(std::string_view(out2.p, out2.len) == n);
        free(again);
    }

    // The mapping, on the URI as received and on its normal form.
    for (int variant = 0; variant < 4; variant++) {
        bool with_rules = (variant & 1) != 0, with_host = (variant & 2) != 0;
        if (size > 0 && text[0] == '/')
            map_and_check(uri, with_rules, with_host);
        if (ok)
            map_and_check(out, with_rules, with_host);
    }
    if (!tree().root.empty() && size > 0 && text[0] == '/') {
        map_and_check(uri, false, false, tree().root);
        if (ok)
            map_and_check(out, false, false, tree().root);
    }
    free(buf);
    return 0;
}
