// wqftool convert: the conversions run on one pool of threads, a progress
// line on a terminal, and each input's lines printed in input order.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "converter/pool.h"
#include "tool/convert.h"

namespace tool::convert {

namespace {

// "2024-03-01T00:00:00Z to 2024-03-01T23:59:59Z, 1s sampling, 86400 samples
// of Hx Hy Hz, missing: none" (or "missing: Hx 3, Hz 1").
std::string describe(const convert_result& r) {
    // Fractions of a second are shown in both times as soon as the start or the sampling period
    // has one: a start on a whole second with 0.1 s sampling still gets 6 digits.
    const bool whole = r.start.micros % DT::us_per_second == 0 && r.sampling.micros % DT::us_per_second == 0;
    const int digits = whole ? 0 : 6;
    DT::date last;
    // The time of the last sample, not the end of its period: 86400 samples at 1 s from 00:00:00
    // end at 23:59:59. With no samples it equals the start.
    last.micros = r.start.micros + (r.samples > 0 ? r.samples - 1 : 0) * r.sampling.micros;
    std::string s = r.start.iso(digits) + " to " + last.iso(digits) + ", " + r.sampling.get() + " sampling, " +
                    std::to_string(r.samples) + " samples of";
    for (const auto& c : r.channels) s.append(" ").append(c);
    std::string missing;
    for (std::size_t c = 0; c < r.missing.size() && c < r.channels.size(); ++c)
        if (r.missing[c] > 0) {
            if (!missing.empty()) missing += ", ";
            missing.append(r.channels[c]).append(" ").append(std::to_string(r.missing[c]));
        }
    return s + ", missing: " + (missing.empty() ? std::string("none") : missing);
}

}   // namespace

// j.dataset must be set before this is called, as the message is built from it.
std::string failure_text(const job& j, conversion_end end) { return import_failure(j.path(), j.dataset, end, j.result); }

namespace {

// The warnings of a conversion that went through.
std::string warnings(const job& j) {
    std::string err;
    const line_count& odd = j.result.odd_lines;
    if (odd.count > 0)
        err += "wqftool: warning: " + j.path() + ": " + std::to_string(odd.count) +
               (odd.count == 1 ? " data line whose" : " data lines whose") +
               " first three fields are not all numbers, the first at line " + std::to_string(odd.first) +
               " (read as corvane reads it: a field that is no number as 0)\n";
    const line_count& beyond = j.result.beyond_lines;
    if (beyond.count > 0)
        err += "wqftool: warning: " + j.path() + ": " + std::to_string(beyond.count) +
               (beyond.count == 1 ? " data line holds" : " data lines hold") +
               " a value that a four-byte float cannot store (above 1e38, or below -3.4e38), the first at line " +
               std::to_string(beyond.first) + " (stored as corvane stores it: as missing, or as -3.4e38 or -inf)\n";
    for (const auto& w : j.result.warnings) err += "wqftool: warning: " + w + "\n";
    return err;
}

void convert_one(job& j, convert_options opt) {
    // Stays at input_unreadable when the input cannot be opened again, so that case takes the same
    // failure path as a failed import.
    conversion_end end = conversion_end::input_unreadable;
    if (!j.input.reopen()) j.result.why = std::strerror(j.input.error);
    else end = j.form->import(j.input, j.dataset, opt, j.result);
    j.input.park();   // its descriptor goes as soon as it is done with
    j.ok = end == conversion_end::converted;
    if (!j.ok) {
        j.err = "wqftool: " + failure_text(j, end) + "\n";
        return;
    }
    j.err = warnings(j);
    j.out = j.path() + " -> " + j.dataset + ": " + describe(j.result) + "\n";
}

// The line kept up to date on a terminal's standard error while the run works.
class progress_line {
public:
    progress_line(const std::vector<job>& jobs, const std::vector<std::size_t>& todo,
                  const std::vector<std::atomic<std::int64_t>>& read)
        : read_(read), on_(::isatty(2) == 1), start_(std::chrono::steady_clock::now()) {
        for (std::size_t k : todo) size_.push_back(jobs[k].size()), total_ += size_.back();
        if (on_) thread_ = std::thread([this] { loop(); });
    }
    ~progress_line() { stop(); }
    // May be called twice: run() calls it before the final lines and the destructor calls it
    // again, when there is no thread left to join. The flag is set under the mutex so that loop()
    // cannot miss the wake-up between testing it and going to sleep.
    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> g(m_);
            stopping_ = true;
        }
        cv_.notify_all();
        thread_.join();
        clear();
    }
    // Taken while printing, so that printed lines and the progress line do not mix.
    std::mutex& lock() { return m_; }
    // Clears the progress line (with lock() held).
    void clear() {
        if (on_ && shown_) {
            std::cerr << "\r\033[K" << std::flush;
            shown_ = false;
        }
    }
    // Called without the lock, hence the atomic counter.
    void file_done() { ++done_; }

private:
    void loop() {
        std::unique_lock<std::mutex> g(m_);
        // A timeout returns false and draws the line; stopping_ returns true and ends the loop.
        // The mutex is free during the wait, so finished jobs can print, and held while drawing. A
        // run shorter than 250 ms shows no line.
        while (!cv_.wait_for(g, std::chrono::milliseconds(250), [this] { return stopping_; })) {
            std::int64_t bytes = 0;
            // Capped at the size known at the start, so the bytes left cannot fall below zero.
            for (std::size_t i = 0; i < size_.size(); ++i) bytes += std::min<std::int64_t>(read_[i], size_[i]);
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
            const double rate = secs > 0 ? bytes / secs : 0;
            // With 300 of 900 MB read in 10 s the rate is 30 MB/s and 20 s are left. Before
            // anything is read there is no rate to divide by, so "?" is shown.
            const std::string left =
                rate > 0 ? std::to_string(static_cast<long long>(std::ceil((total_ - bytes) / rate))) + " s" : "?";
            char buf[160];
            std::snprintf(buf, sizeof buf, "\r\033[K%d of %zu files, %.1f MB/s, %s left", done_.load(), size_.size(),
                          rate / 1e6, left.c_str());
            std::cerr << buf << std::flush;
            shown_ = true;
        }
    }
    // Only a reference: the counters must outlive this object and its thread, so run() declares
    // them first.
    const std::vector<std::atomic<std::int64_t>>& read_;   // per input of todo
    std::vector<std::int64_t> size_;
    bool on_, shown_ = false, stopping_ = false;
    std::chrono::steady_clock::time_point start_;
    std::int64_t total_ = 0;
    std::atomic<int> done_{0};
    std::mutex m_;
    std::condition_variable cv_;
    std::thread thread_;
};

// Quiet drops the result line but not warnings and errors. Standard output is flushed first, so
// that on a shared terminal an input's result comes before its warnings.
void print(const job& j, const settings& s) {
    if (!s.quiet) std::cout << j.out;
    std::cout.flush();
    std::cerr << j.err;
}

}   // namespace

void run(std::vector<job>& jobs, const std::vector<std::size_t>& todo, const settings& s, std::atomic<bool>& stop,
         tally& t) {
    // Sized once and never grown: the conversions hold pointers to its elements.
    std::vector<std::atomic<std::int64_t>> read(todo.size());
    // Many files at once each read as a stream; fewer files than cores
    // share the cores out for their chunks.
    const std::size_t files_at_once =
        std::min<std::size_t>(static_cast<std::size_t>(s.jobs), std::max<std::size_t>(todo.size(), 1));
    // With 8 jobs, 3 files get 8 / 3 = 2 threads each, and 20 files run 8 at once with 1 each.
    // s.jobs must be at least 1 here, or the division is by zero.
    const int per_file = std::max(1, s.jobs / static_cast<int>(files_at_once));
    std::size_t printed = 0;
    progress_line progress(jobs, todo, read);
    {
        task_pool pool(s.jobs);
        std::vector<std::future<void>> running;
        for (std::size_t k = 0; k < todo.size(); ++k)
            running.push_back(pool.run([&, k] {
                // Only inputs not yet begun are held back; conversions already running go on to
                // their end and are reported.
                if (stop) return;
                job& j = jobs[todo[k]];
                convert_options opt = s.options;
                opt.threads = per_file;
                opt.pool = &pool;
                opt.read_bytes = &read[k];
                convert_one(j, opt);
                // Counts the input as fully read even when its conversion failed early, so the
                // progress line does not wait for bytes that will never come.
                read[k] = j.size();
                progress.file_done();
                // From here the lock guards the tally, the done flags, printed and both output
                // streams.
                std::lock_guard<std::mutex> g(progress.lock());
                j.done = true;
                if (j.ok) ++t.converted;
                else {
                    ++t.failed;
                    if (s.fail_fast) stop = true;
                }
                // The finished inputs in input order.
                progress.clear();
                // If the third input finishes first, nothing is printed; the first then prints
                // itself, and the second prints itself and the third.
                for (; printed < todo.size() && jobs[todo[printed]].done; ++printed) print(jobs[todo[printed]], s);
                std::cerr.flush();
            }));
        for (auto& f : running) f.wait();
    }
    progress.stop();
    // After a stop, an input that never started blocks the loop above, so finished inputs behind
    // it are still unprinted. They are printed here, and the others counted as not started.
    for (std::size_t k = printed; k < todo.size(); ++k) {
        const job& j = jobs[todo[k]];
        if (j.done) print(j, s);
        else ++t.not_started;
    }
    for (std::size_t k : todo)
        if (jobs[k].done) t.bytes += jobs[k].size();
}

}   // namespace tool::convert
