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
#include <future>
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

// Writes n samples of the three channels: the values given as missing become
// the marker, and the missing ones are counted.
class sample_sink {
public:
    sample_sink(wqf& w, const convert_options& opt, convert_result& r) : w_(w), opt_(opt), r_(r) {
        r_.missing.assign(3, 0);
    }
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
};

// The samples of one chunk of whole lines, and its line counts.
struct parsed_chunk {
    std::vector<double> x[3];
    std::int64_t lines = 0, odd = 0, first_odd = 0;   // first_odd: its line number in the chunk
};

parsed_chunk parse_chunk(const std::string& text, bool header_first) {
    parsed_chunk out;
    for (auto& v : out.x) v.resize(text.size() / 6 + 1);   // a data line takes six characters at least
    double* const x[3] = {out.x[0].data(), out.x[1].data(), out.x[2].data()};
    int got = 0;
    const char* p = text.data();
    const char* const e = p + text.size();
    while (p < e) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
        const char* end = nl ? nl : e;
        ++out.lines;
        const line_kind kind = take_line(p, end, x, got);
        if (!(header_first && out.lines == 1) && kind != line_none) {
            if (kind == line_odd && out.odd++ == 0) out.first_odd = out.lines;
            ++got;
        }
        p = nl ? nl + 1 : e;
    }
    for (auto& v : out.x) v.resize(got);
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
conversion_end stream_chunks(int fd, sample_sink& sink, std::int64_t count, int threads, progress& done,
                             std::string& why, std::atomic<std::int64_t>* counted) {
    std::deque<std::future<parsed_chunk>> flight;
    bool failed = false;
    // Writes the oldest chunk's samples, in order.
    const auto land = [&] {
        parsed_chunk c = flight.front().get();
        flight.pop_front();
        if (c.odd > 0 && done.odd == 0) done.first_odd = done.lines + c.first_odd;
        done.odd += c.odd;
        done.lines += c.lines;
        const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(c.x[0].size()), count - done.next);
        double* const x[3] = {c.x[0].data(), c.x[1].data(), c.x[2].data()};
        if (!failed && n > 0 && !sink.write(x, static_cast<int>(n))) failed = true;
        if (n > 0) done.next += n;
    };
    const auto land_all = [&] {
        while (!flight.empty()) land();
    };
    std::string text;   // what is read and not yet given to a task: whole lines and a start of one
    bool header = true;
    for (;;) {
        if (failed) break;
        if (done.next >= count) break;   // the window is full: the rest of the file is surplus
        const std::size_t have = text.size();
        text.resize(have + chunk_bytes);
        ssize_t r;
        do r = ::read(fd, text.data() + have, chunk_bytes);
        while (r < 0 && errno == EINTR);
        if (r < 0) {
            why = std::strerror(errno);
            land_all();
            return conversion_end::input_unreadable;
        }
        text.resize(have + static_cast<std::size_t>(r));
        if (counted) *counted += r;
        if (r == 0) {   // the end: the last line needs no line feed
            if (!text.empty()) flight.push_back(std::async(std::launch::async, parse_chunk, std::move(text), header));
            break;
        }
        const std::size_t nl = text.rfind('\n');
        if (nl == std::string::npos || text.size() - nl - 1 >= chunk_bytes) {
            if (text.size() < chunk_bytes) continue;   // a long line: read on
            // A line longer than a chunk: the rest goes through the streaming
            // reader, after the chunks before it.
            land_all();
            const std::size_t whole = nl == std::string::npos ? 0 : nl + 1;
            if (whole > 0) {
                flight.push_back(std::async(std::launch::async, parse_chunk, text.substr(0, whole), header));
                header = false;
                land_all();
            }
            sample_reader source(fd);
            source.count_bytes(counted);
            source.preload(text.data() + whole, text.size() - whole, !header, done.lines);
            const conversion_end end = stream_lines(source, sink, count, done);
            if (failed) return conversion_end::write_failed;
            if (end == conversion_end::input_unreadable) why = std::strerror(source.failed());
            return end;
        }
        std::string rest = text.substr(nl + 1);
        text.resize(nl + 1);
        flight.push_back(std::async(std::launch::async, parse_chunk, std::move(text), header));
        header = false;
        text = std::move(rest);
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
