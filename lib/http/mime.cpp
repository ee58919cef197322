// MIME types: the built-in table of extensions and the lookup with the options' own entries.
#include <array>
#include <string_view>

#include "http/internal.hpp"
#include "http/serve.hpp"

namespace
{

// Picks the content type for a path from its ending. The options' own entries are tried first, so
// they can override a built-in row; then the constant table is searched by the text after the last
// dot, and the caller's default is the fallback. The compile-time checks guard the table
// properties that this lookup relies on, so a bad new row stops the build.
struct mime_entry {
    std::string_view ext;
    const char *type;
};

// Consulted in this order; a path matches a row when it ends in "." and the extension.
constexpr std::array<mime_entry, 47> builtin_mime_types = {{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"shtm", "text/html"},
    {"shtml", "text/html"},
    {"css", "text/css"},
    {"js", "application/x-javascript"},
    {"ico", "image/x-icon"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
    {"torrent", "application/x-bittorrent"},
    {"wav", "audio/x-wav"},
    {"mp3", "audio/x-mp3"},
    {"mid", "audio/mid"},
    {"m3u", "audio/x-mpegurl"},
    {"ogg", "application/ogg"},
    {"ram", "audio/x-pn-realaudio"},
    {"xml", "text/xml"},
    {"ttf", "application/x-font-ttf"},
    {"json", "application/json"},
    {"xslt", "application/xml"},
    {"xsl", "application/xml"},
    {"ra", "audio/x-pn-realaudio"},
    {"doc", "application/msword"},
    {"exe", "application/octet-stream"},
    {"zip", "application/x-zip-compressed"},
    {"xls", "application/excel"},
    {"tgz", "application/x-tar-gz"},
    {"tar", "application/x-tar"},
    {"gz", "application/x-gunzip"},
    {"arj", "application/x-arj-compressed"},
    {"rar", "application/x-rar-compressed"},
    {"rtf", "application/rtf"},
    {"pdf", "application/pdf"},
    {"swf", "application/x-shockwave-flash"},
    {"mpg", "video/mpeg"},
    {"webm", "video/webm"},
    {"mpeg", "video/mpeg"},
    {"mov", "video/quicktime"},
    {"mp4", "video/mp4"},
    {"m4v", "video/x-m4v"},
    {"asf", "video/x-ms-asf"},
    {"avi", "video/x-msvideo"},
    {"bmp", "image/bmp"},
}};

constexpr bool mime_table_is_lower_case()
{
    for (const auto &e : builtin_mime_types)
        for (char c : e.ext)
            if (c < 'a' && !(c >= '0' && c <= '9'))
                return false;
    return true;
}
static_assert(mime_table_is_lower_case(), "extensions are compared after folding to lower case");

constexpr bool mime_table_has_no_dots()
{
    // An array initialised with fewer than 47 rows is still valid C++: the rest get an empty
    // extension and a null type. The test for empty turns such a gap into a build error.
    for (const auto &e : builtin_mime_types)
        if (e.ext.empty() || e.ext.find('.') != std::string_view::npos)
            return false;
    return true;
}
static_assert(mime_table_has_no_dots(), "a table extension is the whole text after the last dot");
static_assert(builtin_mime_types[0].ext == "html" && builtin_mime_types[46].ext == "bmp");

} // namespace

vn_str vn_get_mime_type(const char *path, const char *default_mime_type,
                        const vn_serve_http_opts *opts)
{
    // A string_view must not be built from a null pointer; a null path becomes an empty one,
    // matches nothing and gets the default type.
    std::string_view p = path != nullptr ? std::string_view{path} : std::string_view{};
    vn_str ext, type;
    const char *list = opts != nullptr ? opts->extra_mime_types : nullptr;
    // The first matching entry wins, so a more specific ending has to stand before a shorter one
    // that also fits.
    while ((list = vn_next_comma_list_entry(list, &ext, &type)) != nullptr) {
        std::string_view e = vn_http_sv(ext);
        // The strict size test keeps the subtraction from wrapping and refuses a path that is
        // nothing but the extension. No dot is implied here: an entry may contain its own, even
        // several, as in ".tar.gz".
        if (p.size() > e.size() && vn_http_ieq(p.substr(p.size() - e.size()), e))
            return type;
    }
    // No extension in the table holds a ".", so a row can only match the text after the
    // path's last ".": rows of another length are not compared at all.
    size_t dot = p.rfind('.');
    if (dot != std::string_view::npos) {
        // For "/a.tar.gz" the tail is "gz", so only two-letter rows are compared: "js", "ra", then
        // "gz". A path ending in a dot gives an empty tail, which no row matches.
        std::string_view tail = p.substr(dot + 1);
        for (const auto &row : builtin_mime_types) {
            if (row.ext.size() == tail.size() && vn_http_ieq(tail, row.ext))
                return vn_mk_str(row.type);
        }
    }
    return vn_mk_str(default_mime_type);
}
