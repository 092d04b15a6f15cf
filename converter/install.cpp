// Safe replacement: a dataset is written in a private folder beside its
// final place and moved there only when it is complete and closed.
//
//   OUT/.NAME.part-XXXXXX/NAME.wqf, NAME.1, ...   while it is written; the
//                                                 folder is flock'ed by its writer
//   OUT/NAME.wqf, NAME.1, ...                     after commit
//
// The commit holds an advisory lock on OUT, so that runs on the same
// dataset take turns: it removes the old header first, moves the sample
// files, and moves the new header last, so that no header ever stands beside
// the sample files of another conversion, and an entry in the way (a link,
// a FIFO) is replaced, never written through. Before the commit the folder
// gets a ".ready" mark. A folder whose writer is gone (its lock is free) is
// left over from an interrupted run: the next run removes it, or finishes
// its commit when that was cut short after the old header went.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "converter/corvane.h"
#include "dataset/wqf.h"

namespace {

const std::string part = ".part-";
const std::string ready_mark = ".ready";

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

// The header of a staged folder (its one ".wqf" file); empty when none.
std::string header_in(const std::string& folder) {
    for (const std::string& n : entries(folder))
        if (n.size() > iwqf::ext.size() && n.compare(n.size() - iwqf::ext.size(), iwqf::ext.size(), iwqf::ext) == 0)
            return n;
    return {};
}

// Moves a complete folder's dataset into out; out is locked by the caller.
// False, with errno, when an entry in the way is a folder or a move failed.
bool move_in(const std::string& folder, const std::string& out) {
    const std::string header = header_in(folder);
    if (header.empty()) {
        errno = ENOENT;
        return false;
    }
    std::vector<std::string> samples;
    for (const std::string& n : entries(folder))
        if (n != header && n != ready_mark) samples.push_back(n);
    for (const std::string& n : samples)
        if (is_directory(out + "/" + n)) {
            errno = EISDIR;
            return false;
        }
    if (is_directory(out + "/" + header)) {
        errno = EISDIR;
        return false;
    }
    if (::unlink((out + "/" + header).c_str()) != 0 && errno != ENOENT) return false;   // the old header first
    for (const std::string& n : samples)
        if (::rename((folder + "/" + n).c_str(), (out + "/" + n).c_str()) != 0) return false;
    return ::rename((folder + "/" + header).c_str(), (out + "/" + header).c_str()) == 0;   // the new one last
}

}  // namespace

void sweep_staged(const std::string& out_dir, const std::string& name) {
    const std::string out = out_dir.empty() ? "." : out_dir;
    const std::string prefix = name.empty() ? std::string(".") : "." + name + part;
    for (const std::string& n : entries(out)) {
        if (n.compare(0, prefix.size(), prefix) != 0 || n.find(part) == std::string::npos) continue;
        const std::string folder = out + "/" + n;
        if (!is_directory(folder)) continue;
        const folder_lock mine(folder, false);
        if (mine.fd < 0) continue;   // its writer is at work
        const folder_lock turn(out, true);
        const std::string header = header_in(folder);
        // A commit cut short after the old header went: finish it.
        if (exists(folder + "/" + ready_mark) && !header.empty() && !exists(out + "/" + header)) move_in(folder, out);
        remove_folder(folder);
    }
}

staged_dataset::~staged_dataset() {
    if (!folder_.empty()) remove_folder(folder_);
    if (lock_ >= 0) ::close(lock_);
}

bool staged_dataset::begin(const std::string& final_path) {
    // The folder without its last separator ("." for none, "/" stays).
    const std::string dir = header_dir(final_path);
    const bool sep = dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\');
    const std::size_t keep = sep ? dir.size() - 1 : dir.size();
    out_ = dir.empty() ? std::string(".") : dir.substr(0, keep);
    name_ = name_part(final_path);
    sweep_staged(out_, name_);
    std::string tmpl = out_ + "/." + name_ + part + "XXXXXX";
    if (!::mkdtemp(tmpl.data())) return false;
    folder_ = tmpl;
    lock_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) return false;
    return true;
}

std::string staged_dataset::path() const { return folder_ + "/" + name_; }

bool staged_dataset::commit() {
    // The mark first: from here on the folder holds a complete dataset.
    const int mark = ::open((folder_ + "/" + ready_mark).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (mark < 0) return false;
    ::close(mark);
    const folder_lock turn(out_, true);
    if (turn.fd < 0) return false;
    return move_in(folder_, out_);
}
