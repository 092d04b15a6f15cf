// Safe replacement of datasets (the layout is in stage.h).
#include "dataset/stage.h"

#include "dataset/wqf.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

const std::string part = ".part-";
const std::string mark = ".corvane-stage";
const std::string mark_text = "a staging folder of corvane: the next run into this directory removes it\n";
const std::string ready = ".ready";
const std::string header_ext = ".wqf";
const std::string replaced = ".replaced.";   // an old file moved into the folder by the commit
const std::string aside = ".aside";          // the commit has put the aside header in place

// The names in a folder, "." and ".." left out; empty when it cannot be read.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
    }
    return names;
}

bool is_directory(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes a folder and what it holds. The mark goes last: a kill half-way
// leaves a marked folder, which the next sweep removes, never an unmarked
// one with files in it, which no sweep may touch.
void remove_folder(const std::string& dir) {
    bool marked = false;
    for (const std::string& n : entries(dir)) {
        const std::string path = dir + "/" + n;
        if (n == mark) marked = true;
        else if (is_directory(path)) remove_folder(path);   // a writer's own folders inside (never through a link)
        else ::unlink(path.c_str());
    }
    if (marked) ::unlink((dir + "/" + mark).c_str());
    ::rmdir(dir.c_str());
}

// An exclusive advisory lock on a folder, released when it goes.
struct folder_lock {
    int fd;
    folder_lock(const std::string& dir, bool wait) : fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd >= 0 && ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~folder_lock() {
        if (fd >= 0) ::close(fd);
    }
    folder_lock(const folder_lock&) = delete;
    folder_lock& operator=(const folder_lock&) = delete;
};

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The folder of a path and its name, split at the last "/".
struct split_path {
    std::string dir, name;
    explicit split_path(const std::string& path)
        : dir(path.rfind('/') == std::string::npos ? std::string(".")
              : path.rfind('/') == 0               ? std::string("/")
                                                   : path.substr(0, path.rfind('/'))),
          name(path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1)) {}
};

// Whether a folder of dir is a staging folder of this library: named
// ".NAME.part-..." and holding the mark.
bool staging_folder(const std::string& dir, const std::string& entry) {
    return entry.size() > 1 && entry[0] == '.' && entry.find(part) != std::string::npos && is_directory(dir + "/" + entry) &&
           exists(dir + "/" + entry + "/" + mark);
}

// Whether an entry is named as a staging folder: "." NAME ".part-" and
// the six characters mkdtemp chose.
bool staging_name(const std::string& entry) {
    const std::size_t at = entry.rfind(part);
    return entry.size() > 1 && entry[0] == '.' && at != std::string::npos && at >= 2 &&
           entry.size() == at + part.size() + 6 &&
           std::all_of(entry.end() - 6, entry.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// The dataset a staging folder ".NAME.part-XXXXXX" is for: NAME.
std::string name_of(const std::string& folder_name) {
    const std::size_t at = folder_name.rfind(part);
    return at == std::string::npos || at < 1 ? std::string() : folder_name.substr(1, at - 1);
}

// Writes what a file or folder holds to the disk; false, with errno, when it fails.
bool sync_path(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    const int e = errno;
    ::close(fd);
    errno = e;
    return ok;
}

// The commit, from a staging folder (OUT/.NAME.part-XXXXXX) into OUT, which
// the caller holds locked. With an older dataset that opens, the dataset
// is readable at every moment:
//   1. each of the old dataset's sample files gets a second name in OUT,
//      ".NAME.part-XXXXXX.K" (K its place in the old header);
//   2. the mark ".aside" in the folder; a header like the old one but naming
//      those second names ("aside" header) moves over OUT/NAME.wqf;
//   3. each new sample file moves in where no file has its name (one
//      rename that refuses to replace), else the old one moves into the
//      folder (".replaced.NAME.1") and the new one in: no move lands on an
//      existing file (which would make the file system write the new file
//      back) and nothing large is removed, so it takes a system call or
//      three whatever the size;
//   4. the new header moves over the aside header; 5. the second names go.
// Without an older dataset, 3 and 4 alone. Killed in 1, the older dataset
// is whole; from 2 on, the next sweep goes on from where it stopped.
class replacement {
public:
    replacement(const std::string& folder, const std::string& out, bool sync) : folder_(folder), out_(out), sync_(sync) {
        const std::size_t slash = folder.rfind('/');
        folder_name_ = folder.substr(slash == std::string::npos ? 0 : slash + 1);
        name_ = name_of(folder_name_);
        header_ = name_ + header_ext;
        for (const std::string& n : entries(folder))
            if (n != header_ && n.compare(0, name_.size() + 1, name_ + ".") == 0) samples_.push_back(n);
    }

    // From the start; false, with errno, on failure.
    bool run() {
        if (name_.empty() || !exists(folder_ + "/" + header_)) {
            errno = ENOENT;
            return false;
        }
        for (const std::string& n : samples_)
            if (is_directory(out_ + "/" + n)) return errno = EISDIR, false;
        if (is_directory(out_ + "/" + header_)) return errno = EISDIR, false;
        if (sync_) {
            for (const std::string& n : samples_)
                if (!sync_path(folder_ + "/" + n)) return false;
            if (!sync_path(folder_ + "/" + header_) || !sync_path(folder_)) return false;
        }
        iwqf old;
        if (old.open(out_ + "/" + name_)) {
            for (std::size_t k = 0; k < old.chans.size(); ++k)   // 1
                if (::link(old.chans[k]->file.c_str(), second_name(k).c_str()) != 0 && errno != EEXIST && errno != ENOENT)
                    return false;
            const int m = ::open((folder_ + "/" + aside).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);   // 2
            if (m < 0) return false;
            ::close(m);
            if (!put_aside(old)) return false;
        } else if (::rename((out_ + "/" + header_).c_str(), (folder_ + "/" + replaced + header_).c_str()) != 0 &&
                   errno != ENOENT) {
            return false;
        }
        return move_samples();
    }

    // Goes on with a commit that a kill cut short, when it had begun: the
    // aside header in place, or the old header gone. False when it had not
    // (the older dataset is whole, and the folder is dropped).
    bool resume() {
        if (name_.empty() || !exists(folder_ + "/" + ready)) return false;
        // The new header leaves the folder last: without it there, the
        // commit was done and only the clearing up was cut short.
        if (!exists(folder_ + "/" + header_)) return false;
        if (exists(folder_ + "/" + aside)) {
            iwqf shown;   // the aside header, or the old one when 2 was not done
            if (shown.open(out_ + "/" + name_) && !put_aside(shown)) return false;
            return move_samples();
        }
        if (exists(out_ + "/" + header_)) return false;
        return move_samples();
    }

    // The second names of 1, when a commit stopped before they went.
    void drop_second_names() const {
        for (const std::string& n : entries(out_))
            if (n.size() > folder_name_.size() + 1 && n.compare(0, folder_name_.size() + 1, folder_name_ + ".") == 0)
                ::unlink((out_ + "/" + n).c_str());
    }

private:
    std::string second_name(std::size_t k) const { return out_ + "/" + folder_name_ + "." + std::to_string(k + 1); }

    // 2: the header of shown (the old one, or an aside header already in
    // place) naming the second names, over OUT/NAME.wqf.
    bool put_aside(const iwqf& shown) {
        wqf text;
        text.init(out_ + "/" + name_, shown, true);
        for (std::size_t k = 0; k < shown.chans.size(); ++k) {
            text.chans[k]->offset = shown.chans[k]->offset;
            text.chans[k]->length = shown.chans[k]->length;
            text.chans[k]->file = second_name(k);
        }
        const std::string body = text.text(0);
        text.clear_chans();   // a descriptor only: it writes nothing itself
        const std::string written = folder_ + "/" + aside + header_ext;
        const int fd = ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        const bool ok =
            ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) && (!sync_ || ::fsync(fd) == 0);
        if (::close(fd) != 0 || !ok) return false;
        return ::rename(written.c_str(), (out_ + "/" + header_).c_str()) == 0;
    }

    // 3, 4 and 5.
    bool move_samples() {
        for (const std::string& n : samples_) {
            const std::string from = folder_ + "/" + n, to = out_ + "/" + n;
            // Mostly no file of that name is there: one call moves the new one in.
            if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) continue;
            if (errno == ENOENT && !exists(from)) continue;                            // moved before a kill
            if (errno != EEXIST && errno != EINVAL && errno != ENOSYS) return false;   // EINVAL: not on this file system
            if (::rename(to.c_str(), (folder_ + "/" + replaced + n).c_str()) != 0 && errno != ENOENT) return false;
            if (::rename(from.c_str(), to.c_str()) != 0) return false;
        }
        if (::rename((folder_ + "/" + header_).c_str(), (out_ + "/" + header_).c_str()) != 0) return false;
        if (sync_ && !sync_path(out_)) return false;
        drop_second_names();
        return true;
    }

    std::string folder_, out_, folder_name_, name_, header_;
    std::vector<std::string> samples_;
    bool sync_;
};

}   // namespace

void sweep_staged(const std::string& dir) {
    const std::string out = dir.empty() ? "." : dir;
    for (const std::string& n : entries(out)) {
        const std::string folder = out + "/" + n;
        if (!staging_folder(out, n)) {
            // A run killed between making its folder and marking it left it
            // empty: removing an empty folder loses nothing. Its writer, if
            // it lives, finds it gone and makes another.
            if (staging_name(n)) {
                const folder_lock mine(folder, false);
                if (mine.fd >= 0) ::rmdir(folder.c_str());
            }
            continue;
        }
        const folder_lock mine(folder, false);
        if (mine.fd < 0) continue;   // its writer is at work
        const folder_lock turn(out, true);
        replacement cut_short(folder, out, false);
        if (!cut_short.resume()) cut_short.drop_second_names();
        remove_folder(folder);
    }
}

bool commit_interrupted(const std::string& path) {
    const split_path p(path);
    const std::string& dir = p.dir;
    const std::string& name = p.name;
    if (exists(path + header_ext)) return false;
    const std::string prefix = "." + name + part;
    for (const std::string& n : entries(dir))
        if (n.compare(0, prefix.size(), prefix) == 0 && staging_folder(dir, n) && exists(dir + "/" + n + "/" + ready) &&
            exists(dir + "/" + n + "/" + name + header_ext))
            return true;
    return false;
}

staged_dataset::~staged_dataset() {
    if (!folder_.empty()) remove_folder(folder_);
    if (lock_ >= 0) ::close(lock_);
}

bool staged_dataset::begin(const std::string& final_path, bool sync) {
    const split_path p(final_path);
    out_ = p.dir;
    name_ = p.name;
    sync_ = sync;
    // A sweep may remove the folder while it is still empty and unlocked:
    // then it is made again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string tmpl = out_ + "/." + name_ + part + "XXXXXX";
        if (!::mkdtemp(tmpl.data())) return false;
        folder_ = tmpl;
        // Locked before it is marked: a sweep never sees a marked folder
        // whose writer has not locked it yet.
        lock_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (lock_ < 0 && errno == ENOENT) continue;
        if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) return false;
        const int m = ::openat(lock_, mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (m < 0 && errno == ENOENT) {   // removed before it was locked
            ::close(lock_);
            lock_ = -1;
            continue;
        }
        if (m < 0) return false;
        const bool written = ::write(m, mark_text.data(), mark_text.size()) == static_cast<ssize_t>(mark_text.size());
        ::close(m);
        return written;
    }
    folder_.clear();
    errno = EAGAIN;
    return false;
}

std::string staged_dataset::path() const { return folder_ + "/" + name_; }

bool staged_dataset::commit(bool take_turn) {
    // The ready mark first: from here on the folder holds a complete dataset.
    const int m = ::open((folder_ + "/" + ready).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (m < 0) return false;
    ::close(m);
    if (!take_turn) return replacement(folder_, out_, sync_).run();
    const folder_lock turn(out_, true);
    if (turn.fd < 0) return false;
    return replacement(folder_, out_, sync_).run();
}

directory_turn::directory_turn(const std::string& dir) {
    fd_ = ::open((dir.empty() ? std::string(".") : dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

directory_turn::~directory_turn() {
    if (fd_ >= 0) ::close(fd_);
}

// ---- staged files ----

namespace {

// The temporary names of the staged files that exist now: fixed slots, so
// that remove_staged_files does nothing but unlink them. A slot is claimed,
// its name written, and only then marked valid.
constexpr int slots = 64;
char names[slots][4096];
std::atomic<bool> claimed[slots], valid[slots];

// A slot holding path, or -1 when none is free (the name then stays for the
// next output to the same path to remove).
int remember(const std::string& path) {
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

// ".NAME.part-" and six characters: the temporary names of path.
std::string temporary_prefix(const std::string& name) { return "." + name + part; }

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

}   // namespace

void remove_staged_files() {
    for (int i = 0; i < slots; ++i)
        if (valid[i].load()) ::unlink(names[i]);
}

staged_file::~staged_file() {
    if (fd_ >= 0 && !(stream_ && fd_ == 1)) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
    forget(slot_);
}

bool stream_output(const std::string& path) {
    struct stat st;
    return path == "-" || (::stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)));
}

bool staged_file::open(const std::string& path) {
    path_ = path;
    if (path == "-") {
        fd_ = 1;
        stream_ = true;
        return true;
    }
    if (stream_output(path)) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        stream_ = true;
        return fd_ >= 0;
    }
    const split_path where(path);
    sweep_temporaries(where.dir, where.name);
    fd_ = ::open(where.dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
        unnamed_ = true;
        ::flock(fd_, LOCK_EX);
        return true;
    }
    std::string t = where.dir + "/" + temporary_prefix(where.name) + "XXXXXX";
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
bool staged_file::link_into_place() {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST) return false;
    const split_path where(path_);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string t = where.dir + "/" + temporary_prefix(where.name) + random_suffix();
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

bool staged_file::publish() {
    if (fd_ < 0 || stream_ || published_) return errno = EINVAL, false;
    if (unnamed_) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
    } else {
        if (::link(temp_.c_str(), path_.c_str()) != 0) return false;
        ::unlink(temp_.c_str());
        temp_.clear();
        forget(slot_);
    }
    published_ = true;
    return true;
}

bool staged_file::commit() {
    if (fd_ < 0) return false;
    if (stream_ || published_) {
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

// ---- datasets compared as files ----

namespace {

struct file_id {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const file_id&) const = default;
};

bool id_of(const std::string& path, file_id& id) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

std::string without_ext(const std::string& path) {
    return path.size() > header_ext.size() &&
                   path.compare(path.size() - header_ext.size(), header_ext.size(), header_ext) == 0
               ? path.substr(0, path.size() - header_ext.size())
               : path;
}

std::string folder_of(const std::string& base) {
    const std::string d = header_dir(base);
    return d.empty() ? std::string(".") : d;
}

// The header and sample files of the dataset at base that exist.
std::vector<file_id> files_of(const std::string& base, std::vector<int>* channels = nullptr) {
    std::vector<file_id> ids;
    file_id id;
    if (id_of(base + header_ext, id)) ids.push_back(id);
    iwqf d;
    if (d.read_header(base, mode_read))
        for (const auto& c : d.chans) {
            if (id_of(c->file, id)) ids.push_back(id);
            if (channels) channels->push_back(c->channel);
        }
    return ids;
}

}   // namespace

std::string replaced_input(const std::string& output, const std::vector<std::string>& inputs) {
    const std::string out = without_ext(output);
    file_id out_dir, in_dir, id;
    const bool has_dir = id_of(folder_of(out), out_dir);
    for (const std::string& input : inputs) {
        const std::string base = without_ext(input);
        if (has_dir && name_part(base) == name_part(out) && id_of(folder_of(base), in_dir) && in_dir == out_dir)
            return input;
        std::vector<int> channels;
        const std::vector<file_id> theirs = files_of(base, &channels);
        std::vector<std::string> ours = {out + header_ext};
        for (int c : channels) ours.push_back(out + "." + std::to_string(c));
        for (const std::string& f : ours)
            if (id_of(f, id) && std::find(theirs.begin(), theirs.end(), id) != theirs.end()) return input;
    }
    return {};
}
