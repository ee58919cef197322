// Makes the utility area's allocations fail on purpose. Every heap block of the byte buffer,
// the string copies and the formatter comes from util_realloc; while an AllocationHook lives,
// util_realloc asks its `fails` first and returns null when it says so, and counts the calls.
// The hook goes back to realloc when it ends. One at a time.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <utility>

#include "util/internal.hpp"

namespace peers
{

class AllocationHook
{
  public:
    // fails(n): whether an allocation of n bytes fails.
    explicit AllocationHook(std::function<bool(size_t)> fails)
    {
        state() = shared{std::move(fails), 0, 0};
        util_realloc = hook;
    }
    ~AllocationHook()
    {
        util_realloc = realloc;
        state() = shared{};
    }
    AllocationHook(const AllocationHook &) = delete;
    AllocationHook &operator=(const AllocationHook &) = delete;

    // Allocations asked for since the hook began, and the size of the last one.
    size_t calls() const
    {
        return state().calls;
    }
    size_t last_size() const
    {
        return state().last_size;
    }

  private:
    struct shared {
        std::function<bool(size_t)> fails;
        size_t calls = 0;
        size_t last_size = 0;
    };
    static shared &state()
    {
        static shared s;
        return s;
    }
    static void *hook(void *p, size_t n)
    {
        shared &s = state();
        s.calls++;
        s.last_size = n;
        return s.fails && s.fails(n) ? nullptr : realloc(p, n);
    }
};

// Every allocation fails.
inline bool every_allocation(size_t)
{
    return true;
}

} // namespace peers
