// A preloaded library that makes I/O on one file fail, for the tests that
// check what the programs do with a read error or a failing close:
//   FAIL_READ_PATH=P FAIL_READ_AFTER=N   read() of P returns EIO after N bytes,
//                                        pread() of P for bytes past offset N
//   FAIL_CLOSE_SUFFIX=S                  fclose() of a file whose path ends
//                                        in S closes it and returns EIO
//   FAIL_WRITE_SUFFIX=S                  write() and writev() to a file whose
//                                        path ends in S fail with ENOSPC
// and pauses a program before a chosen call, to show what a kill at that
// moment leaves:
//   PAUSE_BEFORE=F:N                     before the N-th call of F (rename,
//                                        renameat2 counting as rename, unlink,
//                                        flock, write, pwrite, fsync, ftruncate
//                                        or linkat) of the process,
//   PAUSE_FILE=P PAUSE_SECONDS=S         P is made and the call waits S
//                                        seconds (default 60), or until P
//                                        is removed
//   RENAME_LOG=P                         each rename() whose target exists
//                                        is written to P as "FROM -> TO"
//   FAIL_TMPFILE=1                       open() with O_TMPFILE fails as on a
//                                        file system without it
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string path_of(int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

bool ends_with(const std::string& s, const char* end) {
    const std::size_t n = std::strlen(end);
    return s.size() >= n && s.compare(s.size() - n, n, end) == 0;
}

// Whether reads of fd fail, and after how many bytes (into after).
bool read_fails(int fd, long long& after) {
    const char* path = std::getenv("FAIL_READ_PATH");
    if (!path || fd <= 2 || path_of(fd) != path) return false;
    const char* n = std::getenv("FAIL_READ_AFTER");
    after = std::atoll(n ? n : "0");
    return true;
}

}   // namespace

namespace {

// Waits before the call when it is the one PAUSE_BEFORE names: the N-th
// call of that function in the process (writes to standard output and
// error are not counted).
constexpr const char* pause_names[] = {"rename", "unlink", "flock", "write", "pwrite", "fsync", "ftruncate", "linkat"};
constexpr int pause_kinds = sizeof pause_names / sizeof pause_names[0];
void pause_before(const char* function) {
    static std::atomic<int> calls[pause_kinds];
    static const char* const spec = std::getenv("PAUSE_BEFORE");
    if (!spec) return;
    int which = -1;
    for (int i = 0; i < pause_kinds; ++i)
        if (std::strcmp(function, pause_names[i]) == 0) which = i;
    const std::size_t n = std::strlen(function);
    if (which < 0 || std::strncmp(spec, function, n) != 0 || spec[n] != ':') return;
    if (++calls[which] != std::atoi(spec + n + 1)) return;
    const char* file = std::getenv("PAUSE_FILE");
    if (file)
        if (std::FILE* f = std::fopen(file, "w")) std::fclose(f);
    const char* seconds = std::getenv("PAUSE_SECONDS");
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds ? std::atof(seconds) : 60.0);
    struct stat st;
    while (std::chrono::steady_clock::now() < until && (!file || ::stat(file, &st) == 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}   // namespace

extern "C" ssize_t read(int fd, void* buf, size_t n) {
    using read_fn = ssize_t (*)(int, void*, size_t);
    static const read_fn real = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
    static long long done = 0;
    long long after;
    if (read_fails(fd, after)) {
        if (done >= after) {
            errno = EIO;
            return -1;
        }
        if (static_cast<long long>(n) > after - done) n = static_cast<size_t>(after - done);
        const ssize_t r = real(fd, buf, n);
        if (r > 0) done += r;
        return r;
    }
    return real(fd, buf, n);
}

extern "C" ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
    using pread_fn = ssize_t (*)(int, void*, size_t, off_t);
    static const pread_fn real = reinterpret_cast<pread_fn>(dlsym(RTLD_NEXT, "pread"));
    long long after;
    if (read_fails(fd, after)) {
        if (offset >= after) {
            errno = EIO;
            return -1;
        }
        if (static_cast<long long>(n) > after - offset) n = static_cast<size_t>(after - offset);
    }
    return real(fd, buf, n, offset);
}
extern "C" ssize_t pread64(int fd, void* buf, size_t n, off_t offset) { return pread(fd, buf, n, offset); }

extern "C" int fclose(FILE* f) {
    using fclose_fn = int (*)(FILE*);
    static const fclose_fn real = reinterpret_cast<fclose_fn>(dlsym(RTLD_NEXT, "fclose"));
    const char* suffix = std::getenv("FAIL_CLOSE_SUFFIX");
    const bool fails = suffix && f && ends_with(path_of(fileno(f)), suffix);
    const int r = real(f);
    if (!fails) return r;
    errno = EIO;
    return EOF;
}

namespace {

bool write_fails(int fd) {
    const char* suffix = std::getenv("FAIL_WRITE_SUFFIX");
    return suffix && fd > 2 && ends_with(path_of(fd), suffix);
}

}   // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    using write_fn = ssize_t (*)(int, const void*, size_t);
    static const write_fn real = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
    if (fd > 2) pause_before("write");
    if (write_fails(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buf, n);
}

extern "C" ssize_t writev(int fd, const struct iovec* iov, int count) {
    using writev_fn = ssize_t (*)(int, const struct iovec*, int);
    static const writev_fn real = reinterpret_cast<writev_fn>(dlsym(RTLD_NEXT, "writev"));
    if (fd > 2) pause_before("write");
    if (write_fails(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, iov, count);
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
    using pwrite_fn = ssize_t (*)(int, const void*, size_t, off_t);
    static const pwrite_fn real = reinterpret_cast<pwrite_fn>(dlsym(RTLD_NEXT, "pwrite"));
    pause_before("pwrite");
    if (write_fails(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buf, n, offset);
}
extern "C" ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) { return pwrite(fd, buf, n, offset); }

extern "C" int fsync(int fd) {
    using fsync_fn = int (*)(int);
    static const fsync_fn real = reinterpret_cast<fsync_fn>(dlsym(RTLD_NEXT, "fsync"));
    pause_before("fsync");
    return real(fd);
}

extern "C" int ftruncate(int fd, off_t length) {
    using ftruncate_fn = int (*)(int, off_t);
    static const ftruncate_fn real = reinterpret_cast<ftruncate_fn>(dlsym(RTLD_NEXT, "ftruncate"));
    pause_before("ftruncate");
    return real(fd, length);
}
extern "C" int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    using linkat_fn = int (*)(int, const char*, int, const char*, int);
    static const linkat_fn real = reinterpret_cast<linkat_fn>(dlsym(RTLD_NEXT, "linkat"));
    pause_before("linkat");
    return real(from_dir, from, to_dir, to, flags);
}

extern "C" int rename(const char* from, const char* to) {
    using rename_fn = int (*)(const char*, const char*);
    static const rename_fn real = reinterpret_cast<rename_fn>(dlsym(RTLD_NEXT, "rename"));
    pause_before("rename");
    struct stat st;
    if (const char* log = std::getenv("RENAME_LOG"); log && ::lstat(to, &st) == 0) {
        if (std::FILE* f = std::fopen(log, "a")) {
            std::fprintf(f, "%s -> %s\n", from, to);
            std::fclose(f);
        }
    }
    return real(from, to);
}

// A rename that refuses to replace counts as a rename; it lands on no file.
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    using renameat2_fn = int (*)(int, const char*, int, const char*, unsigned int);
    static const renameat2_fn real = reinterpret_cast<renameat2_fn>(dlsym(RTLD_NEXT, "renameat2"));
    pause_before("rename");
    struct stat st;
    if (const char* log = std::getenv("RENAME_LOG");
        log && !(flags & RENAME_NOREPLACE) && ::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (std::FILE* f = std::fopen(log, "a")) {
            std::fprintf(f, "%s -> %s\n", from, to);
            std::fclose(f);
        }
    }
    return real(from_dir, from, to_dir, to, flags);
}

extern "C" int unlink(const char* path) {
    using unlink_fn = int (*)(const char*);
    static const unlink_fn real = reinterpret_cast<unlink_fn>(dlsym(RTLD_NEXT, "unlink"));
    pause_before("unlink");
    return real(path);
}

// Named flock for the linker; another name here, beside fcntl.h's struct flock.
extern "C" int flock_call(int fd, int operation) __asm__("flock");
extern "C" int flock_call(int fd, int operation) {
    using flock_fn = int (*)(int, int);
    static const flock_fn real = reinterpret_cast<flock_fn>(dlsym(RTLD_NEXT, "flock"));
    pause_before("flock");
    return real(fd, operation);
}

extern "C" int open(const char* path, int flags, ...) {
    using open_fn = int (*)(const char*, int, ...);
    static const open_fn real = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, "open"));
    mode_t mode = 0;
    if (flags & (O_CREAT | __O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if ((flags & __O_TMPFILE) == __O_TMPFILE && std::getenv("FAIL_TMPFILE")) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real(path, flags, mode);
}
// The same call under its large-file name.
extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));
