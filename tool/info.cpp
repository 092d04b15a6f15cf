// wqftool info: the header, and per channel how much holds values, their
// range and mean, and the gaps.
#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <thread>

#include "tool/json.h"
#include "tool/wqftool.h"

namespace tool {

namespace {

// Two doubles side by side: GCC's vector extension, packed on any target.
using pair = double __attribute__((vector_size(16)));

// Knuth's two-sum: s + c holds the sum to about twice the working
// precision, so that the order of adding leaves no trace in the mean.
template <typename T>
void two_sum(T& s, T& c, const T& x) {
    const T t = s + x;
    const T z = t - s;
    c += (s - (t - z)) + (x - z);
    s = t;
}

struct channel_stats {
    std::int64_t values = 0, missing = 0;
    std::int64_t flagged = 0;   // samples held and flagged
    double min = std::numeric_limits<double>::infinity(), max = -std::numeric_limits<double>::infinity();
    double sum = 0, carry = 0;   // compensated sum
    std::int64_t runs = 0, longest = 0, longest_start = -1;
    std::int64_t run_start = -1, run_length = 0;   // the gap being counted
    // The same figures of the values taken four at a time, until finish().
    pair lo[2] = {pair{} + min, pair{} + min}, hi[2] = {pair{} + max, pair{} + max};
    pair sums[2] = {}, carries[2] = {};

    // n missing samples from index i on; they join a gap that ends at i.
    void add_missing(std::int64_t i, std::int64_t n) {
        if (n <= 0) return;
        missing += n;
        if (run_length > 0 && run_start + run_length == i) {
            run_length += n;
        } else {
            run_start = i;
            run_length = n;
            ++runs;
        }
        if (run_length > longest) {
            longest = run_length;
            longest_start = run_start;
        }
    }

    std::int64_t infinite = 0;   // values held as infinities: counted, left out of the figures
    double mean() const { return (sum + carry) / static_cast<double>(values - infinite); }

    void add(double v, std::int64_t i) {
        if (std::isnan(v)) return add_missing(i, 1);
        run_length = 0;
        ++values;
        if (std::isinf(v)) {
            ++infinite;
            return;
        }
        min = std::min(min, v);
        max = std::max(max, v);
        two_sum(sum, carry, v);
    }

    // add() for the n values from index i on: runs of finite values four
    // at a time in lanes, the rest one by one.
    void add(const double* v, int n, std::int64_t i) {
        for (int k = 0; k < n;) {
            int e = k;
            while (e < n && std::isfinite(v[e])) ++e;
            add_finite(v + k, e - k);
            if (e < n) add(v[e], i + e);
            k = e + 1;
        }
    }

    void add_finite(const double* v, int n) {
        if (n <= 0) return;
        run_length = 0;
        values += n;
        // Two pairs of lanes in locals, so that they stay in registers.
        pair lo0 = lo[0], lo1 = lo[1], hi0 = hi[0], hi1 = hi[1];
        pair s0 = sums[0], s1 = sums[1], c0 = carries[0], c1 = carries[1];
        int k = 0;
        for (; k + 4 <= n; k += 4) {
            pair x0, x1;
            std::memcpy(&x0, v + k, sizeof x0);
            std::memcpy(&x1, v + k + 2, sizeof x1);
            lo0 = x0 < lo0 ? x0 : lo0;
            lo1 = x1 < lo1 ? x1 : lo1;
            hi0 = x0 > hi0 ? x0 : hi0;
            hi1 = x1 > hi1 ? x1 : hi1;
            two_sum(s0, c0, x0);
            two_sum(s1, c1, x1);
        }
        lo[0] = lo0, lo[1] = lo1, hi[0] = hi0, hi[1] = hi1;
        sums[0] = s0, sums[1] = s1, carries[0] = c0, carries[1] = c1;
        for (; k < n; ++k) {
            min = std::min(min, v[k]);
            max = std::max(max, v[k]);
            two_sum(sum, carry, v[k]);
        }
    }

    // The lanes folded into the figures.
    void finish() {
        for (int j = 0; j < 4; ++j) {
            min = std::min(min, lo[j / 2][j % 2]);
            max = std::max(max, hi[j / 2][j % 2]);
            two_sum(sum, carry, sums[j / 2][j % 2]);
            carry += carries[j / 2][j % 2];
        }
        for (int j = 0; j < 2; ++j) lo[j] = pair{} + min, hi[j] = pair{} + max, sums[j] = carries[j] = pair{};
    }
};

std::string percent(std::int64_t part, std::int64_t whole) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f%%",
                  whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
    return buf;
}

// The first and last time a member of a series holds.
struct member_window {
    std::string first, last;
};
member_window window_of(const series& data, std::size_t k) {
    const series::member& m = data.at(k);
    if (m.end <= m.first) return {"-", "-"};
    return {iso_time_text(data.head(), m.first), iso_time_text(data.head(), m.end - 1)};
}

}   // namespace

namespace {

// The figures of channel position c over the series' span: from the first
// sample any channel holds to the last (what coverage counts too).
bool channel_figures(series& data, const span& held, std::size_t c, channel_stats& s, std::string& why) {
    // Only where the channel is held is read; the other indices are missing
    // by definition, so the work follows the samples held.
    // A buffer of a few pages, uninitialised: a block's worth would be
    // fresh pages to zero and fault in for every channel of a small dataset.
    constexpr int chunk = 8192;
    const std::unique_ptr<double[]> buffer(new double[chunk]);
    double* const v = buffer.get();
    std::int64_t next = held.first;
    if (held.last < held.first) return true;
    for (const auto& [first, last] : data.held(c, held.first, held.last)) {
        s.add_missing(next, first - next);
        for (std::int64_t i = first; i <= last; i += chunk) {
            const int n = static_cast<int>(std::min<std::int64_t>(chunk, last + 1 - i));
            if (!data.read(c, i, n, v, why)) return false;
            s.add(v, n, i);
        }
        next = last + 1;
    }
    s.add_missing(next, held.last + 1 - next);
    s.finish();
    // The samples flags cover, as recorded: counted apart (they are among
    // the missing above when flags are honoured).
    const bool honoured = data.honours_flags();
    data.honour_flags(false);
    for (const auto& [first, last] : data.flagged(c, held.first, held.last))
        for (std::int64_t i = first; i <= last; i += chunk) {
            const int n = static_cast<int>(std::min<std::int64_t>(chunk, last + 1 - i));
            if (!data.read(c, i, n, v, why)) return data.honour_flags(honoured), false;
            for (int k = 0; k < n; ++k) s.flagged += !std::isnan(v[k]);
        }
    data.honour_flags(honoured);
    return true;
}

void print_text(const series& data, const span& held, const std::vector<channel_stats>& stats, bool day_first) {
    const iwqf& d = data.head();
    const auto time_text = [&](const iwqf& h, std::int64_t i) { return shown_time(h, i, day_first); };
    const std::int64_t length = data.length(), span_length = std::max<std::int64_t>(held.last - held.first + 1, 0);
    std::cout << "dataset     " << series_name(data) << "\n";
    for (std::size_t k = 0; data.size() > 1 && k < data.size(); ++k) {
        const member_window w = window_of(data, k);
        std::cout << "  member    " << data.at(k).d->file << "  " << w.first << " to " << w.last << "\n";
    }
    std::cout << "version     " << d.version << "\n"
              << "first       " << time_text(d, 0) << "\n"
              << "last        " << (length > 0 ? time_text(d, length - 1) : "-") << "\n"
              << "sampling    " << d.sampling.get() << "\n"
              << "length      " << length << " samples\n"
              << "held        "
              << (span_length > 0 ? time_text(d, held.first) + " to " + time_text(d, held.last) + " (" +
                                        std::to_string(span_length) + " samples)"
                                  : std::string("-"))
              << "\n"
              << "site        " << d.site << "\n"
              << "latitude    " << d.latitude << "\n"
              << "longitude   " << d.longitude << "\n"
              << "height      " << d.height << "\n"
              << "comment     " << d.comment << "\n"
              << "channels    " << d.chans.size() << "\n";
    for (std::size_t k = 0; k < d.chans.size(); ++k) {
        const chan* c = d.chans[k].get();
        const channel_stats& s = stats[k];
        std::cout << "\nchannel " << c->channel << "   " << c->name << (c->unit.empty() ? "" : " [" + c->unit + "]")
                  << "\n  code      " << code_name(c->code) << "\n  offset    " << c->offset << "\n  length    " << c->length
                  << "\n  values    " << s.values << " (" << percent(s.values, span_length) << ")"
                  << "\n  missing   " << s.missing << " (" << percent(s.missing, span_length) << ")\n";
        if (s.flagged > 0)
            std::cout << "  flagged   " << s.flagged << " (" << percent(s.flagged, span_length) << ", among the missing)\n";
        if (s.values > s.infinite)
            std::cout << "  minimum   " << value_text(s.min) << "\n  maximum   " << value_text(s.max) << "\n  mean      "
                      << value_text(s.mean()) << "\n";
        if (s.infinite > 0) std::cout << "  infinite  " << s.infinite << " (left out of the minimum, maximum and mean)\n";
        std::cout << "  gaps      " << s.runs;
        if (s.runs > 0)
            std::cout << ", the longest " << s.longest << " samples from " << time_text(d, s.longest_start) << " to "
                      << time_text(d, s.longest_start + s.longest - 1);
        std::cout << "\n";
    }
}

void print_json(const series& data, const span& held, const std::vector<channel_stats>& stats) {
    const iwqf& d = data.head();
    const std::int64_t length = data.length(), span_length = std::max<std::int64_t>(held.last - held.first + 1, 0);
    std::string o = "{\"dataset\": " + json_text(series_name(data)) + ", \"datasets\": [";
    for (std::size_t k = 0; k < data.size(); ++k) {
        const member_window w = window_of(data, k);
        o += std::string(k ? ", " : "") + "{\"path\": " + json_text(data.at(k).d->file) +
             ", \"first\": " + json_text(w.first) + ", \"last\": " + json_text(w.last) + "}";
    }
    o += "], \"version\": " + json_number(static_cast<std::int64_t>(d.version)) +
         ", \"first\": " + json_text(iso_time_text(d, 0)) +
         ", \"last\": " + (length > 0 ? json_text(iso_time_text(d, length - 1)) : std::string("null")) +
         ", \"sampling\": " + json_text(d.sampling.get()) +
         ", \"sampling_seconds\": " + json_number(static_cast<double>(d.sampling.micros) / 1e6) +
         ", \"length\": " + json_number(length) + ", \"held\": " +
         (span_length > 0 ? "{\"first\": " + json_text(iso_time_text(d, held.first)) + ", \"last\": " +
                                json_text(iso_time_text(d, held.last)) + ", \"samples\": " + json_number(span_length) + "}"
                          : std::string("null")) +
         ", \"site\": " + json_text(d.site) + ", \"latitude\": " + json_field(d.latitude) +
         ", \"longitude\": " + json_field(d.longitude) + ", \"height\": " + json_field(d.height) +
         ", \"comment\": " + json_text(d.comment) + ", \"channels\": [";
    for (std::size_t k = 0; k < d.chans.size(); ++k) {
        const chan* c = d.chans[k].get();
        const channel_stats& s = stats[k];
        const bool figures = s.values > s.infinite;
        o += std::string(k ? ", " : "") + "{\"channel\": " + json_number(static_cast<std::int64_t>(c->channel)) +
             ", \"name\": " + json_text(c->name) + ", \"unit\": " + json_text(c->unit) +
             ", \"code\": " + json_text(code_name(c->code)) +
             ", \"offset\": " + json_number(static_cast<std::int64_t>(c->offset)) +
             ", \"length\": " + json_number(static_cast<std::int64_t>(c->length)) +
             ", \"values\": " + json_number(s.values) + ", \"missing\": " + json_number(s.missing) +
             ", \"flagged\": " + json_number(s.flagged) + ", \"minimum\": " + (figures ? json_number(s.min) : "null") +
             ", \"maximum\": " + (figures ? json_number(s.max) : "null") +
             ", \"mean\": " + (figures ? json_number(s.mean()) : "null") + ", \"infinite\": " + json_number(s.infinite) +
             ", \"gaps\": " + json_number(s.runs) + ", \"longest_gap\": ";
        if (s.runs > 0)
            o += "{\"samples\": " + json_number(s.longest) + ", \"from\": " + json_text(iso_time_text(d, s.longest_start)) +
                 ", \"to\": " + json_text(iso_time_text(d, s.longest_start + s.longest - 1)) + "}";
        else o += "null";
        o += "}";
    }
    std::cout << o << "]}\n";
}

int info(const std::vector<std::string>& datasets, bool json, bool day_first) {
    selection sel;
    if (const int st = select(datasets, reading{}, sel); st != 0) return st;
    std::vector<channel_stats> stats(sel.data.head().chans.size());
    // Over a long span the channels are read on threads of their own, each
    // over the series opened again (the same figures: a channel's are one
    // thread's); a short one is read here, which starts no thread.
    const std::int64_t length = sel.s.last - sel.s.first + 1;
    const int threads =
        length < (std::int64_t{1} << 22)
            ? 1
            : static_cast<int>(std::min<std::size_t>(stats.size(), std::max(1u, std::thread::hardware_concurrency())));
    series_threads parts(sel.data);
    std::string why;
    const int failed = parts.run(
        threads,
        [&](series& r, int t, std::string& cause) {
            for (std::size_t c = static_cast<std::size_t>(t); c < stats.size(); c += static_cast<std::size_t>(threads))
                if (!channel_figures(r, sel.s, c, stats[c], cause)) return false;
            return true;
        },
        why);
    if (failed >= 0) return error(why), 1;
    if (json) print_json(sel.data, sel.s, stats);
    else print_text(sel.data, sel.s, stats, day_first);
    return 0;
}

const char* const info_help =
    "Usage: wqftool info [--json] [--day-first] DATASET...\n"
    "The header of a dataset, and per channel its code, offset and length, how\n"
    "many samples hold values and how many are missing, their minimum, maximum\n"
    "and mean, and the gaps (how many, and the longest with its times), over\n"
    "what the dataset holds: from the first sample any channel holds to the\n"
    "last (\"held\"), as coverage counts them.\n"
    "DATASET is the dataset's path, with or without \".wqf\"; several (paths,\n"
    "directories, patterns) are one series, its datasets listed.\n"
    "\n"
    "      --json            the same as one JSON object: header fields (numbers\n"
    "                        as numbers, times in ISO 8601 UTC), the datasets and\n"
    "                        per channel the figures and the longest gap\n"
    "      --day-first       times as \"01.01.2020 00:10:00\" (default ISO 8601\n"
    "                        UTC, \"2020-01-01T00:10:00Z\")\n"
    "\n"
    "Exit status: 0 shown, 1 the dataset could not be read, 2 a usage error.\n";

int info_main(int argc, char** argv) {
    enum { o_json = 256, o_day_first };
    const std::vector<option> long_options = {{"json", no_argument, nullptr, o_json},
                                              {"day-first", no_argument, nullptr, o_day_first}};
    bool json = false, day_first = false;
    std::vector<std::string> args;
    const int st = read_options(
        argc, argv, "", long_options,
        [&](int c, const char*) {
            if (c == o_json) json = true;
            if (c == o_day_first) day_first = true;
            return -1;
        },
        args);
    if (st >= 0) return st;
    if (args.empty()) return usage_error("info: a DATASET is needed");
    return info(args, json, day_first);
}

}   // namespace

const command info_command = {"info", "[--json] [--day-first] DATASET...",
                              "header, and per channel values, missing samples, minimum, "
                              "maximum, mean and gaps",
                              info_help, info_main};

}   // namespace tool
