// formatted_text, printf-style text in a stack buffer (implemented in printf.cpp beside the
// formatter it uses). Private to the library.
#pragma once

#include <cstdarg>
#include <cstddef>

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
