// Rollback journals (journal.h).
#include "dataset/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <locale>
#include <thread>

#include "dataset/wqf.h"

namespace {

constexpr char magic[] = "wqfJRNL2";
constexpr std::size_t magic_size = sizeof magic - 1;
constexpr char end_mark[] = "END!";
constexpr std::size_t tail_size = sizeof end_mark - 1 + 8;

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

// Reads at most limit bytes of fd; false when it cannot be read or holds more.
bool read_all(int fd, std::string& out, std::uint64_t limit) {
    out.clear();
    char buf[1 << 16];
    for (;;) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) return true;
        if (out.size() + static_cast<std::size_t>(r) > limit) return errno = EFBIG, false;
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
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

std::string dir_of(const std::string& path) {
    const std::string d = header_dir(path);
    return d.empty() ? std::string(".") : d;
}

// What a journal holds.
struct saved {
    std::string header;
    struct file {
        int channel;
        std::int64_t size;   // -1: it did not exist
    };
    std::vector<file> files;
    struct region {
        std::uint32_t file;
        std::int64_t offset;
        std::string bytes;
    };
    std::vector<region> regions;
};

// False for a text that is not a whole journal.
bool parse(const std::string& text, saved& out) {
    if (text.size() < magic_size + tail_size || text.compare(0, magic_size, magic) != 0) return false;
    if (text.compare(text.size() - tail_size, sizeof end_mark - 1, end_mark) != 0) return false;
    reader r{text, text.size() - 8};
    std::uint64_t sum;
    if (!r.u(8, sum) || sum != fnv1a(text, text.size() - 8)) return false;
    const std::string body = text.substr(0, text.size() - tail_size);
    reader in{body, magic_size};
    std::uint64_t n, count;
    if (!in.u(8, n) || !in.bytes(n, out.header) || !in.u(4, count)) return false;
    for (std::uint64_t k = 0; k < count; ++k) {
        std::uint64_t channel, size;
        if (!in.u(4, channel) || !in.u(8, size)) return false;
        out.files.push_back({static_cast<int>(static_cast<std::uint32_t>(channel)), static_cast<std::int64_t>(size)});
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
    return in.at == body.size();
}

// Reads a header text as the header of the dataset at base: false when it
// is not one.
bool read_header_text(const std::string& base, const std::string& text, iwqf& out) {
    const int fd = ::memfd_create("wqf-journal-header", MFD_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write_all(fd, text.data(), text.size(), 0);
    if (ok) {
        std::ifstream in;
        in.imbue(std::locale::classic());
        in.open("/proc/self/fd/" + std::to_string(fd), std::ios::binary | std::ios::in);
        char m[8];
        ok = in.is_open() && in.read(m, 8) && std::string(m, 8) == iwqf::wqf_type_id[0];
        if (ok) {
            out.file = base;
            out.mode = mode_read;
            out.init(in);
            ok = out.status == st_ok;
        }
    }
    ::close(fd);
    return ok;
}

// The largest size a channel's sample file may have under a header: its
// records, or 0 for a code without a layout.
std::int64_t records_size(const chan& c) {
    if (c.code < code_u2 || c.code > code_f4 || c.length < 0) return 0;
    return static_cast<std::int64_t>(c.length) * chan::lSize[c.code];
}

// A journal checked against the dataset it lies beside: every file a
// channel that both the saved header and the header in place name alike,
// every size and region within what their channels hold.
struct plan {
    saved j;
    std::vector<std::string> names;   // of the files, in the dataset's folder
};

// The size beyond which a journal cannot be one of the dataset in place:
// its header and what its sample files hold, saved twice at most.
std::uint64_t journal_limit(const iwqf& now) {
    std::uint64_t limit = 1 << 20;
    for (const auto& c : now.chans) limit += 2 * static_cast<std::uint64_t>(records_size(*c));
    return limit;
}

bool check(const std::string& base, const std::string& text, const iwqf& now, plan& p) {
    if (!parse(text, p.j)) return false;
    iwqf before;
    if (!read_header_text(base, p.j.header, before)) return false;
    if (before.chans.size() != now.chans.size()) return false;
    for (std::size_t k = 0; k < now.chans.size(); ++k)
        if (before.chans[k]->channel != now.chans[k]->channel ||
            name_part(before.chans[k]->file) != name_part(now.chans[k]->file))
            return false;
    std::vector<bool> seen(now.chans.size(), false);
    for (const saved::file& f : p.j.files) {
        std::size_t k = 0;
        while (k < now.chans.size() && now.chans[k]->channel != f.channel) ++k;
        if (k == now.chans.size() || seen[k]) return false;
        seen[k] = true;
        const std::int64_t most = std::max(records_size(*before.chans[k]), records_size(*now.chans[k]));
        if (f.size < -1 || f.size > most) return false;
        const std::string name = name_part(now.chans[k]->file);
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
        p.names.push_back(name);
    }
    for (const saved::region& g : p.j.regions) {
        const std::int64_t size = p.j.files[g.file].size;
        if (g.offset < 0 || g.offset > size || static_cast<std::int64_t>(g.bytes.size()) > size - g.offset) return false;
    }
    return true;
}

// Reads and checks the journal open at fd against the dataset at base.
bool read_journal(int fd, const std::string& base, plan& p) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    iwqf now;
    if (!now.read_header(base, mode_read)) return false;
    std::string text;
    return read_all(fd, text, journal_limit(now)) && check(base, text, now, p);
}

// Opens a journal without following a link and without blocking on a FIFO.
int open_journal(const std::string& path, int flags) {
    return ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// Gives the dataset back as the journal saved it: the sample files beside
// the header, never through a link; then the header, moved into place.
bool restore(const std::string& base, const plan& p) {
    const std::string dir = dir_of(base);
    const int at = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) return false;
    bool ok = true;
    for (std::size_t k = 0; ok && k < p.j.files.size(); ++k) {
        const std::int64_t size = p.j.files[k].size;
        if (size < 0) {
            struct stat st;
            if (::fstatat(at, p.names[k].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) continue;
            ok = ::unlinkat(at, p.names[k].c_str(), 0) == 0 || errno == ENOENT;
            continue;
        }
        const int fd = ::openat(at, p.names[k].c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            ok = false;
            break;
        }
        struct stat st;
        ok = ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || (errno = EINVAL, false)) && ::ftruncate(fd, size) == 0;
        for (const saved::region& g : p.j.regions)
            if (ok && g.file == k) ok = write_all(fd, g.bytes.data(), g.bytes.size(), g.offset);
        ok = ok && ::fsync(fd) == 0;
        const int e = errno;
        ::close(fd);
        errno = e;
    }
    ::close(at);
    if (!ok) return false;
    staged_file header;
    if (!header.open(base + iwqf::ext)) return false;
    return write_all(header.fd(), p.j.header.data(), p.j.header.size(), 0) && ::fsync(header.fd()) == 0 && header.commit();
}

}   // namespace

std::string journal_path(const std::string& base) { return base + ".wqf-journal"; }

bool journal::begin(const iwqf& d, const std::vector<journal_region>& regions, bool sync) {
    sync_ = sync;
    base_ = d.file;
    path_ = journal_path(base_);
    files_.clear();
    std::string text(magic, magic_size), header;
    {
        const int h = ::open((base_ + iwqf::ext).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (h < 0 || !read_all(h, header, std::uint64_t(1) << 40)) {
            if (h >= 0) ::close(h);
            return false;
        }
        ::close(h);
    }
    put_u(text, header.size(), 8);
    text += header;
    put_u(text, d.chans.size(), 4);
    for (const auto& c : d.chans) {
        struct stat st;
        const std::int64_t size = ::stat(c->file.c_str(), &st) == 0 ? st.st_size : -1;
        put_u(text, static_cast<std::uint32_t>(c->channel), 4);
        put_u(text, static_cast<std::uint64_t>(size), 8);
        files_.push_back(c->file);
    }
    put_u(text, regions.size(), 4);
    for (const journal_region& g : regions) {
        std::size_t k = 0;
        while (k < d.chans.size() && d.chans[k]->channel != g.channel) ++k;
        if (k == d.chans.size() || g.offset < 0 || g.length < 0) return errno = EINVAL, false;
        std::string bytes(static_cast<std::size_t>(g.length), '\0');
        const int fd = ::open(files_[k].c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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
    // Whole before it has its name: a journal under its name is complete.
    file_ = std::make_unique<staged_file>();
    if (!file_->open(path_)) return file_.reset(), false;
    bool named = false;
    if (!write_all(file_->fd(), text.data(), text.size(), 0) || (sync_ && ::fsync(file_->fd()) != 0) ||
        !(named = file_->publish()) || (sync_ && !sync_file(dir_of(base_)))) {
        const int e = errno;
        if (named) ::unlink(path_.c_str());
        file_.reset();
        errno = e;
        return false;
    }
    return true;
}

bool journal::commit() {
    if (!file_) return errno = EINVAL, false;
    if (sync_) {
        for (const std::string& f : files_)
            if (!sync_file(f)) return false;
        if (!sync_file(base_ + iwqf::ext)) return false;
    }
    if (::unlink(path_.c_str()) != 0) return false;
    file_.reset();   // closes it, which releases the lock
    return !sync_ || sync_file(dir_of(base_));
}

namespace {

// Whether the journal open on fd still has its name. A writer unlinks its
// journal before it lets go of the lock: one locked after that is a
// committed append's, to be looked for again, and never rolled back.
bool still_named(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

}   // namespace

journal_state journal_status(const std::string& base) {
    for (;;) {
        const int fd = open_journal(journal_path(base), O_RDONLY);
        if (fd < 0) return errno == ENOENT ? journal_state::none : journal_state::damaged;
        journal_state state = journal_state::at_work;
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {   // its writer is gone
            if (!still_named(fd)) {
                ::close(fd);
                continue;
            }
            plan p;
            state = read_journal(fd, base, p) ? journal_state::pending : journal_state::damaged;
        }
        ::close(fd);
        return state;
    }
}

journal_state journal_status_after(const std::string& base, int wait_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        const journal_state s = journal_status(base);
        if (s != journal_state::at_work || std::chrono::steady_clock::now() >= until) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool journal_pending(const std::string& base) { return journal_status(base) == journal_state::pending; }

int roll_back_journal(const std::string& base) {
    const std::string path = journal_path(base);
    const int fd = open_journal(path, O_RDONLY);
    if (fd < 0) return errno == ENOENT ? st_ok : st_journal_damaged;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !still_named(fd)) {   // its writer is at work, or has committed
        ::close(fd);
        return st_ok;
    }
    plan p;
    int result = st_ok;
    if (!read_journal(fd, base, p)) result = st_journal_damaged;
    else if (!restore(base, p) || ::unlink(path.c_str()) != 0 || !sync_file(dir_of(base))) result = st_journal_failed;
    const int e = errno;
    ::close(fd);
    errno = e;
    return result;
}

bool discard_journal(const std::string& base) {
    const std::string path = journal_path(base);
    const int fd = open_journal(path, O_RDONLY);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        return ::unlink(path.c_str()) == 0;   // a link or a FIFO in its place
    }
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    const bool ok = !free              ? (errno = EBUSY, false)
                    : !still_named(fd) ? true   // committed meanwhile
                                       : ::unlink(path.c_str()) == 0 && sync_file(dir_of(base));
    const int e = errno;
    ::close(fd);
    errno = e;
    return ok;
}
