// Byte buffer: growth policy, insertion, removal, adoption, allocation failures, and the
// amortised cost of growing and of consuming from the front.
#include "util/mbuf.hpp"

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/allocation_hook.hpp"

namespace
{

// Allocation hook that fails the calls whose sizes the test names.
std::string_view contents(const mbuf &m)
{
    // The view borrows the buffer's storage without copying, so it holds only until the next call
    // that moves, frees or changes that buffer.
    return {m.buf, m.len};
}

TEST(Mbuf, ZeroRecordIsEmptyBuffer)
{
    mbuf m{};
    EXPECT_EQ(mbuf_append(&m, "abc", 3), 3u);
    EXPECT_EQ(contents(m), "abc");
    mbuf_free(&m);
    EXPECT_EQ(m.buf, nullptr);
    EXPECT_EQ(m.size, 0u);
    mbuf_free(&m); // a second free changes nothing
}

TEST(Mbuf, GrowthPolicy)
{
    struct Case {
        // want_size is the capacity after the append. For a need of 10 the growth is 10 + 5 = 15;
        // for 100000 half would be 50000, so the extra is held at 8192. The cap starts to bite at
        // a need of 16384, whose half is exactly 8192.
        size_t initial_len, initial_size, append, want_size;
    } cases[] = {
        {0, 0, 10, 15},         // half again the need
        {0, 0, 100000, 108192}, // capped at need + headroom
        {10, 15, 4, 15},        // fits: no reallocation
        {10, 15, 6, 24},        // need 16 -> 24
        {0, 0, 16384, 24576},   // headroom exactly reached
        {0, 0, 16386, 24578},   // just above: need + 8192
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.initial_len << "+" << c.append);
        mbuf m;
        mbuf_init(&m, c.initial_size);
        std::string fill(c.initial_len, 'x');
        ASSERT_EQ(mbuf_append(&m, fill.data(), fill.size()), c.initial_len);
        // The first append must fill the initial block without growing it, so that the size
        // checked further down comes from the second append alone.
        ASSERT_EQ(m.size, c.initial_size);
        std::string more(c.append, 'y');
        EXPECT_EQ(mbuf_append(&m, more.data(), more.size()), c.append);
        EXPECT_EQ(m.len, c.initial_len + c.append);
        EXPECT_EQ(m.size, c.want_size);
        EXPECT_EQ(contents(m), fill + more);
        mbuf_free(&m);
    }
}

TEST(Mbuf, InsertAtFrontAndMiddle)
{
    mbuf m;
    mbuf_init(&m, 0);
    mbuf_append(&m, "world", 5);
    // By the growth rule the five bytes of "world" got a block of 7, and 11 are needed now, so
    // this insert has to reallocate and shift the old content as well.
    EXPECT_EQ(mbuf_insert(&m, 0, "hello ", 6), 6u); // grows
    EXPECT_EQ(contents(m), "hello world");
    // With 64 bytes of room the next insert cannot reallocate and must shift the tail " world"
    // within the block.
    mbuf_resize(&m, 64);
    EXPECT_EQ(mbuf_insert(&m, 5, ",", 1), 1u); // fits in place
    EXPECT_EQ(contents(m), "hello, world");
    // An offset equal to len is allowed and acts as an append.
    EXPECT_EQ(mbuf_insert(&m, m.len, "!", 1), 1u);
    EXPECT_EQ(contents(m), "hello, world!");
    mbuf_free(&m);
}

TEST(Mbuf, InsertNullDataReserves)
{
    mbuf m;
    mbuf_init(&m, 0);
    mbuf_append(&m, "ab", 2);
    // A null source opens a gap of three bytes and counts them in len, leaving the caller to fill
    // them. The "b" moves from index 1 to index 4.
    EXPECT_EQ(mbuf_insert(&m, 1, nullptr, 3), 3u);
    EXPECT_EQ(m.len, 5u);
    EXPECT_EQ(m.buf[0], 'a');
    EXPECT_EQ(m.buf[4], 'b');
    memcpy(m.buf + 1, "XYZ", 3);
    EXPECT_EQ(contents(m), "aXYZb");
    mbuf_free(&m);
}

TEST(Mbuf, RemoveClearMove)
{
    mbuf m;
    mbuf_init(&m, 0);
    mbuf_append(&m, "abcdef", 6);
    const size_t size = m.size;
    mbuf_remove(&m, 0);
    // Asking for more than the 6 bytes held removes nothing at all; the request is not cut down to
    // what is there.
    mbuf_remove(&m, 7);
    EXPECT_EQ(contents(m), "abcdef");
    mbuf_remove(&m, 2);
    EXPECT_EQ(contents(m), "cdef");
    mbuf_remove(&m, 4);
    EXPECT_EQ(m.len, 0u);
    EXPECT_EQ(m.size, size);
    mbuf_append(&m, "xy", 2);
    mbuf_clear(&m);
    EXPECT_EQ(m.len, 0u);
    EXPECT_EQ(m.size, size);

    mbuf_append(&m, "moved", 5);
    mbuf to{};
    // The storage changes hands and the source is left as a zero record, so only the destination
    // has to be freed.
    mbuf_move(&m, &to);
    EXPECT_EQ(m.buf, nullptr);
    EXPECT_EQ(m.len, 0u);
    EXPECT_EQ(m.size, 0u);
    EXPECT_EQ(contents(to), "moved");
    mbuf_free(&to);
}

TEST(Mbuf, ResizeAndTrim)
{
    mbuf m;
    mbuf_init(&m, 100);
    EXPECT_EQ(m.size, 100u);
    mbuf_append(&m, "0123456789", 10);
    mbuf_resize(&m, 50); // between len and size: shrinks
    EXPECT_EQ(m.size, 50u);
    mbuf_resize(&m, 5); // below len: nothing
    EXPECT_EQ(m.size, 50u);
    mbuf_trim(&m);
    EXPECT_EQ(m.size, 10u);
    EXPECT_EQ(contents(m), "0123456789");
    mbuf_clear(&m);
    mbuf_trim(&m); // empty: the storage goes
    EXPECT_EQ(m.buf, nullptr);
    EXPECT_EQ(m.size, 0u);
}

TEST(Mbuf, AppendAndFreeAdoptsIntoEmptyBuffer)
{
    mbuf m;
    mbuf_init(&m, 32); // an old block that must be released
    char *block = static_cast<char *>(malloc(7));
    memcpy(block, "adopted", 7);
    EXPECT_EQ(mbuf_append_and_free(&m, block, 7), 7u);
    // The same address proves that the block was taken over, not copied. From here the buffer owns
    // it and mbuf_free releases it.
    EXPECT_EQ(m.buf, block);
    EXPECT_EQ(m.size, 7u);
    EXPECT_EQ(contents(m), "adopted");

    char *tail = static_cast<char *>(malloc(3)); // non-empty buffer: copied, then freed
    memcpy(tail, "!!!", 3);
    EXPECT_EQ(mbuf_append_and_free(&m, tail, 3), 3u);
    EXPECT_EQ(contents(m), "adopted!!!");
    mbuf_free(&m);
}

TEST(Mbuf, GrowthFailureFallsBackToExactSize)
{
    mbuf m;
    mbuf_init(&m, 0);
    mbuf_append(&m, "0123456789", 10); // size 15
    {
        // need 20 -> 30 fails, 20 succeeds
        peers::AllocationHook fail([](size_t n) { return n == 30; });
        EXPECT_EQ(mbuf_append(&m, "abcdefghij", 10), 10u);
        // The hook counts attempts that fail as well as those that succeed, so two means one try
        // at 30 and one at the bare need of 20.
        EXPECT_EQ(fail.calls(), 2u);
    }
    EXPECT_EQ(m.size, 20u);
    EXPECT_EQ(contents(m), "0123456789abcdefghij");
    mbuf_free(&m);
}

TEST(Mbuf, GrowthFailureLeavesContent)
{
    mbuf m;
    mbuf_init(&m, 0);
    mbuf_append(&m, "0123456789", 10);
    char *old = m.buf;
    {
        peers::AllocationHook fail([](size_t n) { return n == 30 || n == 20; });
        // When the second, exact-size try fails too, the insert reports 0 and must not have
        // shifted any content beforehand.
        EXPECT_EQ(mbuf_insert(&m, 0, "abcdefghij", 10), 0u);
        EXPECT_EQ(fail.calls(), 2u);
    }
    EXPECT_EQ(m.buf, old);
    EXPECT_EQ(m.size, 15u);
    EXPECT_EQ(contents(m), "0123456789");

    // Adopting into a non-empty buffer frees the block even when the copy fails.
    {
        peers::AllocationHook fail([](size_t n) { return n == 30 || n == 20; });
        // The block is allocated while the hook is active, which works because its size of 10 is
        // not among the failing ones.
        char *block = static_cast<char *>(malloc(10));
        memset(block, 'z', 10);
        EXPECT_EQ(mbuf_append_and_free(&m, block, 10), 0u); // LeakSanitizer checks the free
    }
    EXPECT_EQ(contents(m), "0123456789");

    // A failed resize keeps the buffer; init with a failing size allocates nothing.
    {
        peers::AllocationHook fail([](size_t n) { return n == 40 || n == 7; });
        mbuf_resize(&m, 40);
        EXPECT_EQ(m.buf, old);
        EXPECT_EQ(m.size, 15u);
        mbuf n;
        mbuf_init(&n, 7);
        EXPECT_EQ(n.buf, nullptr);
        EXPECT_EQ(n.size, 0u);
    }
    mbuf_free(&m);
}

TEST(Mbuf, WrappingInsertIsRefused)
{
    mbuf m;
    mbuf_init(&m, 0);
    mbuf_append(&m, "abc", 3);
    // Added to the length of 3, SIZE_MAX - 1 wraps round to 1, which would seem to fit the block.
    // The refusal has to come before any copying, since the source is only two bytes long.
    EXPECT_EQ(mbuf_append(&m, "x", SIZE_MAX - 1), 0u);
    EXPECT_EQ(mbuf_append(&m, "x", SIZE_MAX), 0u);
    EXPECT_EQ(contents(m), "abc");
    mbuf_free(&m);
}

// Every operation in a long random sequence against a std::string model: the content, and
// len <= size with size - len bytes writable (the sanitizers check the writes).
TEST(Mbuf, RandomOperationsMatchAModel)
{
    // The fixed seed makes a failure repeatable, and the step number printed with it tells where
    // to stop.
    std::mt19937 rng(20240611);
    auto below = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
    mbuf m{};
    std::string model;
    for (int step = 0; step < 20000; step++) {
        // About a third of the steps draw sizes up to 69999 and the others stay below 300, so
        // growth is exercised on both sides of the headroom cap.
        size_t n = below(3) == 0 ? below(70000) : below(300);
        std::string bytes(n, static_cast<char>('a' + step % 26));
        switch (below(9)) {
        case 0:
        case 1:
            ASSERT_EQ(mbuf_append(&m, bytes.data(), n), n);
            model += bytes;
            break;
        case 2: {
            size_t off = below(model.size() + 1);
            ASSERT_EQ(mbuf_insert(&m, off, bytes.data(), n), n);
            model.insert(off, bytes);
            break;
        }
        case 3:
        case 4: {
            // k may be one more than the content length, which mbuf_remove has to ignore; the
            // model is erased only for the values that count.
            size_t k = below(model.size() + 2);
            mbuf_remove(&m, k);
            if (k > 0 && k <= model.size())
                model.erase(0, k);
            break;
        }
        case 5:
            ASSERT_EQ(mbuf_reserve(&m, n), n);
            EXPECT_GE(m.size - m.len, n);
            break;
        case 6:
            mbuf_trim(&m);
            EXPECT_EQ(m.size, m.len);
            break;
        case 7:
            // The target is never below the current length, so the call may shrink or grow the
            // block but must keep the content.
            mbuf_resize(&m, model.size() + below(5000));
            break;
        default:
            if (below(20) == 0) {
                mbuf_clear(&m);
                model.clear();
            } else if (model.empty()) {
                // The extra byte keeps this a real block when n is 0.
                char *block = static_cast<char *>(malloc(n + 1));
                memcpy(block, bytes.data(), n);
                ASSERT_EQ(mbuf_append_and_free(&m, block, n), n);
                model = bytes;
            }
            break;
        }
        ASSERT_EQ(contents(m), model) << "step " << step;
        ASSERT_LE(m.len, m.size);
        // Filling the spare room also marks it: the content is lower-case letters only, so a later
        // operation that took spare bytes for content would fail the comparison with the model.
        if (m.size > m.len)
            memset(m.buf + m.len, 0x5a, m.size - m.len);
    }
    mbuf_free(&m);
}

// Copies made while a buffer fills and drains: the content counts as moved whenever its
// address changed, and each reallocation is counted.
struct MoveCounter {
    // Null until the first change, so that the first allocation is not counted as a copy.
    const char *last = nullptr;
    size_t moved = 0, copies = 0;
    // carried is the length before the change, the bytes a new block had to take over.
    void after_change(const mbuf &m, size_t carried)
    {
        if (m.buf != last && last != nullptr) {
            moved += carried;
            copies++;
        }
        last = m.buf;
    }
};

TEST(Mbuf, GrowingALargeBufferCopiesItOnlyAFewTimes)
{
    mbuf m{};
    MoveCounter mc;
    std::string piece(1460, 'g');
    size_t total = 0;
    while (total < (16u << 20)) {
        size_t carried = m.len;
        ASSERT_EQ(mbuf_append(&m, piece.data(), piece.size()), piece.size());
        mc.after_change(m, carried);
        total += piece.size();
    }
    // Growing by the 8192 bytes of headroom alone would copy the buffer two thousand times.
    EXPECT_LE(mc.moved, 3 * total);
    // Fewer than 64 moves on the way to 16 MiB means steps of roughly 256 KiB or more on average,
    // so growth has to scale with the size.
    EXPECT_LT(mc.copies, 64u);
    EXPECT_EQ(m.len, total);
    mbuf_free(&m);
}

TEST(Mbuf, ConsumingFromTheFrontMovesNoMoreThanWasConsumed)
{
    // The send path: a large frame queued at once, then steps of 1460 bytes taken from the
    // front, each followed by a trim, with small frames queued now and then.
    mbuf m{};
    MoveCounter mc;
    std::string frame(8u << 20, 'f'), small(700, 's');
    ASSERT_EQ(mbuf_append(&m, frame.data(), frame.size()), frame.size());
    mc.last = m.buf;
    size_t appended = frame.size(), consumed = 0;
    for (int step = 0; m.len > 0; step++) {
        size_t carried = m.len;
        // The address of the first byte that stays, taken before the removal. It is only compared
        // later, never read through.
        const char *expect_next = m.buf + std::min<size_t>(1460, m.len);
        size_t n = std::min<size_t>(1460, m.len);
        mbuf_remove(&m, n);
        mbuf_trim(&m);
        consumed += n;
        // If the remainder is not where it already lay, all of it was copied. An emptied buffer is
        // left out because the trim drops its storage.
        if (m.len > 0 && m.buf != expect_next)
            mc.moved += m.len;
        // The start of the content moves forward with each removal, so the counter is set to the
        // new address; otherwise the next append would count that step as a copy.
        mc.last = m.buf;
        // Every fifth step adds 700 bytes while five steps take 7300, so the buffer still drains.
        // The additions stop at step 4000.
        if (step % 5 == 0 && step < 4000) {
            carried = m.len;
            ASSERT_EQ(mbuf_append(&m, small.data(), small.size()), small.size());
            mc.after_change(m, carried);
            appended += small.size();
        }
    }
    EXPECT_EQ(consumed, appended);
    // Shifting the remainder down on every step would move tens of gigabytes here, against a limit
    // of about 18 million bytes.
    EXPECT_LE(mc.moved, 2 * appended);
    EXPECT_EQ(m.size, 0u) << "an emptied, trimmed buffer keeps no storage";
    EXPECT_EQ(m.buf, nullptr);
    mbuf_free(&m);
}

TEST(Mbuf, RemovedBytesAreGivenBackWhenTheBufferEmptiesOrIsTrimmed)
{
    mbuf m{};
    std::string data(100000, 'r');
    ASSERT_EQ(mbuf_append(&m, data.data(), data.size()), data.size());
    const size_t size = m.size;
    mbuf_remove(&m, 1000);
    // size is counted from the start of the content: it drops from 108192 to 107192 with the 1000
    // bytes removed, and the spare room stays at 8192.
    EXPECT_EQ(m.size - m.len, size - data.size()) << "the free bytes after the content stay";
    mbuf_remove(&m, m.len);
    EXPECT_EQ(m.size, size) << "an emptied buffer has its whole allocation again";
    ASSERT_EQ(mbuf_append(&m, "x", 1), 1u);
    mbuf_trim(&m);
    EXPECT_EQ(m.size, 1u);
    EXPECT_EQ(contents(m), "x");
    mbuf_free(&m);
}

TEST(Mbuf, ReserveGrowsByTheInsertRule)
{
    mbuf m{};
    EXPECT_EQ(mbuf_reserve(&m, 10), 10u);
    EXPECT_EQ(m.len, 0u);
    EXPECT_EQ(m.size, 15u);
    EXPECT_EQ(mbuf_reserve(&m, 15), 15u) << "fits: nothing changes";
    EXPECT_EQ(m.size, 15u);
    EXPECT_EQ(mbuf_reserve(&m, 100000), 100000u);
    EXPECT_EQ(m.size, 108192u);
    // With len 0 the need itself does not wrap, but adding headroom to it would. The request must
    // fail and leave the block alone.
    EXPECT_EQ(mbuf_reserve(&m, SIZE_MAX), 0u);
    EXPECT_EQ(m.size, 108192u);
    {
        // On this already large buffer the first try is half again the need, 300000. A try at
        // 200000 + 8192 would pass the hook and the reserve would succeed.
        peers::AllocationHook fail([](size_t n) { return n == 300000 || n == 200000; });
        EXPECT_EQ(mbuf_reserve(&m, 200000), 0u);
    }
    EXPECT_EQ(m.size, 108192u);
    mbuf_free(&m);
}

TEST(MbufDeathTest, PreconditionsStopWithConditionText)
{
    // In this style the child process runs the test binary anew instead of continuing from a bare
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    mbuf m;
    mbuf_init(&m, 0);
    mbuf_append(&m, "abc", 3);
    EXPECT_DEATH(mbuf_insert(nullptr, 0, "x", 1), "a != NULL");
    EXPECT_DEATH(mbuf_insert(&m, 4, "x", 1), "off <= a->len");
    // A shallow copy that shares the block of m, so only m may be freed. Its len is set one past
    // size to break the invariant, while offset 0 passes the offset check.
    mbuf bad = m;
    bad.len = bad.size + 1;
    EXPECT_DEATH(mbuf_insert(&bad, 0, "x", 1), "a->len <= a->size");
    mbuf_free(&m);
}

} // namespace
