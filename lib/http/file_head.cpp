// The one writer of file answer heads: 200, 206 and 416 for a file, 304 for a current copy.
// The head is put together piece by piece in a block on the stack, without the formatter,
// and queued when the block fills and at the end: one code path for heads of any length,
// and for the usual ones a single append to the send buffer.
#include <charconv>
#include <cstring>
#include <string_view>

#include "core/conn.hpp"
#include "http/response.hpp"
#include "http/serve_internal.hpp"

namespace
{

// The block; a usual file head is about 300 bytes.
constexpr size_t head_block_size = 512;

class head_writer
{
  public:
    explicit head_writer(vn_connection *nc) : nc_(nc)
    {
    }
    head_writer(const head_writer &) = delete;
    head_writer &operator=(const head_writer &) = delete;

    void put(std::string_view s)
    {
        if (s.size() > sizeof(buf_) - len_) {
            flush();
            if (s.size() >= sizeof(buf_)) {
                // Longer than the block itself (large extra headers): queued as it is.
                vn_send(nc_, s.data(), static_cast<int>(s.size()));
                return;
            }
        }
        memcpy(buf_ + len_, s.data(), s.size());
        len_ += s.size();
    }
    void put(vn_str s)
    {
        if (s.p != nullptr)
            put(std::string_view(s.p, s.len));
    }
    void put_int(int64_t v)
    {
        char digits[24];
        auto r = std::to_chars(digits, digits + sizeof(digits), v);
        put(std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
    }
    // Queues what the block holds.
    void flush()
    {
        if (len_ > 0)
            vn_send(nc_, buf_, static_cast<int>(len_));
        len_ = 0;
    }

  private:
    vn_connection *nc_;
    char buf_[head_block_size];
    size_t len_ = 0;
};

} // namespace

void queue_file_head(vn_connection *nc, const file_head &h)
{
    char now_text[VN_HTTP_DATE_SIZE], mod_text[VN_HTTP_DATE_SIZE], etag[VN_HTTP_DATE_SIZE];
    http_current_date(now_text, sizeof(now_text));
    http_modification_date(mod_text, sizeof(mod_text), h.st->st_mtime);
    vn_http_construct_etag(etag, sizeof(etag), h.st);
    const char *connection = h.keep_alive ? "keep-alive" : "close";

    head_writer w(nc);
    w.put("HTTP/1.1 ");
    w.put_int(h.status);
    w.put(" ");
    w.put(vn_status_message(h.status));
    w.put("\r\nServer: ");
    w.put(vn_version_header);
    w.put("\r\n");
    if (h.extra_headers.len > 0) {
        w.put(h.extra_headers);
        w.put("\r\n");
    }
    // One Date line: the application's own, when its extra headers give one.
    if (!vn_http_lines_have(h.extra_headers, "Date")) {
        w.put("Date: ");
        w.put(now_text);
        w.put("\r\n");
    }
    w.put("Last-Modified: ");
    w.put(mod_text);
    if (h.status == 304) {
        // The validators and no body (RFC 9110, 15.4.5).
        w.put("\r\nEtag: ");
        w.put(etag);
        w.put("\r\nConnection: ");
        w.put(connection);
        w.put("\r\n\r\n");
        w.flush();
        return;
    }
    w.put("\r\nAccept-Ranges: bytes\r\nContent-Type: ");
    w.put(h.mime_type);
    w.put("\r\nConnection: ");
    w.put(connection);
    w.put("\r\nContent-Length: ");
    w.put_int(h.length);
    w.put("\r\n");
    if (h.status == 206 || h.status == 416) {
        w.put("Content-Range: bytes ");
        if (h.status == 206) {
            w.put_int(h.range_first);
            w.put("-");
            w.put_int(h.range_last);
        } else {
            w.put("*");
        }
        w.put("/");
        w.put_int(static_cast<int64_t>(h.st->st_size));
        w.put("\r\n");
    }
    w.put("Etag: ");
    w.put(etag);
    w.put("\r\n\r\n");
    w.flush();
}
