// Safe replacement of datasets (the layout is in stage.h).
#include "dataset/stage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const std::string part = ".part-";
const std::string mark = ".corvane-stage";
const std::string mark_text = "a staging folder of corvane: the next run into this directory removes it\n";
const std::string ready = ".ready";
const std::string header_ext = ".wqf";
const std::string replaced = ".replaced.";   // an old sample file moved aside by the commit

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

// Removes a folder of plain files.
void remove_folder(const std::string& dir) {
    for (const std::string& n : entries(dir)) ::unlink((dir + "/" + n).c_str());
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

bool is_directory(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The folder of a path and its name, split at the last "/".
struct split_path {
    std::string dir, name;
    explicit split_path(const std::string& path)
        : dir(path.rfind('/') == std::string::npos ? std::string(".")
              : path.rfind('/') == 0              ? std::string("/")
                                                  : path.substr(0, path.rfind('/'))),
          name(path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1)) {}
};

// Whether a folder of dir is a staging folder of this library: named
// ".NAME.part-..." and holding the mark.
bool staging_folder(const std::string& dir, const std::string& entry) {
    return entry.size() > 1 && entry[0] == '.' && entry.find(part) != std::string::npos &&
           is_directory(dir + "/" + entry) && exists(dir + "/" + entry + "/" + mark);
}

// The header of a staged folder (its one ".wqf" file); empty when none.
std::string header_in(const std::string& folder) {
    for (const std::string& n : entries(folder))
        if (n.size() > header_ext.size() && n.compare(n.size() - header_ext.size(), header_ext.size(), header_ext) == 0)
            return n;
    return {};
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

// Moves a complete folder's dataset into out; out is locked by the caller.
// False, with errno, when an entry in the way is a folder or a move failed.
bool move_in(const std::string& folder, const std::string& out, bool sync) {
    const std::string header = header_in(folder);
    if (header.empty()) {
        errno = ENOENT;
        return false;
    }
    std::vector<std::string> samples;
    for (const std::string& n : entries(folder))
        if (n != header && n != ready && n != mark && n.rfind(replaced, 0) != 0) samples.push_back(n);
    for (const std::string& n : samples)
        if (is_directory(out + "/" + n)) {
            errno = EISDIR;
            return false;
        }
    if (is_directory(out + "/" + header)) {
        errno = EISDIR;
        return false;
    }
    if (sync) {
        for (const std::string& n : samples)
            if (!sync_path(folder + "/" + n)) return false;
        if (!sync_path(folder + "/" + header) || !sync_path(folder)) return false;
    }
    // The old header first; then each old sample file moves aside into the
    // folder (removing it would take time in proportion to its size) before
    // the new one takes its place, so that no move replaces an existing
    // file; the new header last. The old files go with the folder.
    if (::unlink((out + "/" + header).c_str()) != 0 && errno != ENOENT) return false;
    for (const std::string& n : samples) {
        if (::rename((out + "/" + n).c_str(), (folder + "/" + replaced + n).c_str()) != 0 && errno != ENOENT)
            return false;
        if (::rename((folder + "/" + n).c_str(), (out + "/" + n).c_str()) != 0) return false;
    }
    if (::rename((folder + "/" + header).c_str(), (out + "/" + header).c_str()) != 0) return false;
    return !sync || sync_path(out);
}

}  // namespace

void sweep_staged(const std::string& dir) {
    const std::string out = dir.empty() ? "." : dir;
    for (const std::string& n : entries(out)) {
        if (!staging_folder(out, n)) continue;
        const std::string folder = out + "/" + n;
        const folder_lock mine(folder, false);
        if (mine.fd < 0) continue;   // its writer is at work
        const folder_lock turn(out, true);
        const std::string header = header_in(folder);
        // A commit cut short after the old header went: finish it.
        if (exists(folder + "/" + ready) && !header.empty() && !exists(out + "/" + header)) move_in(folder, out, false);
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
        if (n.compare(0, prefix.size(), prefix) == 0 && staging_folder(dir, n) &&
            exists(dir + "/" + n + "/" + ready) && exists(dir + "/" + n + "/" + name + header_ext))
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
    std::string tmpl = out_ + "/." + name_ + part + "XXXXXX";
    if (!::mkdtemp(tmpl.data())) return false;
    folder_ = tmpl;
    // Locked before it is marked: a sweep never sees a marked folder whose
    // writer has not locked it yet.
    lock_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) return false;
    const int m = ::open((folder_ + "/" + mark).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (m < 0) return false;
    const bool written = ::write(m, mark_text.data(), mark_text.size()) == static_cast<ssize_t>(mark_text.size());
    ::close(m);
    return written;
}

std::string staged_dataset::path() const { return folder_ + "/" + name_; }

bool staged_dataset::commit() {
    // The ready mark first: from here on the folder holds a complete dataset.
    const int m = ::open((folder_ + "/" + ready).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (m < 0) return false;
    ::close(m);
    const folder_lock turn(out_, true);
    if (turn.fd < 0) return false;
    return move_in(folder_, out_, sync_);
}
