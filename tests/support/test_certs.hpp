// The throw-away CA and certificates of scripts/make-test-certs.sh, made once per test program
// into a temporary folder of its own, which goes when the program ends. Their names are those
// the script lists (ca.pem, server.pem, server.key, expired.pem, client.pem, ...).
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/temp_tree.hpp"

namespace peers
{

class TestCerts
{
  public:
    // The certificates of this program, made at the first call; ok() tells whether the
    // script ran.
    static const TestCerts &get()
    {
        static TestCerts certs;
        return certs;
    }

    bool ok() const
    {
        return ok_;
    }
    std::string dir() const
    {
        return tree_.str();
    }
    // The path of one of them, such as "server.pem".
    std::string path(const std::string &name) const
    {
        return tree_.str() + "/" + name;
    }
    // The same as a C string that lives as long as the program, for options records.
    const char *c_path(const std::string &name) const
    {
        auto it = c_paths_.find(name);
        if (it == c_paths_.end())
            it = c_paths_.emplace(name, path(name)).first;
        return it->second.c_str();
    }
    // Its text.
    std::string pem(const std::string &name) const
    {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

  private:
    TestCerts() : tree_("vn-certs-")
    {
        const char *src = getenv("VN_SOURCE_DIR");
        std::string script =
            std::string(src != nullptr ? src : ".") + "/scripts/make-test-certs.sh";
        std::string cmd = "bash '" + script + "' '" + tree_.str() + "' >/dev/null 2>&1";
        ok_ = system(cmd.c_str()) == 0;
    }

    TempTree tree_;
    bool ok_ = false;
    mutable std::map<std::string, std::string> c_paths_;
};

} // namespace peers
