// One text file into one dataset.
//
// The file is streamed: each data line (a line after the first with at least
// three fields) gives the samples of Hx, Hy and Hz at the next index, and the
// three channels are written in index order, with the invalid marker for the
// indices no line reaches. With one thread the sample reader takes the file
// block by block; with more, line-aligned chunks are parsed in parallel, a
// bounded number in flight, and written in order, which gives the same
// samples. Memory stays bounded whatever the length of the file. The dataset
// is staged (install.cpp): a conversion that fails leaves nothing, and one
// that succeeds replaces an older dataset only when it is complete.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <limits>

#include "converter/corvane.h"
#include "dataset/wqf.h"
#include "datetime/dts.h"

namespace {

constexpr int value_block = 16384;                 // samples per channel written at a time
constexpr std::size_t chunk_bytes = 1 << 20;       // text parsed by one task
const char* const channel_names[3] = {"Hx", "Hy", "Hz"};
// An f4 channel of scale 1 and base 0 stores x as missing exactly when this fails.
constexpr double f4_largest = 1e38f;
bool stored_as_missing(double x) { return !(x <= f4_largest); }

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
    for (int c = 0; c < 3; ++c) {
        chan* ch = w.add(c + 1, code_f4, 0);
        ch->name = c < static_cast<int>(opt.names.size()) ? opt.names[c] : channel_names[c];
        ch->unit = opt.unit;
    }
}

// The records of one chunk of whole lines, encoded by the task that parsed
// it, and its counts.
struct parsed_chunk {
    std::vector<unsigned char> records[3];
    std::int64_t samples = 0, missing[3] = {};        // missing: records that hold the marker
    std::int64_t lines = 0, odd = 0, first_odd = 0;   // first_odd: its line number in the chunk
};

// The records among the first n of a channel that hold the marker.
std::int64_t markers_in(const unsigned char* records, std::int64_t n) {
    const std::uint32_t marker = marker_word(code_f4);
    std::int64_t count = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        std::uint32_t w;
        std::memcpy(&w, records + 4 * i, 4);   // the marker's bytes read back as they were packed
        count += w == marker;
    }
    return count;
}

// Writes n samples of the three channels: the values given as missing become
// the marker, and the missing ones are counted.
class sample_sink {
public:
    sample_sink(wqf& w, const convert_options& opt, convert_result& r) : w_(w), opt_(opt), r_(r) {
        r_.missing.assign(3, 0);
        for (int c = 0; c < 3; ++c) chans_[c] = w.chans[c].get();
    }
    // The first n records of each channel that parse_chunk encoded.
    bool write_records(const parsed_chunk& chunk, std::int64_t n) {
        for (int c = 0; c < 3; ++c) {
            const auto& records = chunk.records;
            r_.missing[c] += n == chunk.samples ? chunk.missing[c] : markers_in(records[c].data(), n);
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
            if (!opt_.missing.empty())
                for (int i = 0; i < n; ++i)
                    if (std::find(opt_.missing.begin(), opt_.missing.end(), v[i]) != opt_.missing.end())
                        v[i] = f4_marker;
            std::int64_t gone = 0;
            for (int i = 0; i < n; ++i) gone += stored_as_missing(v[i]);
            r_.missing[c] += gone;
            if (w_.write(c + 1, n, v) != st_ok) {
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

// Parses the lines of text and encodes their samples as the channels' records
// (values given as missing become the marker first).
parsed_chunk parse_chunk(const char* text, std::size_t size, bool header_first, const chan* const* chans,
                         const std::vector<double>* missing) {
    constexpr int block = 4096;
    parsed_chunk out;
    std::vector<double> values(3 * block);
    double* const x[3] = {values.data(), values.data() + block, values.data() + 2 * block};
    int got = 0;
    const auto encode = [&] {
        for (int c = 0; c < 3; ++c) {
            if (!missing->empty())
                for (int i = 0; i < got; ++i)
                    if (std::find(missing->begin(), missing->end(), x[c][i]) != missing->end()) x[c][i] = f4_marker;
            auto& r = out.records[c];
            const std::size_t at = r.size();
            r.resize(at + static_cast<std::size_t>(got) * chan::lSize[code_f4]);
            chans[c]->encode(got, x[c], r.data() + at);
            out.missing[c] += markers_in(r.data() + at, got);
        }
        out.samples += got;
        got = 0;
    };
    const char* p = text;
    const char* const e = p + size;
    while (p < e) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
        const char* end = nl ? nl : e;
        ++out.lines;
        const line_kind kind = take_line(p, end, x, got);
        if (!(header_first && out.lines == 1) && kind != line_none) {
            if (kind == line_odd && out.odd++ == 0) out.first_odd = out.lines;
            if (++got == block) encode();
        }
        p = nl ? nl + 1 : e;
    }
    encode();
    return out;
}

// Counts of the lines read so far, and the samples taken.
struct progress {
    std::int64_t next = 0;   // samples written
    std::int64_t lines = 0, odd = 0, first_odd = 0;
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
    done.lines = source.lines();
    if (source.odd_lines() > 0 && done.odd == 0) done.first_odd = source.first_odd_line();
    done.odd += source.odd_lines();
    // A file that cannot be read to its end is an unreadable file.
    return source.failed() ? conversion_end::input_unreadable : conversion_end::converted;
}

// The same in line-aligned chunks parsed by up to threads tasks at a time.
// Threads that run the parsing tasks of one conversion.
class task_pool {
public:
    explicit task_pool(int threads) {
        for (int t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
    }
    ~task_pool() {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }
    task_pool(const task_pool&) = delete;
    task_pool& operator=(const task_pool&) = delete;
    template <class F>
    std::future<parsed_chunk> run(F f) {
        auto task = std::make_shared<std::packaged_task<parsed_chunk()>>(std::move(f));
        std::future<parsed_chunk> result = task->get_future();
        {
            std::lock_guard<std::mutex> g(m_);
            jobs_.push_back([task] { (*task)(); });
        }
        cv_.notify_one();
        return result;
    }

private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> g(m_);
                cv_.wait(g, [this] { return stop_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }
    std::vector<std::thread> threads_;
    std::deque<std::function<void()>> jobs_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
};

// Text buffers of two chunks (the start of a line carried over and a chunk
// read behind it), used again once their chunk has landed, so that the
// reading thread neither clears nor faults in fresh memory.
struct text_buffer {
    std::unique_ptr<char[]> data{new char[2 * chunk_bytes]};
    std::size_t size = 0;
};

conversion_end stream_chunks(int fd, sample_sink& sink, std::int64_t count, int threads, progress& done,
                             std::string& why, std::atomic<std::int64_t>* counted) {
    task_pool pool(threads);
    struct in_flight {
        std::future<parsed_chunk> result;
        std::unique_ptr<text_buffer> text;
    };
    std::deque<in_flight> flight;
    std::vector<std::unique_ptr<text_buffer>> spare;
    bool failed = false;
    // Writes the oldest chunk's samples, in order.
    const auto land = [&] {
        parsed_chunk c = flight.front().result.get();
        spare.push_back(std::move(flight.front().text));
        flight.pop_front();
        if (c.odd > 0 && done.odd == 0) done.first_odd = done.lines + c.first_odd;
        done.odd += c.odd;
        done.lines += c.lines;
        const std::int64_t n = std::min<std::int64_t>(c.samples, count - done.next);
        if (!failed && n > 0 && !sink.write_records(c, n)) failed = true;
        if (n > 0) done.next += n;
    };
    const auto land_all = [&] {
        while (!flight.empty()) land();
    };
    const auto buffer = [&] {
        if (spare.empty()) return std::make_unique<text_buffer>();
        std::unique_ptr<text_buffer> b = std::move(spare.back());
        spare.pop_back();
        b->size = 0;
        return b;
    };
    // Parses the first n characters of text in a task.
    bool header = true;
    const auto submit = [&](std::unique_ptr<text_buffer> text, std::size_t n) {
        const char* p = text->data.get();
        const bool first = header;
        header = false;
        flight.push_back({pool.run([p, n, first, &sink] {
                              return parse_chunk(p, n, first, sink.channels(), sink.missing());
                          }),
                          std::move(text)});
    };
    // What is read and not yet given to a task: whole lines and a start of one.
    std::unique_ptr<text_buffer> text = buffer();
    for (;;) {
        if (failed) break;
        if (done.next >= count) break;   // the window is full: the rest of the file is surplus
        const std::size_t have = text->size;
        ssize_t r;
        do r = ::read(fd, text->data.get() + have, chunk_bytes);
        while (r < 0 && errno == EINTR);
        if (r < 0) {
            why = std::strerror(errno);
            land_all();
            return conversion_end::input_unreadable;
        }
        text->size = have + static_cast<std::size_t>(r);
        if (counted) *counted += r;
        if (r == 0) {   // the end: the last line needs no line feed
            if (text->size > 0) submit(std::move(text), have);
            break;
        }
        const char* const t = text->data.get();
        const char* last = static_cast<const char*>(memrchr(t, '\n', text->size));
        const std::size_t nl = last ? static_cast<std::size_t>(last - t) : std::string::npos;
        if (nl == std::string::npos || text->size - nl - 1 >= chunk_bytes) {
            if (text->size < chunk_bytes) continue;   // a long line: read on
            // A line longer than a chunk: the rest goes through the streaming
            // reader, after the chunks before it.
            land_all();
            const std::size_t whole = nl == std::string::npos ? 0 : nl + 1;
            std::string rest(t + whole, text->size - whole);
            if (whole > 0) {
                submit(std::move(text), whole);
                land_all();
            }
            sample_reader source(fd);
            source.count_bytes(counted);
            source.preload(rest.data(), rest.size(), !header, done.lines);
            const conversion_end end = stream_lines(source, sink, count, done);
            if (failed) return conversion_end::write_failed;
            if (end == conversion_end::input_unreadable) why = std::strerror(source.failed());
            return end;
        }
        std::unique_ptr<text_buffer> next = buffer();
        next->size = text->size - nl - 1;
        std::memcpy(next->data.get(), t + nl + 1, next->size);
        submit(std::move(text), nl + 1);
        text = std::move(next);
        while (static_cast<int>(flight.size()) >= 2 * threads) land();
    }
    land_all();
    return failed ? conversion_end::write_failed : conversion_end::converted;
}

// All the samples of the input, then the marker for the indices no line reaches.
conversion_end write_samples(wqf& w, int fd, std::int64_t count, const convert_options& opt, convert_result& r) {
    sample_sink sink(w, opt, r);
    progress done;
    conversion_end end;
    if (opt.threads > 1) {
        end = stream_chunks(fd, sink, count, opt.threads, done, r.why, opt.read_bytes);
    } else {
        sample_reader source(fd);
        source.count_bytes(opt.read_bytes);
        end = stream_lines(source, sink, count, done);
        if (end == conversion_end::input_unreadable) r.why = std::strerror(source.failed());
    }
    r.lines = done.lines;
    r.odd_lines = done.odd;
    r.first_odd_line = done.first_odd;
    if (end != conversion_end::converted) return end;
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

}  // namespace

conversion_end convert_file(const std::string& input_path, const std::string& out_dir, const std::string& name,
                            const reporter& say, const convert_options& opt, convert_result* result) {
    convert_result scratch;
    convert_result& r = result ? *result : scratch;
    const std::string base = dataset_path(out_dir, name);
    r.dataset = base;
    const fd_guard input(open_input(input_path));
    if (input.fd < 0) {
        r.why = errno ? std::strerror(errno) : "not a regular file";
        say(true, "\n  Error opening txt file \n");
        return conversion_end::input_unreadable;
    }
    say(false, "Done!\n---------------------\n");

    const window win = window_of(name);
    say(true, "Start time : " + win.start.getstr(2) + "\nEnd time: " + win.end.getstr(2) + "\n");
    if (win.start.micros >= win.end.micros) {
        say(true, "End time <= start time!\n");
        return conversion_end::window_inverted;
    }
    if (!win.start_ok) {
        say(true, "Error, not correct start date in name of txt file -> " + input_path + "\n");
        return conversion_end::start_refused;
    }
    if (win.samples > std::numeric_limits<std::int32_t>::max()) {
        say(true, "Error, too long time window in name of txt file -> " + input_path + "\n");
        return conversion_end::window_too_long;
    }
    DT::time sampling;
    sampling.micros = DT::us_per_second;
    say(false, "Sampling: " + sampling.get() + "\n");
    say(false, "Number of samples: " + std::to_string(win.samples) + "\n");
    r.start = win.start;
    r.sampling = sampling;
    r.samples = win.samples;

    // Written aside and moved into place when complete: an older dataset
    // stays as it is until then, and a failure leaves nothing.
    staged_dataset staged;
    wqf w;
    if (!staged.begin(base) || !w.create(staged.path())) {
        r.why = std::strerror(errno);
        say(true, "Blad utworzenia zbioru wqf : " + base + "\n");
        return conversion_end::create_failed;
    }
    say(false, "Output WQF: " + base + "\n");
    describe(w, win, sampling, input_path, opt);
    for (const auto& c : w.chans) r.channels.push_back(c->name);

    const conversion_end end = write_samples(w, input.fd, win.samples, opt, r);
    if (end == conversion_end::converted) {
        errno = 0;
        if (w.close(0) && staged.commit()) {
            say(false, "Done!\n");
            return end;
        }
        r.why = errno ? std::strerror(errno) : status_text(w.status);
    }
    w.clear_chans();   // no header for a dataset that is not complete
    say(true, end == conversion_end::input_unreadable ? "\n  Error opening txt file \n" : "Data writing error\n");
    return end == conversion_end::converted ? conversion_end::write_failed : end;
}
