// Helpers for checking the encoders and digests against the machine's own command-line
// tools (openssl, base64): temporary files, shell quoting, command output capture and a
// reproducible set of inputs whose lengths straddle the 64-byte block boundaries.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vn_test
{

// A private directory under the system's temporary directory, removed with its contents.
class TempDir
{
  public:
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vn-ref-XXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr)
            path_ = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    bool ok() const
    {
        return !path_.empty();
    }
    // Writes bytes to a file named name inside the directory and returns its path.
    std::string write(const std::string &name, const std::string &bytes) const
    {
        std::string p = (path_ / name).string();
        std::ofstream f(p, std::ios::binary);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return p;
    }

  private:
    std::filesystem::path path_;
};

inline std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// Runs a shell command; true when it exits with 0. Its standard output goes to *out.
inline bool run_capture(const std::string &cmd, std::string *out)
{
    out->clear();
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr)
        return false;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out->append(buf, n);
    return pclose(f) == 0;
}

inline bool have_tool(const char *name)
{
    std::string out;
    return run_capture(std::string("command -v ") + name + " >/dev/null 2>&1", &out);
}

inline std::string random_bytes(std::mt19937 &rng, size_t len)
{
    std::string s(len, '\0');
    for (auto &c : s)
        c = static_cast<char>(rng() & 0xff);
    return s;
}

// 50 inputs: every length around the block and padding boundaries, then random lengths
// up to 5000. The same seed gives the same inputs on every run.
inline std::vector<std::string> reference_inputs(unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::string> v;
    for (size_t len : {0, 1, 2, 3, 4, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000})
        v.push_back(random_bytes(rng, len));
    while (v.size() < 50)
        v.push_back(random_bytes(rng, rng() % 5001));
    return v;
}

// The digests of every input by `openssl dgst -<alg> -r`, all files in one invocation, as
// hex texts of hex_len characters in input order. False when openssl or a file fails.
inline bool openssl_digests(const std::string &alg, const std::vector<std::string> &inputs,
                            size_t hex_len, std::vector<std::string> *digests)
{
    digests->clear();
    TempDir dir;
    if (!dir.ok())
        return false;
    std::string cmd = "openssl dgst -" + alg + " -r";
    for (size_t i = 0; i < inputs.size(); i++)
        cmd += " " + shell_quote(dir.write("in" + std::to_string(i), inputs[i]));
    std::string out;
    if (!run_capture(cmd, &out))
        return false;
    std::istringstream lines(out);
    std::string line;
    while (digests->size() < inputs.size() && std::getline(lines, line))
        digests->push_back(line.substr(0, hex_len));
    return digests->size() == inputs.size();
}

} // namespace vn_test
