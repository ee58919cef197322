// Micro-benchmarks of the encoders, digests and the glob matcher, each beside the same work
// done by a reference implementation (OpenSSL's libcrypto, libc's fnmatch) in the same run.
// Names are "<operation>/<implementation>/<input size>"; bench/micro.sh pairs "vornet" with
// the reference ("libcrypto", "fnmatch") by operation and size.
#include <benchmark/benchmark.h>
#include <fnmatch.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/base64.hpp"
#include "util/md5.hpp"
#include "util/sha1.hpp"
#include "util/str.hpp"

namespace
{

// 64, 1024 and 65536 each leave a remainder of 1 when divided by 3, so the Base64 runs at these
// sizes all end in a padded group: 64 bytes become 22 groups, or 88 characters.
constexpr size_t kSizes[] = {64, 1024, 65536};

// Fills the buffer from a 32-bit xorshift generator with a fixed seed, so both implementations get
// identical bytes at a given size, in every run. The seed must not be zero, because the shifts and
// XORs would then yield zero for ever.
std::string input_bytes(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (auto &c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Keeps the low 8 bits of the state; the bytes take any value, zero included, so the
        // length has to travel with the data.
        c = static_cast<char>(x);
    }
    return s;
}

std::string encoded(const std::string &raw)
{
    // Four characters for each started group of three bytes, plus one spare byte that is dropped
    // again below. For 64 bytes that is 4 * 22 + 1 = 89, and 88 remain.
    std::string e(4 * ((raw.size() + 2) / 3) + 1, '\0');
    kt_base64_encode(raw.data(), static_cast<int>(raw.size()), e.data());
    e.pop_back();
    return e;
}

void md5_vornet(benchmark::State &st, size_t n)
{
    std::string in = input_bytes(n);
    unsigned char d[16];
    for (auto _ : st) {
        // The context is set up afresh inside the timed loop, so each iteration pays for a
        // complete digest, as the one-shot EVP_Digest call does on the reference side.
        kt_md5_ctx ctx;
        kt_md5_init(&ctx);
        kt_md5_update(&ctx, in.data(), in.size());
        kt_md5_final(d, &ctx);
        // Makes the digest count as used, so the optimiser cannot drop the work that produced it.
        benchmark::DoNotOptimize(d);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

// Shared body of both libcrypto digest runs; the caller picks the algorithm through `md`. The
// output buffer has the largest digest size EVP supports, so it fits either one.
void evp_digest(benchmark::State &st, size_t n, const EVP_MD *md)
{
    std::string in = input_bytes(n);
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    for (auto _ : st) {
        EVP_Digest(in.data(), in.size(), d, &dlen, md, nullptr);
        benchmark::DoNotOptimize(d);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

void md5_ref(benchmark::State &st, size_t n)
{
    evp_digest(st, n, EVP_md5());
}

void sha1_vornet(benchmark::State &st, size_t n)
{
    std::string in = input_bytes(n);
    unsigned char d[20];
    for (auto _ : st) {
        kt_sha1_ctx ctx;
        kt_sha1_init(&ctx);
        // The length is narrowed to 32 bits here, which the largest registered size, 65536, fits
        // easily.
        kt_sha1_update(&ctx, in.data(), static_cast<uint32_t>(in.size()));
        kt_sha1_final(d, &ctx);
        benchmark::DoNotOptimize(d);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

void sha1_ref(benchmark::State &st, size_t n)
{
    evp_digest(st, n, EVP_sha1());
}

// Throughput of the encoders is counted in input bytes, of the decoders in encoded bytes.
void b64enc_vornet(benchmark::State &st, size_t n)
{
    std::string in = input_bytes(n);
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    for (auto _ : st) {
        kt_base64_encode(in.data(), static_cast<int>(n), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

void b64enc_ref(benchmark::State &st, size_t n)
{
    std::string in = input_bytes(n);
    // EVP_EncodeBlock writes a terminating NUL after the encoded text, so the extra byte is
    // required.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    for (auto _ : st) {
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                        reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(n));
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

void b64dec_vornet(benchmark::State &st, size_t n)
{
    // Encoding happens before the loop and stays out of the measured time.
    std::string in = encoded(input_bytes(n));
    std::string out(3 * (in.size() / 4) + 1, '\0');
    for (auto _ : st) {
        int dec_len;
        kt_base64_decode(in.data(), static_cast<int>(in.size()), out.data(), &dec_len);
        benchmark::DoNotOptimize(dec_len);
    }
    // For n = 64 this counts 88 bytes per iteration, although the benchmark's name still says 64.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

void b64dec_ref(benchmark::State &st, size_t n)
{
    std::string in = encoded(input_bytes(n));
    std::string out(3 * (in.size() / 4) + 1, '\0');
    for (auto _ : st) {
        // The result includes the zero bytes that stand for padding: 88 characters give 66, not
        // 64.
        int r = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                reinterpret_cast<const unsigned char *>(in.data()),
                                static_cast<int>(in.size()));
        benchmark::DoNotOptimize(r);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

// Patterns of the kinds the file server uses, each with an fnmatch(3) pattern and flags
// that give the same answer, on matching and non-matching paths.
struct GlobCase {
    const char *pattern, *fn_pattern;
    // With FNM_PATHNAME a `*` stops at a slash; with 0 it crosses slashes, which the `.cgi` cases
    // need to match a deep path.
    int fn_flags;
    const char *text;
};
// By fnmatch's rules four of the six cases match; the `.cgix` path and the `logo.png` path do not.
const GlobCase kGlobCases[] = {
    {"**.cgi$", "*.cgi", 0, "/cgi-bin/tools/deep/path/script.cgi"},
    {"**.cgi$", "*.cgi", 0, "/cgi-bin/tools/deep/path/script.cgix"},
    {"*.html$", "*.html", FNM_PATHNAME, "index.html"},
    {"/static/*/*.css$", "/static/*/*.css", FNM_PATHNAME, "/static/theme/site.css"},
    {"/static/*/*.css$", "/static/*/*.css", FNM_PATHNAME, "/static/theme/img/logo.png"},
    {"/api/v1/users$", "/api/v1/users", 0, "/api/v1/users"},
};

// One iteration runs the whole case table, and the size argument is ignored. Summing the hits
// makes every match result count towards a value that is kept.
void glob_vornet(benchmark::State &st, size_t)
{
    size_t hits = 0;
    for (auto _ : st) {
        for (const auto &c : kGlobCases)
            hits += vn_match_prefix(c.pattern, static_cast<int>(strlen(c.pattern)), c.text) != 0;
        benchmark::DoNotOptimize(hits);
    }
    // An item is a single pattern match, so six are counted per iteration.
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * std::size(kGlobCases)));
}

void glob_ref(benchmark::State &st, size_t)
{
    size_t hits = 0;
    for (auto _ : st) {
        for (const auto &c : kGlobCases)
            hits += fnmatch(c.fn_pattern, c.text, c.fn_flags) == 0;
        benchmark::DoNotOptimize(hits);
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * std::size(kGlobCases)));
}

// Both matchers must agree on every case, or the comparison means nothing.
bool glob_cases_agree()
{
    // Both results are reduced to bool first, since fnmatch reports a match as 0 and the other
    // matcher as non-zero.
    for (const auto &c : kGlobCases) {
        bool ours = vn_match_prefix(c.pattern, static_cast<int>(strlen(c.pattern)), c.text) != 0;
        bool ref = fnmatch(c.fn_pattern, c.text, c.fn_flags) == 0;
        if (ours != ref)
            return false;
    }
    return true;
}

using BenchFn = void (*)(benchmark::State &, size_t);

// Google Benchmark passes the trailing `n` on to `fn` after the state, which is why all the
// functions share the BenchFn signature. A resulting name is "md5/vornet/64".
void add(const char *op, const char *impl, BenchFn fn, size_t n)
{
    std::string name = std::string(op) + "/" + impl + "/" + std::to_string(n);
    benchmark::RegisterBenchmark(name.c_str(), fn, n);
}

} // namespace

int main(int argc, char **argv)
{
    const struct {
        const char *op;
        BenchFn ours, ref;
    } sized[] = {
        {"md5", md5_vornet, md5_ref},
        {"sha1", sha1_vornet, sha1_ref},
        {"base64_encode", b64enc_vornet, b64enc_ref},
        {"base64_decode", b64dec_vornet, b64dec_ref},
    };
    // Both sides are registered under the same operation and size, so their names differ in the
    // middle part alone.
    for (const auto &s : sized) {
        for (size_t n : kSizes) {
            add(s.op, "vornet", s.ours, n);
            add(s.op, "libcrypto", s.ref, n);
        }
    }
    // Checked before anything is timed, so a disagreement ends the program with status 1 and no
    // figures.
    if (!glob_cases_agree()) {
        fprintf(stderr, "glob matcher and fnmatch disagree on a benchmark case\n");
        return 1;
    }
    // The last part of the name is the number of cases here, giving "glob/vornet/6".
    add("glob", "vornet", glob_vornet, std::size(kGlobCases));
    add("glob", "fnmatch", glob_ref, std::size(kGlobCases));

    // Initialize removes the flags it recognises from argv, so whatever is left can be reported as
    // an error next.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
