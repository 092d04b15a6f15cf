// Files read in blocks (blocks.h).
#include "converter/blocks.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// A gzip file inflated member after member, as gzip -d reads one: a member
// may follow another; anything else after the last one is no gzip data and
// an error, never dropped without a word.
struct gzip_stream {
    int fd;
    std::int64_t start;   // where the gzip data begins in the file
    z_stream z{};
    std::vector<unsigned char> in = std::vector<unsigned char>(1 << 17);
    bool member_ended = false, done = false;
    std::string error;

    explicit gzip_stream(int f) : fd(f), start(::lseek(f, 0, SEEK_CUR)) {}
    ~gzip_stream() { ::inflateEnd(&z); }
    bool init() { return ::inflateInit2(&z, 16 + MAX_WBITS) == Z_OK; }

    // Reads more compressed bytes behind those not used yet: their count,
    // 0 at the end of the file, -1 (errno) for a read error.
    long more(std::atomic<std::int64_t>* counter) {
        if (z.avail_in > 0 && z.next_in != in.data()) std::memmove(in.data(), z.next_in, z.avail_in);
        z.next_in = in.data();
        ssize_t r;
        do r = ::read(fd, in.data() + z.avail_in, in.size() - z.avail_in);
        while (r < 0 && errno == EINTR);
        if (r > 0) {
            z.avail_in += static_cast<uInt>(r);
            if (counter) *counter += r;
        }
        return r;
    }

    long fail(const std::string& why) {
        error = why;
        errno = EBADMSG;
        return -1;
    }

    // Up to n bytes of text; 0 at the end, -1 (errno) on an error.
    long read(char* to, std::size_t n, std::atomic<std::int64_t>* counter) {
        const uInt want = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
        if (done || want == 0) return 0;
        z.next_out = reinterpret_cast<Bytef*>(to);
        z.avail_out = want;
        while (z.avail_out == want) {
            if (member_ended) {
                // Another member, or the end.
                while (z.avail_in < 2) {
                    const long r = more(counter);
                    if (r < 0) return -1;
                    if (r == 0) break;
                }
                if (z.avail_in == 0) {
                    done = true;
                    return 0;
                }
                if (z.avail_in < 2 || z.next_in[0] != 0x1f || z.next_in[1] != 0x8b) {
                    std::int64_t rest = z.avail_in;
                    const off_t at = ::lseek(fd, 0, SEEK_CUR), end = ::lseek(fd, 0, SEEK_END);
                    if (at >= 0 && end >= at) rest += end - at;
                    return fail("the gzip data is followed by " + std::to_string(rest) + (rest == 1 ? " byte" : " bytes") +
                                " that are not gzip data");
                }
                ::inflateReset(&z);
                member_ended = false;
            }
            if (z.avail_in == 0) {
                const long r = more(counter);
                if (r < 0) return -1;
                if (r == 0) return fail("the gzip data is damaged (zlib: unexpected end of file)");
            }
            const int e = ::inflate(&z, Z_NO_FLUSH);
            if (e == Z_STREAM_END) member_ended = true;
            else if (e != Z_OK && e != Z_BUF_ERROR)
                return fail(std::string("the gzip data is damaged (zlib: ") + (z.msg ? z.msg : "error") + ")");
        }
        return static_cast<long>(want - z.avail_out);
    }

    // Back to the start of the gzip data.
    bool rewind() {
        if (::lseek(fd, start, SEEK_SET) != start || ::inflateReset(&z) != Z_OK) return false;
        z.avail_in = 0;
        z.next_in = in.data();
        member_ended = done = false;
        error.clear();
        return true;
    }
};

block_reader::block_reader(int fd, std::size_t block_bytes, bool gzip) : fd_(fd), buf_(block_bytes) {
    if (!gzip) return;
    // Read from its own descriptor, from where this one stands.
    const int own = fd >= 0 ? ::dup(fd) : -1;
    auto* gz = own >= 0 ? new gzip_stream(own) : nullptr;
    if (!gz || !gz->init()) {
        delete gz;
        if (own >= 0) ::close(own);
        failed_ = errno ? errno : ENOMEM;
        eof_ = true;
        return;
    }
    gz_ = gz;
}

block_reader::~block_reader() {
    if (auto* gz = static_cast<gzip_stream*>(gz_)) {
        ::close(gz->fd);
        delete gz;
    }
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
    auto* gz = static_cast<gzip_stream*>(gz_);
    const long r = gz->read(to, n, counter_);
    if (r < 0 && !gz->error.empty()) gz_error_ = gz->error;
    return r;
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
        // Inflated data goes back by reading from the start again.
        auto* gz = static_cast<gzip_stream*>(gz_);
        if (!gz->rewind()) return failed_ = EIO, false;
        char skip[1 << 16];
        for (std::int64_t left = offset; left > 0;) {
            const long r = gz->read(skip, static_cast<std::size_t>(std::min<std::int64_t>(left, sizeof skip)), nullptr);
            if (r <= 0) return failed_ = EIO, false;
            left -= r;
        }
    } else if (::lseek(fd_, offset, SEEK_SET) < 0) {
        return failed_ = errno, false;
    }
    base_ = offset;
    begin_ = end_ = 0;
    eof_ = false;
    return true;
}
