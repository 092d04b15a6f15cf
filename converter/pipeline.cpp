// Inputs opened once, and the ending every import shares.
#include "converter/pipeline.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "dataset/stage.h"
#include "dataset/wqf.h"

// Opens an input once and keeps its descriptor, fstat data and first bytes together, and gives
// every import the same ending and failure texts. The head is read with pread, which leaves the
// file offset at the first byte for the reader that follows. A descriptor belongs to one
// input_file at a time, until it is moved, parked, handed out by open_input or closed by the
// destructor. write_dataset stages the dataset, lets the fill callback write it, and commits only
// after a converted end and a good close; import_failure puts any other end into words.
fd_guard::~fd_guard() {
    if (fd >= 0) ::close(fd);
}

// The default member values set fd to -1 first, so the assignment finds no descriptor to close
// here.
input_file::input_file(input_file&& other) noexcept { *this = std::move(other); }

input_file& input_file::operator=(input_file&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        path = std::move(other.path);
        name = std::move(other.name);
        gzip = other.gzip;
        // The source is left with -1, so that only one destructor closes the descriptor.
        fd = std::exchange(other.fd, -1);
        error = other.error;
        st = other.st;
        head = std::move(other.head);
        parked_ = other.parked_;
    }
    return *this;
}

input_file::~input_file() {
    if (fd >= 0) ::close(fd);
}

bool input_file::rewind() const { return fd >= 0 && ::lseek(fd, 0, SEEK_SET) == 0; }

void input_file::park() {
    // An input that failed to open is not marked parked, so reopen() will not try it again.
    if (fd < 0) return;
    ::close(fd);
    fd = -1;
    parked_ = true;
}

bool input_file::reopen() {
    if (!parked_) return opened();
    // Cleared before the attempt: after a failure the next call just returns opened(), which is
    // false, and error keeps the cause.
    parked_ = false;
    const int again = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat now {};
    if (again < 0 || ::fstat(again, &now) != 0) {
        // Saved first, since the close below may change errno.
        error = errno;
        if (again >= 0) ::close(again);
        return false;
    }
    // Device and inode together identify a file. The same file with new contents passes: st is
    // refreshed below, but head stays as first read.
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        ::close(again);
        error = ESTALE;   // replaced by another file since it was first opened
        return false;
    }
    ::fcntl(again, F_SETFL, ::fcntl(again, F_GETFL) & ~O_NONBLOCK);
    fd = again;
    st = now;
    return true;
}

namespace {

// More than three characters, so that the name ".gz" alone is kept and not cut down to nothing.
bool ends_in_gz(const std::string& name) { return name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0; }

// The first bytes that the gzip data at the start of fd holds (as much of
// head_bytes as its first compressed bytes give).
std::string gunzip_head(int fd) {
    std::string raw(1 << 16, '\0'), text(input_file::head_bytes, '\0');
    ssize_t n;
    do n = ::pread(fd, raw.data(), raw.size(), 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return {};
    z_stream z{};
    // Adding 16 to the window bits makes zlib expect a gzip header instead of its own.
    if (::inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return {};
    z.next_in = reinterpret_cast<Bytef*>(raw.data());
    z.avail_in = static_cast<uInt>(n);
    z.next_out = reinterpret_cast<Bytef*>(text.data());
    z.avail_out = static_cast<uInt>(text.size());
    ::inflate(&z, Z_SYNC_FLUSH);
    // avail_out is the room left over: 4000 of 4096 gives a head of 96 bytes. Damaged data still
    // gives whatever was inflated before the damage.
    text.resize(text.size() - z.avail_out);
    ::inflateEnd(&z);
    return text;
}

}   // namespace

input_file open_input_file(const std::string& path, const std::string& name) {
    input_file in;
    in.path = path;
    in.gzip = ends_in_gz(name);
    in.name = in.gzip ? name.substr(0, name.size() - 3) : name;
    // Without blocking, so that a FIFO cannot hold the run.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        in.error = errno;
        // A path that cannot be opened, for want of read permission say, can often still be
        // described; st is zeroed when even that fails.
        if (::stat(path.c_str(), &in.st) != 0) in.st = {};
        return in;
    }
    if (::fstat(fd, &in.st) != 0 || !S_ISREG(in.st.st_mode)) {
        in.error = S_ISREG(in.st.st_mode) ? errno : 0;
        ::close(fd);
        return in;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    in.fd = fd;
    if (in.gzip) {
        in.head = gunzip_head(fd);
        return in;
    }
    in.head.resize(input_file::head_bytes);
    ssize_t n;
    do n = ::pread(fd, in.head.data(), in.head.size(), 0);
    while (n < 0 && errno == EINTR);
    // A short file gives a short head. A failed read gives an empty one, and the input still
    // counts as opened.
    in.head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return in;
}

int open_input(const std::string& path) {
    input_file in = open_input_file(path, path);
    // Taken out of in, whose destructor would otherwise close the descriptor being returned. With
    // -1 left there, it also makes no close call that could change errno.
    const int fd = std::exchange(in.fd, -1);
    errno = in.error;
    return fd;
}

conversion_end write_dataset(const std::string& path, const convert_options& opt, convert_result& r,
                             const std::function<conversion_end(wqf&)>& fill, const std::function<void()>& created) {
    r.dataset = path;
    // Written aside and moved into place when complete: an older dataset
    // stays as it is until then, and a failure leaves nothing.
    staged_dataset staged;
    wqf w;
    if (!staged.begin(path, opt.sync) || !w.create(staged.path())) {
        r.why = std::strerror(errno);
        return conversion_end::create_failed;
    }
    if (created) created();
    const conversion_end end = fill(w);
    if (end == conversion_end::converted) {
        // Cleared so that a leftover errno is not blamed for a failure of close or commit; when it
        // is still 0 afterwards, the cause comes from w.status.
        errno = 0;
        // A dataset whose close failed never reaches commit, so it cannot replace an older one.
        if (w.close(0) && staged.commit()) return end;
        r.why = errno ? std::strerror(errno) : status_text(w.status);
        if (w.status == st_field_unreadable) r.why += " (the " + field_not_read_back(w) + ")";
    }
    w.clear_chans();   // no header for a dataset that is not complete
    // A converted end gets here only when close or commit failed. Ends that fill returned pass
    // through unchanged, with the why it left.
    return end == conversion_end::converted ? conversion_end::write_failed : end;
}

std::string import_failure(const std::string& input_path, const std::string& dataset, conversion_end end,
                           const convert_result& result) {
    const std::string& why = result.why;
    switch (end) {
    case conversion_end::input_unreadable:
        return input_path + ": cannot be read: " + (why.empty() ? "not a regular file" : why);
    case conversion_end::window_inverted: return input_path + ": the last day in the name is not after the first day";
    case conversion_end::start_refused: return input_path + ": the first day in the name (characters 8 to 15) is not a date";
    case conversion_end::window_too_long:
        return input_path + ": the days in the name span more samples than a dataset holds";
    case conversion_end::create_failed: return dataset + ": the dataset cannot be created: " + why;
    case conversion_end::write_failed:
        return dataset + ": the dataset cannot be written: " + why + " (nothing was left under its name)";
    case conversion_end::malformed: return why + " (no dataset written)";
    case conversion_end::converted: break;
    }
    return input_path + ": failed";
}
