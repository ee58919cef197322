// The directive scanner of server-side includes: text passes through, "<!--#...-->" tags
// become directives, and anything that only starts like a tag stays text.
#include "http/ssi_scan.hpp"

#include <cctype>
#include <cstring>
#include <string_view>

namespace
{

constexpr std::string_view kOpener = "<!--#";

bool has_opener(const ssi_scanner *s)
{
    return s->len >= kOpener.size() && std::string_view(s->buf, kOpener.size()) == kOpener;
}

void flush(ssi_scanner *s, const ssi_sink &out)
{
    if (s->len > 0)
        out.text(out.ctx, s->buf, s->len);
    s->len = 0;
}

// The '>' of "-->" ends a tag only once its opener is complete and the "--" follows it: a
// "<-->" or "<!-->" in the text is text, and no byte before the opener is read as part of a
// directive.
bool ends_tag(const ssi_scanner *s, char c)
{
    return s->in_tag && c == '>' && s->len >= kOpener.size() + 2 && has_opener(s) &&
           s->buf[s->len - 1] == '-' && s->buf[s->len - 2] == '-';
}

} // namespace

void ssi_scan_byte(ssi_scanner *s, char c, const ssi_sink &out)
{
    if (ends_tag(s, c)) {
        s->in_tag = false;
        size_t end = s->len - 2;
        while (end > kOpener.size() && s->buf[end - 1] == ' ')
            end--;
        s->buf[end] = '\0';
        out.directive(out.ctx, s->buf + kOpener.size(), end - kOpener.size());
        s->len = 0;
        return;
    }
    if (c == '<') {
        flush(s, out);
        s->buf[s->len++] = c;
        s->in_tag = true;
        return;
    }
    if (s->in_tag) {
        if (s->len == kOpener.size() && !has_opener(s)) {
            s->in_tag = false; // not a directive: the bytes so far are text
        } else if (s->len >= VN_SSI_TAG_LIMIT) {
            out.tag_too_large(out.ctx);
            s->len = 0;
        }
        s->buf[s->len++] = c;
        return;
    }
    s->buf[s->len++] = c;
    if (s->len >= VN_SSI_BUF_SIZE)
        flush(s, out);
}

void ssi_scan_end(ssi_scanner *s, const ssi_sink &out)
{
    flush(s, out);
    s->in_tag = false;
}

ssi_include_form ssi_parse_include(const char *args, char *name, size_t name_size)
{
    struct form {
        std::string_view lead;
        ssi_include_form kind;
    };
    static constexpr form forms[] = {
        {"virtual=\"", ssi_include_form::VIRTUAL},
        {"abspath=\"", ssi_include_form::ABSPATH},
        {"file=\"", ssi_include_form::IN_DIR},
        {"\"", ssi_include_form::IN_DIR},
    };
    const char *p = args;
    while (*p != '\0' && isspace(static_cast<unsigned char>(*p)))
        p++;
    std::string_view rest = p;
    for (const form &f : forms) {
        if (!rest.starts_with(f.lead))
            continue;
        std::string_view n = rest.substr(f.lead.size());
        n = n.substr(0, n.find('"')); // the closing quote may be missing
        if (n.empty())
            continue;
        if (n.size() >= name_size)
            return ssi_include_form::NONE;
        memcpy(name, n.data(), n.size());
        name[n.size()] = '\0';
        return f.kind;
    }
    return ssi_include_form::NONE;
}
