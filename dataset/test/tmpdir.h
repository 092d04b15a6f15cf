// A fresh directory for one test, removed with everything in it afterwards,
// and small helpers to look at the files a test wrote.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

struct tmpdir {
    std::string path;
    tmpdir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "wqf-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~tmpdir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline std::vector<unsigned char> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

// How many descriptors of this process are open on the file at path.
inline int open_count(const std::string& path) {
    int n = 0;
    const auto target = std::filesystem::weakly_canonical(path);
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto link = std::filesystem::read_symlink(e.path(), ec);
        if (!ec && link == target) ++n;
    }
    return n;
}

#include <locale>
#include <sstream>

// An input file stream that reads a text held in memory.
struct textstream {
    std::stringbuf buf;
    std::ifstream in;
    explicit textstream(const std::string& text) : buf(text) {
        in.imbue(std::locale::classic());
        in.std::ios::rdbuf(&buf);
    }
    std::string rest() {
        std::string r;
        for (int c; (c = in.get()) != EOF;) r += static_cast<char>(c);
        return r;
    }
};
