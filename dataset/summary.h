// Min/max summaries of datasets (a pyramid of two levels), and the min/max
// of pixel columns over a series from them: what the viewer draws, and what
// any caller needs to show years of samples in a few hundred columns.
//
// A summary holds, per channel of a dataset, the minimum and maximum of the
// values of each block of fine = 1024 samples (block b: indices [b * fine,
// (b + 1) * fine) of the dataset) and of each block of coarse = 65536
// (summary_fine, summary_coarse). It is
// kept beside the dataset as a cache, NAME.wqf-summary:
//
//   "wqfSUMM1"                      magic
//   u32 fine, u32 coarse, u32 channels
//   i64 size, i64 mtime_ns          of the header, then of each sample file
//   per channel: u64 fine blocks, u64 coarse blocks
//   per channel: its fine pairs, then its coarse pairs (f64 min, f64 max;
//                NaN and NaN where a block holds no value)
//
// little-endian, written under a temporary name and moved into place. A
// summary whose sizes or times differ from the dataset's files is stale and
// rebuilt; one that cannot be written is not kept, and the columns are then
// computed from the samples. The coarse pairs are kept in memory; the fine
// ones are read from the file where a column needs them.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "series.h"   // relative: the same from the source tree and the installed one

inline constexpr std::int64_t summary_fine = 1024, summary_coarse = 65536;

struct extremes {
    double min = 0, max = 0;
    bool any = false;
    void add(double v) {
        if (v != v) return;
        if (!any || v < min) min = v;
        if (!any || v > max) max = v;
        any = true;
    }
    // The same over n values, two at a time in the compiler's vectors (a
    // compare and a select a value, NaN never chosen): the least and the
    // greatest of those present, which among equal ones (0 and -0) may
    // differ.
    void add(const double* v, std::size_t n) {
        typedef double pair __attribute__((vector_size(16)));
        typedef long long counts __attribute__((vector_size(16)));
        constexpr double inf = std::numeric_limits<double>::infinity();
        pair lo = {inf, inf}, hi = {-inf, -inf};
        counts present = {0, 0};
        std::size_t i = 0;
        for (; i + 2 <= n; i += 2) {
            pair x;
            std::memcpy(&x, v + i, sizeof x);
            lo = x < lo ? x : lo;
            hi = x > hi ? x : hi;
            present -= x == x;   // a true compare is -1
        }
        double a = lo[0] < lo[1] ? lo[0] : lo[1], b = hi[0] > hi[1] ? hi[0] : hi[1];
        long long k = present[0] + present[1];
        for (; i < n; ++i) {
            a = v[i] < a ? v[i] : a;
            b = v[i] > b ? v[i] : b;
            k += v[i] == v[i];
        }
        if (!k) return;
        add(a);
        add(b);
    }
    void add(const extremes& e) {
        if (e.any) {
            add(e.min);
            add(e.max);
        }
    }
};

// One dataset's summary, open for reading.
class summary {
public:
    ~summary();
    // Opens the cache of the dataset d when it is there and current.
    bool open(const iwqf& d);
    // Builds it from the samples of d and writes it (under a temporary name,
    // moved into place); false when it cannot be written.
    bool build(const iwqf& d);
    // The extremes of channel c over the blocks [first, last) of the fine
    // (coarse == false) or coarse level.
    bool blocks(std::size_t c, bool coarse_level, std::int64_t first, std::int64_t last, extremes& out) const;
    // Per fine block of channel c, whether it holds a value; empty when the
    // file cannot be read.
    std::vector<char> held_blocks(std::size_t c) const;

private:
    int fd_ = -1;
    std::vector<std::int64_t> fine_at_, fine_n_;                   // per channel: file offset, blocks
    std::vector<std::vector<std::pair<double, double>>> coarse_;   // per channel
};

// The series and the summaries of its datasets, which a thread builds in
// the background (use_cache); a request uses those that are ready.
class summary_store {
public:
    summary_store(series& s, bool use_cache) : s_(s), use_cache_(use_cache), ready_(s.size()) {}
    // Opens the current summaries and builds the others from the paths (a
    // series of its own, opened by the caller for this thread).
    void prepare(series& own);
    std::size_t ready() const;

    // The extremes of channel c over each of the columns of [first, last]
    // (series indices), column k holding [first + k * n / cols, first +
    // (k + 1) * n / cols). False with why for a read error.
    bool columns(std::size_t c, std::int64_t first, std::int64_t last, int cols, std::vector<extremes>& out,
                 std::string& why);
    // The samples some channel holds in each UTC day (by its first second
    // since 1970): from the summaries' fine blocks where they are ready (a
    // block with a value counts whole), else from the datasets' extents.
    void day_counts(std::map<std::int64_t, double>& out);
    // The values of channel c at [first, first + n): NaN where none.
    bool values(std::size_t c, std::int64_t first, int n, std::vector<double>& out, std::string& why);
    std::mutex busy;   // held by a request while it reads the series

private:
    // Over r (the series or one opened again for a thread), buffer its own.
    bool member_extremes(series& r, std::vector<double>& buffer, std::size_t k, std::size_t c, std::int64_t a,
                         std::int64_t b, extremes& out, std::string& why);
    bool raw(series& r, std::vector<double>& buffer, std::size_t k, std::size_t c, std::int64_t a, std::int64_t b,
             extremes& out, std::string& why);

    series& s_;
    bool use_cache_;
    std::vector<std::unique_ptr<summary>> ready_;
    std::vector<std::atomic<bool>> done_ = std::vector<std::atomic<bool>>(ready_.size());
    series_threads parts_{s_};                   // the series opened again for the parts of long windows
    std::vector<std::vector<double>> buffers_;   // one for each of those parts
};
