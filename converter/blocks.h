// The text of a file read in blocks of a fixed size, for the line readers
// of the formats: what is not taken yet moves to the front of the block and
// more is read behind it, so that memory stays one block whatever the input.
// A gzip file is read through zlib as the text it holds, member after
// member; bytes after the last member that are no gzip data are an error
// (EBADMSG). Offsets are then offsets of that text.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class block_reader {
public:
    explicit block_reader(int fd, std::size_t block_bytes = 1 << 20, bool gzip = false);
    ~block_reader();
    block_reader(const block_reader&) = delete;
    block_reader& operator=(const block_reader&) = delete;
    // The text not taken yet.
    const char* data() const { return buf_.data() + begin_; }
    std::size_t size() const { return end_ - begin_; }
    std::string_view text() const { return {data(), size()}; }
    void take(std::size_t n) { begin_ += n; }
    // Moves the text not taken to the front and reads behind it: false at
    // the end of the input or at a read error (failed()), true without
    // reading when the block is full of text not taken.
    bool fill();
    bool full() const { return begin_ == 0 && end_ == buf_.size(); }
    std::size_t capacity() const { return buf_.size(); }
    bool at_end() const { return eof_; }
    // The errno of a read error, which ended the input early (EBADMSG for
    // damaged gzip data); 0 when none. failure() says it in words.
    int failed() const { return failed_; }
    std::string failure() const;
    // The file offset of data(); seek goes back (or on) to one.
    std::int64_t offset() const { return base_ + static_cast<std::int64_t>(begin_); }
    bool seek(std::int64_t offset);
    // Adds the bytes of every read to *counter (progress of a caller; of a
    // gzip file, the compressed bytes).
    void count_bytes(std::atomic<std::int64_t>* counter) { counter_ = counter; }

private:
    long read_some(char* to, std::size_t n);
    int fd_;
    void* gz_ = nullptr;   // the inflated stream of a gzip file
    std::string gz_error_;
    std::vector<char> buf_;
    std::size_t begin_ = 0, end_ = 0;
    std::int64_t base_ = 0;   // the file offset of buf_[0]
    bool eof_ = false;
    int failed_ = 0;
    std::atomic<std::int64_t>* counter_ = nullptr;
};
