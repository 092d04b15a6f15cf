// Outputs of wqftool: text through a buffer, and files that appear under
// their name only when they are complete (see output_file in wqftool.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "tool/wqftool.h"

namespace tool {

bool text_sink::flush() {
    std::size_t done = 0;
    while (error_ == 0 && done < buf_.size()) {
        const ssize_t w = ::write(fd_, buf_.data() + done, buf_.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) error_ = w < 0 ? errno : EIO;
        else done += static_cast<std::size_t>(w);
    }
    buf_.clear();
    return error_ == 0;
}

namespace {

// The temporary names that exist now, removed when a signal ends the run:
// fixed slots, so that the handler does nothing but unlink them. A slot is
// claimed, its name written, and only then marked valid.
constexpr int slots = 64;
char names[slots][4096];
std::atomic<bool> claimed[slots], valid[slots];

extern "C" void remove_temporaries(int signal) {
    for (int i = 0; i < slots; ++i)
        if (valid[i].load()) ::unlink(names[i]);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// A slot holding path, or -1 when none is free (the name then stays for the
// next output to the same path to remove).
int remember(const std::string& path) {
    static const bool installed = [] {
        for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, remove_temporaries);
        return true;
    }();
    (void)installed;
    if (path.size() >= sizeof names[0]) return -1;
    for (int i = 0; i < slots; ++i) {
        bool expected = false;
        if (claimed[i].compare_exchange_strong(expected, true)) {
            std::memcpy(names[i], path.c_str(), path.size() + 1);
            valid[i].store(true);
            return i;
        }
    }
    return -1;
}

void forget(int& slot) {
    if (slot >= 0) {
        valid[slot].store(false);
        claimed[slot].store(false);
    }
    slot = -1;
}

// The directory of a path (split at the last "/") and its name.
void split(const std::string& path, std::string& dir, std::string& name) {
    const std::size_t slash = path.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// ".NAME.part-" and six characters: the temporary names of path.
std::string temporary_prefix(const std::string& name) { return "." + name + ".part-"; }

std::string random_suffix() {
    static thread_local std::mt19937 rng{std::random_device{}()};
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string s(6, 'x');
    for (char& c : s) c = letters[rng() % (sizeof letters - 1)];
    return s;
}

// Removes the temporary files of path that a killed run left: those whose
// lock is free (a writer at work holds its own).
void sweep_temporaries(const std::string& dir, const std::string& name) {
    const std::string prefix = temporary_prefix(name);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() != prefix.size() + 6 || n.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string path = dir + "/" + n;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
        ::close(fd);
    }
    ::closedir(d);
}

}  // namespace

output_file::~output_file() {
    if (fd_ >= 0 && !(stream_ && fd_ == 1)) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
    forget(slot_);
}

bool output_file::open(const std::string& path) {
    path_ = path;
    if (path == "-") {
        fd_ = 1;
        stream_ = true;
        return true;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        stream_ = true;
        return fd_ >= 0;
    }
    std::string dir, name;
    split(path, dir, name);
    sweep_temporaries(dir, name);
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
        unnamed_ = true;
        ::flock(fd_, LOCK_EX);
        return true;
    }
    std::string t = dir + "/" + temporary_prefix(name) + "XXXXXX";
    fd_ = ::mkstemp(t.data());
    if (fd_ < 0) return false;
    ::flock(fd_, LOCK_EX);
    temp_ = t;
    slot_ = remember(temp_);
    ::fchmod(fd_, 0644);
    return true;
}

// Gives the unnamed file its name: at once when the path is free, else
// under a temporary name moved over it.
bool output_file::link_into_place() {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST) return false;
    std::string dir, name;
    split(path_, dir, name);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string t = dir + "/" + temporary_prefix(name) + random_suffix();
        slot_ = remember(t);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, t.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            temp_ = t;
            return true;
        }
        forget(slot_);
        if (errno != EEXIST) return false;
    }
    return false;
}

bool output_file::commit() {
    if (fd_ < 0) return false;
    if (stream_) {
        const int fd = fd_;
        fd_ = -1;
        return fd == 1 || ::close(fd) == 0;
    }
    if (unnamed_ && !link_into_place()) return false;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return false;
    if (!temp_.empty() && ::rename(temp_.c_str(), path_.c_str()) != 0) return false;
    temp_.clear();
    forget(slot_);
    return true;
}

}  // namespace tool
