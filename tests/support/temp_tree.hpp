// A scratch directory tree below the system's temporary directory, removed with the record.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace peers
{

struct TempTree {
    std::filesystem::path root;
    // The directory's name is prefix followed by six random characters.
    explicit TempTree(const std::string &prefix = "vn-serve-")
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
        root = mkdtemp(tmpl.data());
    }
    ~TempTree()
    {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    TempTree(const TempTree &) = delete;
    TempTree &operator=(const TempTree &) = delete;

    // Writes a file at rel (directories on the way are made); its path.
    std::string file(const std::string &rel, const std::string &content) const
    {
        std::filesystem::path p = root / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    std::string dir(const std::string &rel) const
    {
        std::filesystem::create_directories(root / rel);
        return (root / rel).string();
    }
    std::string str() const
    {
        return root.string();
    }
};

} // namespace peers
