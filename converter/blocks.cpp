// Files read in blocks (blocks.h).
#include "converter/blocks.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

bool block_reader::fill() {
    if (eof_) return false;
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    base_ += static_cast<std::int64_t>(begin_);
    begin_ = 0;
    if (end_ == buf_.size()) return true;   // full: the caller streams on
    ssize_t r;
    do r = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    while (r < 0 && errno == EINTR);
    if (r > 0) {
        end_ += static_cast<std::size_t>(r);
        if (counter_) *counter_ += r;
        return true;
    }
    if (r < 0) failed_ = errno;   // a read error is not the end of the file
    eof_ = true;
    return false;
}

bool block_reader::seek(std::int64_t offset) {
    if (::lseek(fd_, offset, SEEK_SET) < 0) return failed_ = errno, false;
    base_ = offset;
    begin_ = end_ = 0;
    eof_ = false;
    return true;
}
