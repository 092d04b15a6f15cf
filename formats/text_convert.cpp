// One text file into one dataset.
//
// The file is streamed: each data line (a line after the first with at least
// three fields) gives the samples of Hx, Hy and Hz at the next index, and the
// three channels are written in index order, with the invalid marker for the
// indices no line reaches. With one thread the sample reader takes the file
// block by block; with more, line-aligned chunks are parsed in parallel, a
// bounded number in flight, and written in order, which gives the same
// samples. Memory stays bounded whatever the length of the file. The dataset
// is staged (write_dataset, converter/pipeline.h): a conversion that fails leaves nothing, and one
// that succeeds replaces an older dataset only when it is complete.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "converter/pool.h"
#include "converter/text.h"
#include "dataset/wqf.h"
#include "datetime/dts.h"
#include "formats/text.h"

namespace {

constexpr int value_block = 16384;             // samples per channel written at a time
constexpr std::size_t chunk_bytes = 1 << 20;   // text parsed by one task
const char* const channel_names[3] = {"Hx", "Hy", "Hz"};

// The header fields and the three channels of a new dataset.
void describe(wqf& w, const window& win, const DT::time& sampling, const std::string& input_path,
              const convert_options& opt) {
    w.length = static_cast<int>(win.samples);
    w.date = win.start;
    w.sampling = sampling;
    w.site = opt.site;
    w.latitude = opt.latitude;
    w.longitude = opt.longitude;
    w.height = opt.height;
    w.comment = "Raw data file -> " + input_path;
    // Values given as missing change the samples: the header says so.
    if (!opt.missing.empty()) {
        w.comment += "\nValues stored as missing:";
        for (double m : opt.missing) w.comment.append(1, ' ').append(number_text(m));
    }
    for (int c = 0; c < 3; ++c) {
        chan* ch = w.add(c + 1, code_f4, 0);
        ch->name = c < static_cast<int>(opt.names.size()) ? opt.names[c] : channel_names[c];
        ch->unit = opt.unit;
    }
}

// Lines of one sort in a chunk: their count, the first's number in the
// chunk and the sample (in the chunk) each gave, so that the lines up to the
// window's last sample can be told.
struct chunk_lines {
    line_count lines;
    std::vector<std::int64_t> samples;
    void add(std::int64_t line, std::int64_t sample) {
        lines.add(line);
        samples.push_back(sample);
    }
    void clear() {
        lines = {};
        samples.clear();
    }
    // Adds those that gave one of the chunk's first n samples to total; the
    // chunk's lines follow line lines_before of the file.
    void count_into(line_count& total, std::int64_t n, std::int64_t lines_before) const {
        const std::int64_t used = std::lower_bound(samples.begin(), samples.end(), n) - samples.begin();
        if (used > 0 && total.count == 0) total.first = lines_before + lines.first;
        total.count += used;
    }
};

// The records of one chunk of whole lines, encoded by the task that parsed
// it, and its counts.
struct parsed_chunk {
    std::vector<unsigned char> records[3];       // kept from use to use: no fresh memory
    int error = 0;                               // errno of a failed read
    bool at_end = false;                         // the read met the end of the file
    std::int64_t tail = -1;                      // the file offset of a line too long to finish, or -1
    std::int64_t samples = 0, missing[3] = {};   // missing: records that hold the marker
    std::int64_t lines = 0;
    chunk_lines odd, beyond;   // odd lines, lines with a value beyond f4
};

// The values equal to one given as missing (--missing) become the marker.
void mark_missing(double* v, int n, const std::vector<double>& missing) {
    if (missing.empty()) return;
    for (int i = 0; i < n; ++i)
        if (std::find(missing.begin(), missing.end(), v[i]) != missing.end()) v[i] = f4_marker;
}

// Writes n samples of the three channels: the values given as missing become
// the marker, and the missing ones are counted.
class sample_sink {
public:
    sample_sink(wqf& w, const convert_options& opt, convert_result& r) : w_(w), opt_(opt), r_(r) {
        r_.missing.assign(3, 0);
        for (int c = 0; c < 3; ++c) chans_[c] = w.chans[c].get();
    }
    // The first n records of each channel that a chunk task encoded.
    bool write_records(const parsed_chunk& chunk, std::int64_t n) {
        for (int c = 0; c < 3; ++c) {
            const auto& records = chunk.records;
            r_.missing[c] += n == chunk.samples ? chunk.missing[c] : count_markers(code_f4, records[c].data(), n);
            if (w_.write_records(c + 1, static_cast<int>(n), records[c].data()) != st_ok) {
                r_.why = std::strerror(errno);
                return false;
            }
        }
        return true;
    }
    const chan* const* channels() const { return chans_; }
    const std::vector<double>* missing() const { return &opt_.missing; }
    bool write(double* const x[3], int n) {
        if (n <= 0) return true;
        for (int c = 0; c < 3; ++c) {
            double* v = x[c];
            mark_missing(v, n, opt_.missing);
            if (w_.write(c + 1, n, v, r_.missing[c]) != st_ok) {
                r_.why = std::strerror(errno);
                return false;
            }
        }
        return true;
    }

private:
    wqf& w_;
    const convert_options& opt_;
    convert_result& r_;
    const chan* chans_[3];
};

// Parses the lines that start in [p, own_end) (the last may run on to e, or
// end at e when at_end) and encodes their samples as the channels' records
// (values given as missing become the marker first) into out. Returns where
// a line starts that does not end before e, or null.
const char* parse_lines(const char* p, const char* own_end, const char* e, bool at_end, bool header_first,
                        const chan* const* chans, const std::vector<double>& missing, parsed_chunk& out) {
    constexpr int block = 4096;
    double values[3][block];
    double* const x[3] = {values[0], values[1], values[2]};
    int got = 0;
    const auto encode = [&] {
        for (int c = 0; c < 3; ++c) {
            mark_missing(x[c], got, missing);
            auto& r = out.records[c];
            const std::size_t at = r.size();
            r.resize(at + static_cast<std::size_t>(got) * chan::lSize[code_f4]);
            chans[c]->encode(got, x[c], r.data() + at, &out.missing[c]);
        }
        out.samples += got;
        got = 0;
    };
    const char* unfinished = nullptr;
    while (p < own_end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
        if (!nl && !at_end) {
            unfinished = p;
            break;
        }
        const char* end = nl ? nl : e;   // the last line needs no line feed
        ++out.lines;
        const line_kind kind = take_line(p, end, e, x, got);
        if (!(header_first && out.lines == 1) && kind != line_none) {
            if (kind == line_odd) out.odd.add(out.lines, out.samples + got);
            if (beyond_f4(x[0][got]) || beyond_f4(x[1][got]) || beyond_f4(x[2][got]))
                out.beyond.add(out.lines, out.samples + got);
            if (++got == block) encode();
        }
        p = nl ? nl + 1 : e;
    }
    encode();
    return unfinished;
}

// Counts of the lines read so far, and the samples taken.
struct progress {
    std::int64_t next = 0;   // samples written
    std::int64_t lines = 0;
    line_count odd, beyond;
};

// The reader's lines and samples, block by block, up to count samples.
conversion_end stream_lines(sample_reader& source, sample_sink& sink, std::int64_t count, progress& done) {
    std::vector<double> block[3];
    for (auto& b : block) b.resize(value_block);
    double* const x[3] = {block[0].data(), block[1].data(), block[2].data()};
    while (done.next < count) {
        const int n = source.next(x, static_cast<int>(std::min<std::int64_t>(value_block, count - done.next)));
        if (n == 0) break;
        if (!sink.write(x, n)) return conversion_end::write_failed;
        done.next += n;
    }
    // The reader may follow chunks: its line numbers are the file's.
    const auto add = [](line_count& total, const line_count& more) {
        if (more.count > 0 && total.count == 0) total.first = more.first;
        total.count += more.count;
    };
    done.lines = source.lines();
    add(done.odd, source.odd_lines());
    add(done.beyond, source.beyond_lines());
    // A file that cannot be read to its end is an unreadable file.
    return source.failed() ? conversion_end::input_unreadable : conversion_end::converted;
}

// Beyond its chunk a task reads this much to finish its last line; a longer
// line is left to the streaming reader.
constexpr std::size_t lookahead = 1 << 16;

// What a task needs, kept from chunk to chunk: no fresh memory per chunk.
struct chunk_slot {
    // The byte before the chunk, the chunk and the lookahead.
    std::unique_ptr<char[]> text{new char[1 + chunk_bytes + lookahead]};
    parsed_chunk parsed;
};

// Reads chunk k of the file and the byte before it with pread, and parses
// the lines that start in it: a line belongs to the chunk of its first byte.
void read_chunk(int fd, std::int64_t k, chunk_slot& slot, const chan* const* chans, const std::vector<double>& missing,
                std::atomic<std::int64_t>* counted) {
    parsed_chunk& out = slot.parsed;
    for (auto& r : out.records) r.clear();
    out.odd.clear();
    out.beyond.clear();
    out.samples = out.lines = 0;
    for (auto& m : out.missing) m = 0;
    out.error = 0;
    out.at_end = false;
    out.tail = -1;
    const std::int64_t begin = k * static_cast<std::int64_t>(chunk_bytes);
    const std::int64_t from = k == 0 ? 0 : begin - 1;
    const std::size_t want = static_cast<std::size_t>(begin + chunk_bytes + lookahead - from);
    char* const t = slot.text.get();
    std::size_t n = 0;
    while (n < want) {
        const ssize_t r = ::pread(fd, t + n, want - n, from + static_cast<std::int64_t>(n));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            out.error = errno;
            return;
        }
        if (r == 0) {
            out.at_end = true;
            break;
        }
        n += static_cast<std::size_t>(r);
    }
    const std::size_t own = std::min<std::size_t>(n, static_cast<std::size_t>(begin + chunk_bytes - from));
    if (counted) *counted += static_cast<std::int64_t>(own) - (from < begin && own > 0 ? 1 : 0);
    const char* p = t;
    if (k > 0) {   // the first line of the chunk follows the first line feed from the byte before it
        const char* nl = static_cast<const char*>(std::memchr(t, '\n', own));
        if (!nl) return;
        p = nl + 1;
    }
    const char* unfinished = parse_lines(p, t + own, t + n, out.at_end, k == 0, chans, missing, out);
    if (unfinished) out.tail = from + (unfinished - t);
}

// stream_lines in line-aligned chunks parsed by up to threads tasks at a
// time, in the pool.
conversion_end stream_chunks(int fd, sample_sink& sink, std::int64_t count, int threads, task_pool& pool, progress& done,
                             std::string& why, std::atomic<std::int64_t>* counted) {
    // The tasks read out of order, which the kernel's read-ahead takes for
    // random reading and spends time on; each chunk is asked for instead
    // when its task is queued.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    const std::size_t slots = 2 * static_cast<std::size_t>(threads);
    std::vector<chunk_slot> slot(slots);
    std::deque<std::future<void>> flight;   // chunk next_chunk - flight.size() is the oldest
    std::int64_t next_chunk = 0;
    bool failed = false, stop = false;
    std::int64_t tail = -1;
    const auto drop_all = [&] {
        for (auto& f : flight) pool.wait(f);
        flight.clear();
    };
    for (;;) {
        while (!stop && flight.size() < slots) {
            const std::int64_t k = next_chunk++;
            chunk_slot* s = &slot[static_cast<std::size_t>(k) % slots];
            ::posix_fadvise(fd, k * static_cast<std::int64_t>(chunk_bytes), chunk_bytes + lookahead, POSIX_FADV_WILLNEED);
            flight.push_back(pool.run(
                [fd, k, s, &sink, counted] { read_chunk(fd, k, *s, sink.channels(), *sink.missing(), counted); }, true));
        }
        if (flight.empty()) break;
        // Writes the oldest chunk's samples, in order.
        pool.wait(flight.front());
        flight.pop_front();
        const parsed_chunk& c = slot[static_cast<std::size_t>(next_chunk - 1 - flight.size()) % slots].parsed;
        if (c.error) {
            why = std::strerror(c.error);
            drop_all();
            return conversion_end::input_unreadable;
        }
        const std::int64_t n = std::min<std::int64_t>(c.samples, count - done.next);
        // Only the lines up to the window's last sample count, as when the
        // file is read in one stream.
        c.odd.count_into(done.odd, n, done.lines);
        c.beyond.count_into(done.beyond, n, done.lines);
        done.lines += c.lines;
        if (n > 0 && !sink.write_records(c, n)) failed = true;
        if (n > 0) done.next += n;
        // Past the end of the file, a line too long for a task, the window
        // full or a failed write: the chunks after this one are not used.
        if (failed || c.at_end || c.tail >= 0 || done.next >= count) {
            tail = failed || done.next >= count ? -1 : c.tail;
            stop = true;
            drop_all();
        }
    }
    if (failed) return conversion_end::write_failed;
    if (tail < 0) return conversion_end::converted;
    // The rest of the file from the start of the long line, streamed.
    if (::lseek(fd, tail, SEEK_SET) < 0) {
        why = std::strerror(errno);
        return conversion_end::input_unreadable;
    }
    sample_reader source(fd);
    source.count_bytes(counted);
    source.resume(tail > 0, done.lines);
    const conversion_end end = stream_lines(source, sink, count, done);
    if (end == conversion_end::input_unreadable) why = std::strerror(source.failed());
    return end;
}

// All the samples of the input, then the marker for the indices no line reaches.
conversion_end write_samples(wqf& w, const input_file& input, std::int64_t count, const convert_options& opt,
                             convert_result& r) {
    const int fd = input.fd;
    sample_sink sink(w, opt, r);
    progress done;
    conversion_end end;
    // Chunks are read at their offsets: gzip data is read as one stream.
    if (opt.threads > 1 && !input.gzip) {
        // The writing thread is one of the threads: one fewer for the tasks,
        // in the caller's pool or one of their own.
        std::unique_ptr<task_pool> own;
        if (!opt.pool) own = std::make_unique<task_pool>(opt.threads > 2 ? opt.threads - 1 : opt.threads);
        task_pool& pool = opt.pool ? *opt.pool : *own;
        end = stream_chunks(fd, sink, count, opt.threads, pool, done, r.why, opt.read_bytes);
    } else {
        sample_reader source(fd, 1 << 20, input.gzip);
        source.count_bytes(opt.read_bytes);
        end = stream_lines(source, sink, count, done);
        if (end == conversion_end::input_unreadable) r.why = source.failure();
    }
    r.lines = done.lines;
    r.odd_lines = done.odd;
    r.beyond_lines = done.beyond;
    if (end != conversion_end::converted) return end;
    r.data_lines = done.next;
    std::vector<double> block[3];
    for (auto& b : block) b.assign(value_block, static_cast<double>(f4_marker));
    double* const x[3] = {block[0].data(), block[1].data(), block[2].data()};
    while (done.next < count) {
        const int n = static_cast<int>(std::min<std::int64_t>(value_block, count - done.next));
        if (!sink.write(x, n)) return conversion_end::write_failed;
        done.next += n;
    }
    return conversion_end::converted;
}

}   // namespace

std::string expected_header(const std::string& input_path, const std::string& name, const std::string& dataset,
                            const convert_options& opt) {
    const window win = window_of(name);
    if (!win.start_ok || win.start.micros >= win.end.micros || win.samples > std::numeric_limits<std::int32_t>::max())
        return {};
    // Described in memory only: the channels go before the object, so that
    // it writes no header.
    wqf w;
    w.init();
    w.file = dataset;
    w.mode = mode_create;
    w.status = st_ok;
    DT::time sampling;
    sampling.micros = DT::us_per_second;
    describe(w, win, sampling, input_path, opt);
    for (auto& c : w.chans) c->length = static_cast<int>(win.samples);
    const std::string text = w.text(0);
    w.clear_chans();
    return text;
}

conversion_end import_text(input_file& input, const std::string& dataset, const convert_options& opt, convert_result& r,
                           const reporter& say) {
    const auto tell = [&say](bool error, const std::string& text) {
        if (say) say(error, text);
    };
    r.dataset = dataset;
    if (!input.opened() || !input.rewind()) {
        r.why = input.opened() ? std::strerror(errno) : input.error ? std::strerror(input.error) : "not a regular file";
        tell(true, "\n  Error opening txt file \n");
        return conversion_end::input_unreadable;
    }
    tell(false, "Done!\n---------------------\n");

    const window win = window_of(input.name);
    tell(true, "Start time : " + win.start.getstr(2) + "\nEnd time: " + win.end.getstr(2) + "\n");
    if (win.start.micros >= win.end.micros) {
        tell(true, "End time <= start time!\n");
        return conversion_end::window_inverted;
    }
    if (!win.start_ok) {
        tell(true, "Error, not correct start date in name of txt file -> " + input.path + "\n");
        return conversion_end::start_refused;
    }
    if (win.samples > std::numeric_limits<std::int32_t>::max()) {
        tell(true, "Error, too long time window in name of txt file -> " + input.path + "\n");
        return conversion_end::window_too_long;
    }
    DT::time sampling;
    sampling.micros = DT::us_per_second;
    tell(false, "Sampling: " + sampling.get() + "\n");
    tell(false, "Number of samples: " + std::to_string(win.samples) + "\n");
    r.start = win.start;
    r.sampling = sampling;
    r.samples = win.samples;

    const conversion_end end = write_dataset(
        dataset, opt, r,
        [&](wqf& w) {
            describe(w, win, sampling, input.path, opt);
            for (const auto& c : w.chans) r.channels.push_back(c->name);
            return write_samples(w, input, win.samples, opt, r);
        },
        [&] { tell(false, "Output WQF: " + dataset + "\n"); });
    if (end == conversion_end::converted && r.data_lines * 100 < win.samples)
        r.warnings.push_back(input.path + ": the window of " + std::to_string(win.samples) +
                             " samples that its name gives holds " + std::to_string(r.data_lines) +
                             " data lines (under 1 %): the rest is stored as missing");
    if (end == conversion_end::converted) tell(false, "Done!\n");
    else if (end == conversion_end::create_failed) tell(true, "Blad utworzenia zbioru wqf : " + dataset + "\n");
    else tell(true, end == conversion_end::input_unreadable ? "\n  Error opening txt file \n" : "Data writing error\n");
    return end;
}

conversion_end import_text(input_file& input, const std::string& dataset, const convert_options& opt, convert_result& r) {
    return import_text(input, dataset, opt, r, {});
}

conversion_end convert_file(const std::string& input_path, const std::string& out_dir, const std::string& name,
                            const reporter& say, const convert_options& opt, convert_result* result) {
    convert_result scratch;
    input_file input = open_input_file(input_path, name);
    return import_text(input, dataset_path(out_dir, name), opt, result ? *result : scratch, say);
}
