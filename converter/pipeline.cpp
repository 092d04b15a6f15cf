// Inputs opened once, and the ending every import shares.
#include "converter/pipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "dataset/stage.h"
#include "dataset/wqf.h"

fd_guard::~fd_guard() {
    if (fd >= 0) ::close(fd);
}

input_file::input_file(input_file&& other) noexcept
    : path(std::move(other.path)),
      name(std::move(other.name)),
      fd(std::exchange(other.fd, -1)),
      error(other.error),
      st(other.st),
      head(std::move(other.head)),
      parked_(other.parked_) {}

input_file& input_file::operator=(input_file&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        path = std::move(other.path);
        name = std::move(other.name);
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
    if (fd < 0) return;
    ::close(fd);
    fd = -1;
    parked_ = true;
}

bool input_file::reopen() {
    if (!parked_) return opened();
    parked_ = false;
    const int again = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat now {};
    if (again < 0 || ::fstat(again, &now) != 0) {
        error = errno;
        if (again >= 0) ::close(again);
        return false;
    }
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

input_file open_input_file(const std::string& path, const std::string& name) {
    input_file in;
    in.path = path;
    in.name = name;
    // Without blocking, so that a FIFO cannot hold the run.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        in.error = errno;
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
    in.head.resize(input_file::head_bytes);
    ssize_t n;
    do n = ::pread(fd, in.head.data(), in.head.size(), 0);
    while (n < 0 && errno == EINTR);
    in.head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return in;
}

int open_input(const std::string& path) {
    input_file in = open_input_file(path, path);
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
        errno = 0;
        if (w.close(0) && staged.commit()) return end;
        r.why = errno ? std::strerror(errno) : status_text(w.status);
        if (w.status == st_field_unreadable) r.why += " (the " + field_not_read_back(w) + ")";
    }
    w.clear_chans();   // no header for a dataset that is not complete
    return end == conversion_end::converted ? conversion_end::write_failed : end;
}
