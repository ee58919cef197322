// Private helpers that every area of the library uses: the assertion macro, the owner of a
// descriptor, the ASCII rules for letter case and hex digits, and text formatted into a stack
// buffer. Never installed, and never included by a public header. What is not inline here is
// implemented in lib/util (assert.cpp, printf.cpp), the bottom layer.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <unistd.h>

// Preconditions that only a programming error can break: checked in every build type, and a
// failure prints the condition text and its place, then stops the program. Code that must
// never be reached says why in the condition: VN_ASSERT(!"no such conversion").
[[noreturn]] void vn_assert_fail(const char *expr, const char *file, int line);
#define VN_ASSERT(expr) ((expr) ? (void)0 : vn_assert_fail(#expr, __FILE__, __LINE__))

// Owns one descriptor inside set-up code; release() hands it over on success.
class unique_fd
{
  public:
    unique_fd() noexcept = default;
    explicit unique_fd(int fd) noexcept : fd_(fd)
    {
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&other) noexcept : fd_(other.release())
    {
    }
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~unique_fd()
    {
        reset();
    }
    int get() const noexcept
    {
        return fd_;
    }
    explicit operator bool() const noexcept
    {
        return fd_ >= 0;
    }
    int release() noexcept
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the held descriptor (once: a retried close could hit a reused number) and keeps
    // errno as it was, so callers can still report the error that made them give up.
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// Letter case by the ASCII rule, whatever the process locale: header names, tokens, file
// extensions and glob patterns compare the same on every system.
constexpr char vn_ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
static_assert(vn_ascii_lower('Q') == 'q' && vn_ascii_lower('q') == 'q');
static_assert(vn_ascii_lower('@') == '@' && vn_ascii_lower('[') == '[');
static_assert(vn_ascii_lower(static_cast<char>(0xc4)) == static_cast<char>(0xc4));

// The value of a hex digit of either case, -1 for any other byte.
constexpr int vn_hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
static_assert(vn_hex_digit_value('0') == 0 && vn_hex_digit_value('F') == 15);
static_assert(vn_hex_digit_value('f') == 15 && vn_hex_digit_value('g') == -1);

// printf-style text in a buffer on the stack, or on the heap when it is longer; the heap
// block goes with the object or with the next text formatted into it. A formatting or
// allocation failure leaves no text: data() is null and length() negative.
class formatted_text
{
  public:
    formatted_text() noexcept = default;
    ~formatted_text();
    formatted_text(const formatted_text &) = delete;
    formatted_text &operator=(const formatted_text &) = delete;

    // Formats the text and returns its length, or a negative number on failure.
    int format(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    int vformat(const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));

    const char *data() const noexcept
    {
        return buf_;
    }
    int length() const noexcept
    {
        return len_;
    }

  private:
    void release() noexcept;

    // Most texts formatted this way (short head lines, frames, log-sized lines) fit here.
    static constexpr size_t kStackSize = 100;
    char stack_[kStackSize];
    char *buf_ = nullptr;
    int len_ = -1;
};
