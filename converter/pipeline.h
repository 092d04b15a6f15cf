// One conversion pipeline: an input opened once, and the one ending every
// import shares (the dataset staged, created, described and written by the
// format, then closed and moved into place, or dropped).
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "datetime/dts.h"

class wqf;
class task_pool;

// An input file, opened once: its descriptor, what fstat told of it and its
// first bytes, for telling formats apart. Only a regular file (or a link to
// one) is opened: a FIFO would block, a device never end. A file whose name
// ends in ".gz" is gzip data: its head is the head of what it holds, its
// name the name without ".gz", and its readers read it through zlib.
struct input_file {
    std::string path, name;   // the path as given, and the file's name (without ".gz")
    bool gzip = false;
    int fd = -1;
    int error = 0;       // the errno when it could not be opened; 0 with fd -1: not a regular file
    struct stat st {};   // of the descriptor (or of the path, when it is no regular file)
    std::string head;    // up to head_bytes first bytes

    static constexpr std::size_t head_bytes = 4096;
    input_file() = default;
    input_file(const input_file&) = delete;
    input_file& operator=(const input_file&) = delete;
    input_file(input_file&& other) noexcept;
    input_file& operator=(input_file&& other) noexcept;
    ~input_file();
    bool opened() const { return fd >= 0; }
    // Back to the first byte, for a reader after another; false with errno.
    bool rewind() const;
    // Closes the descriptor, keeping what was learnt of the file, when a run
    // holds more inputs than it may keep open; reopen() opens it again and
    // checks that the path still names the same file (false, with error set,
    // when it does not or cannot be opened).
    void park();
    bool reopen();
    bool parked() const { return parked_; }

private:
    bool parked_ = false;
};
input_file open_input_file(const std::string& path, const std::string& name);

// Opens a text input for reading: a descriptor, or -1 when it cannot be
// opened (errno) or is not a regular file (a FIFO, a device, a directory;
// errno 0).
int open_input(const std::string& path);

// A file descriptor (or -1), closed when it goes.
struct fd_guard {
    int fd;
    explicit fd_guard(int descriptor) : fd(descriptor) {}
    ~fd_guard();
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
};

// How a conversion ended. Only converted leaves a header; after any other
// end the dataset's header file is empty or missing.
enum class conversion_end {
    converted,
    input_unreadable,   // cannot be opened, not a regular file, or a read error
    window_inverted,    // the end day is not after the start day
    start_refused,      // the start digits form no date
    window_too_long,    // more samples than an int holds
    create_failed,      // the dataset cannot be created
    write_failed,       // a sample or header write failed
    malformed,          // the input breaks its format (why names the line)
};

// What a caller may ask of a conversion beyond corvane's fixed dataset.
struct convert_options {
    std::string site, latitude, longitude, height;     // header fields (the text format has none)
    std::vector<std::string> names;                    // channel names instead of Hx, Hy, Hz
    std::string unit;                                  // every channel's unit
    std::vector<double> missing;                       // sample values stored as the invalid marker
    int threads = 1;                                   // threads that parse one file's lines
    task_pool* pool = nullptr;                         // where they run (the caller's), or null for a pool of their own
    bool sync = false;                                 // the dataset made durable before it replaces another
    bool allow_gaps = false;                           // gaps of any length (else a reader bounds them by its lines)
    std::atomic<std::int64_t>* read_bytes = nullptr;   // when set, input bytes read are added to it
};

// Data lines of one sort, counted as they are read: how many, and the
// number of the first (from 1; 0 for none).
struct line_count {
    std::int64_t count = 0, first = 0;
    void add(std::int64_t line) {
        if (count++ == 0) first = line;
    }
};

// What a conversion did.
struct convert_result {
    std::string dataset;   // the final dataset path
    DT::date start;        // time of the first sample
    DT::time sampling;
    std::int64_t samples = 0;            // per channel
    std::vector<std::string> channels;   // names
    std::vector<std::int64_t> missing;   // invalid samples per channel
    std::int64_t lines = 0;              // input lines read
    std::int64_t data_lines = 0;         // lines that gave samples
    line_count odd_lines;                // data lines whose first three fields are not all numbers
    line_count beyond_lines;             // data lines with a value that f4 cannot hold
    std::string why;                     // the cause of a failure, when one is known
    std::vector<std::string> warnings;   // what the caller should be told of a conversion that went through
};

// What went wrong when an import of input_path into dataset ended so, in
// words, naming the file: "FILE: cannot be read: ...", "DATASET: the dataset
// cannot be written: ...", the format's own why for a malformed input.
std::string import_failure(const std::string& input_path, const std::string& dataset, conversion_end end,
                           const convert_result& result);

// The one signature of every format's import: the opened input into the
// dataset at dataset (its final path, which the caller decides).
using import_fn = conversion_end (*)(input_file& input, const std::string& dataset, const convert_options& options,
                                     convert_result& result);

// The ending every import shares: the dataset at path is staged (a private
// folder beside it), created, and given to fill, which describes it and
// writes its samples; then closed and moved into place. Any other end than
// converted drops it: nothing is left under its name, and an older dataset
// stays as it was. created is told once the dataset exists.
conversion_end write_dataset(const std::string& path, const convert_options& options, convert_result& result,
                             const std::function<conversion_end(wqf&)>& fill, const std::function<void()>& created = {});
