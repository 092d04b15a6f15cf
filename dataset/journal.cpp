// Rollback journals (journal.h).
#include "dataset/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dataset/wqf.h"

namespace {

constexpr char magic[] = "wqfJRNL1";
constexpr char end_mark[] = "END!";

std::uint64_t fnv1a(const std::string& s, std::size_t n) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 1099511628211ull;
    return h;
}

void put_u(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Reads little-endian fields of a journal's text, from at; false past its end.
struct reader {
    const std::string& s;
    std::size_t at = 0;
    bool u(int bytes, std::uint64_t& v) {
        if (s.size() - at < static_cast<std::size_t>(bytes)) return false;
        v = 0;
        for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
        at += static_cast<std::size_t>(bytes);
        return true;
    }
    bool bytes(std::uint64_t n, std::string& out) {
        if (s.size() - at < n) return false;
        out = s.substr(at, static_cast<std::size_t>(n));
        at += static_cast<std::size_t>(n);
        return true;
    }
};

bool read_all(int fd, std::string& out) {
    out.clear();
    char buf[1 << 16];
    for (;;) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) return true;
        out.append(buf, static_cast<std::size_t>(r));
    }
}

bool write_all(int fd, const char* p, std::size_t n, std::int64_t offset) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, offset);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
        offset += w;
    }
    return true;
}

bool sync_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

std::string dir_of(const std::string& path) {
    const std::string d = header_dir(path);
    return d.empty() ? std::string(".") : d;
}

// What a complete journal holds.
struct saved {
    std::string header;
    std::vector<std::pair<std::string, std::int64_t>> files;
    struct region {
        std::uint32_t file;
        std::int64_t offset;
        std::string bytes;
    };
    std::vector<region> regions;
};

// False for a journal cut short before its end (or damaged).
bool parse(const std::string& text, saved& out) {
    const std::size_t tail = sizeof end_mark - 1 + 8;
    if (text.size() < sizeof magic - 1 + tail || text.compare(0, sizeof magic - 1, magic) != 0) return false;
    if (text.compare(text.size() - tail, sizeof end_mark - 1, end_mark) != 0) return false;
    reader r{text, text.size() - 8};
    std::uint64_t sum;
    if (!r.u(8, sum) || sum != fnv1a(text, text.size() - 8)) return false;
    reader in{text, sizeof magic - 1};
    std::uint64_t n, count;
    if (!in.u(8, n) || !in.bytes(n, out.header) || !in.u(4, count)) return false;
    for (std::uint64_t k = 0; k < count; ++k) {
        std::string path;
        std::uint64_t size;
        if (!in.u(2, n) || !in.bytes(n, path) || !in.u(8, size)) return false;
        out.files.emplace_back(path, static_cast<std::int64_t>(size));
    }
    if (!in.u(4, count)) return false;
    for (std::uint64_t k = 0; k < count; ++k) {
        std::uint64_t file, offset;
        saved::region g;
        if (!in.u(4, file) || !in.u(8, offset) || !in.u(8, n) || !in.bytes(n, g.bytes) || file >= out.files.size())
            return false;
        g.file = static_cast<std::uint32_t>(file);
        g.offset = static_cast<std::int64_t>(offset);
        out.regions.push_back(std::move(g));
    }
    return true;
}

// Gives the dataset back as the journal saved it.
bool restore(const std::string& base, const saved& j) {
    for (const auto& [path, size] : j.files) {
        if (size < 0) {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
            continue;
        }
        if (::truncate(path.c_str(), size) != 0) return false;
    }
    for (const saved::region& g : j.regions) {
        const int fd = ::open(j.files[g.file].first.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool ok = write_all(fd, g.bytes.data(), g.bytes.size(), g.offset) && ::fsync(fd) == 0;
        ::close(fd);
        if (!ok) return false;
    }
    const std::string header = base + iwqf::ext;
    const int fd = ::open(header.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = write_all(fd, j.header.data(), j.header.size(), 0) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) return false;
    for (const auto& f : j.files)
        if (f.second >= 0 && !sync_file(f.first)) return false;
    return true;
}

}   // namespace

std::string journal_path(const std::string& base) { return base + ".wqf-journal"; }

journal::~journal() {
    if (fd_ >= 0) ::close(fd_);
}

bool journal::begin(const std::string& base, const std::vector<std::string>& files,
                    const std::vector<journal_region>& regions, bool sync) {
    sync_ = sync;
    base_ = base;
    path_ = journal_path(base);
    files_ = files;
    std::string text(magic, sizeof magic - 1), header;
    {
        const int h = ::open((base + iwqf::ext).c_str(), O_RDONLY | O_CLOEXEC);
        if (h < 0 || !read_all(h, header)) {
            if (h >= 0) ::close(h);
            return false;
        }
        ::close(h);
    }
    put_u(text, header.size(), 8);
    text += header;
    put_u(text, files.size(), 4);
    for (const std::string& f : files) {
        struct stat st;
        const std::int64_t size = ::stat(f.c_str(), &st) == 0 ? st.st_size : -1;
        put_u(text, f.size(), 2);
        text += f;
        put_u(text, static_cast<std::uint64_t>(size), 8);
    }
    put_u(text, regions.size(), 4);
    for (const journal_region& g : regions) {
        std::size_t k = 0;
        while (k < files.size() && files[k] != g.file) ++k;
        if (k == files.size()) return errno = EINVAL, false;
        std::string bytes(static_cast<std::size_t>(g.length), '\0');
        const int fd = ::open(g.file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), g.offset);
        ::close(fd);
        if (got < 0) return false;
        bytes.resize(static_cast<std::size_t>(got));   // past the end: nothing to save
        put_u(text, k, 4);
        put_u(text, static_cast<std::uint64_t>(g.offset), 8);
        put_u(text, bytes.size(), 8);
        text += bytes;
    }
    text += end_mark;
    put_u(text, fnv1a(text, text.size()), 8);
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return false;
    if (::flock(fd_, LOCK_EX) != 0 || !write_all(fd_, text.data(), text.size(), 0) ||
        (sync_ && (::fsync(fd_) != 0 || !sync_file(dir_of(base))))) {
        const int e = errno;
        ::unlink(path_.c_str());
        ::close(fd_);
        fd_ = -1;
        errno = e;
        return false;
    }
    return true;
}

bool journal::commit() {
    if (sync_) {
        for (const std::string& f : files_)
            if (!sync_file(f)) return false;
        if (!sync_file(base_ + iwqf::ext)) return false;
    }
    if (::unlink(path_.c_str()) != 0) return false;
    ::close(fd_);
    fd_ = -1;
    return !sync_ || sync_file(dir_of(base_));
}

bool journal_pending(const std::string& base) {
    const int fd = ::open(journal_path(base).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool pending = false;
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {   // its writer is gone
        std::string text;
        saved j;
        pending = read_all(fd, text) && parse(text, j);
    }
    ::close(fd);
    return pending;
}

bool roll_back_journal(const std::string& base) {
    const std::string path = journal_path(base);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {   // its writer is at work
        ::close(fd);
        return true;
    }
    std::string text;
    saved j;
    bool ok = read_all(fd, text);
    // A journal cut short was written before anything changed.
    if (ok && parse(text, j)) ok = restore(base, j);
    if (ok) ok = ::unlink(path.c_str()) == 0 && sync_file(dir_of(base));
    const int e = errno;
    ::close(fd);
    errno = e;
    return ok;
}
