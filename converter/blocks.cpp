// Files read in blocks (blocks.h).
#include "converter/blocks.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

block_reader::block_reader(int fd, std::size_t block, bool gzip) : fd_(fd), buf_(block) {
    if (!gzip) return;
    // zlib reads its own descriptor, from where this one stands.
    const int own = fd >= 0 ? ::dup(fd) : -1;
    gz_ = own >= 0 ? ::gzdopen(own, "rb") : nullptr;
    if (!gz_) {
        if (own >= 0) ::close(own);
        failed_ = errno ? errno : ENOMEM;
        eof_ = true;
        return;
    }
    ::gzbuffer(static_cast<gzFile>(gz_), 1 << 17);
}

block_reader::~block_reader() {
    if (gz_) ::gzclose_r(static_cast<gzFile>(gz_));
}

std::string block_reader::failure() const {
    if (!gz_error_.empty()) return gz_error_;
    return failed_ ? std::strerror(failed_) : std::string();
}

long block_reader::read_some(char* to, std::size_t n) {
    if (!gz_) {
        ssize_t r;
        do r = ::read(fd_, to, n);
        while (r < 0 && errno == EINTR);
        if (r > 0 && counter_) *counter_ += r;
        return r;
    }
    gzFile gz = static_cast<gzFile>(gz_);
    const int r = ::gzread(gz, to, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30)));
    if (counter_) {
        const std::int64_t now = ::gzoffset(gz);
        if (now > counted_) *counter_ += now - counted_;
        counted_ = std::max(counted_, now);
    }
    // An error, or an end that is none: data cut short ends in Z_BUF_ERROR.
    int zerr = Z_OK;
    const char* text = r <= 0 ? ::gzerror(gz, &zerr) : nullptr;
    if (r > 0 || zerr == Z_OK) return r;
    if (zerr == Z_ERRNO) return -1;   // errno holds the cause
    // zlib names the stream "<fd:N>: "; the caller names the file.
    std::string what = text && *text ? text : "error";
    if (what.rfind("<fd:", 0) == 0 && what.find(">: ") != std::string::npos) what.erase(0, what.find(">: ") + 3);
    gz_error_ = "the gzip data is damaged (zlib: " + what + ")";
    errno = EBADMSG;
    return -1;
}

bool block_reader::fill() {
    if (eof_) return false;
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    base_ += static_cast<std::int64_t>(begin_);
    begin_ = 0;
    if (end_ == buf_.size()) return true;   // full: the caller streams on
    const long r = read_some(buf_.data() + end_, buf_.size() - end_);
    if (r > 0) {
        end_ += static_cast<std::size_t>(r);
        return true;
    }
    if (r < 0) failed_ = errno;   // a read error is not the end of the file
    eof_ = true;
    return false;
}

bool block_reader::seek(std::int64_t offset) {
    if (gz_) {
        // zlib goes back by reading from the start again.
        if (::gzseek(static_cast<gzFile>(gz_), offset, SEEK_SET) != offset) return failed_ = EIO, false;
    } else if (::lseek(fd_, offset, SEEK_SET) < 0) {
        return failed_ = errno, false;
    }
    base_ = offset;
    begin_ = end_ = 0;
    eof_ = false;
    return true;
}
