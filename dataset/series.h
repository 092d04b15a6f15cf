// A station's record as one: datasets of the same channels and sampling,
// on one grid of times, read as a single dataset whose indices run from the
// earliest dataset's first index to the last index any of them holds.
//
//   index of a dataset's index i   = start + i, start = (its date - the earliest date) / sampling
//   an index no dataset holds      = missing (NaN)
//   an index two datasets hold     = their value when they agree; when they
//                                    disagree, an error naming both, unless
//                                    a rule says which wins (the newer or
//                                    older header file, by modification time)
//
// Datasets are told by their windows, not by their names; each channel is
// read from the datasets whose samples meet the block asked for, and a
// dataset's sample files are closed once a read has moved past it, so that
// a series of years holds a few descriptors. Nothing here prints or throws.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flags.h"   // relative: the same from the source tree and the installed one
#include "wqf.h"

// The datasets a series argument stands for, in the order given: a dataset
// path (with or without ".wqf"), a directory (its datasets, by name), or a
// pattern with * ? [ (the datasets whose header it matches, or whose path
// without ".wqf" it matches, by name). False with why for a pattern or a
// directory that stands for none.
bool expand_series(const std::vector<std::string>& arguments, std::vector<std::string>& datasets, std::string& why);

// The positions of the channels of d that keys name, in the order given (all
// channels, in order, for no keys): a key is a channel's name, else, when it
// is digits, a channel's number. False with why for a key that names no
// channel ("no channel named 'X' (the channels: A, B)"), one that several
// channels have (ambiguous), or a channel named twice.
bool pick_channels(const iwqf& d, const std::vector<std::string>& keys, std::vector<std::size_t>& out, std::string& why);

class series {
public:
    enum class prefer { none, newer, older };

    struct member {
        std::unique_ptr<iwqf> d;
        std::int64_t start = 0;            // the series index of its index 0
        std::int64_t first = 0, end = 0;   // the series indices it holds: [first, end)
        std::int64_t written = 0;          // its header's modification time, ns
        // Its flag file's, read by finish(); shared with the series opened
        // again from this one (reopen), which read the same.
        std::shared_ptr<const std::vector<flags::flag>> flags = std::make_shared<const std::vector<flags::flag>>();
    };

    // Takes an open dataset; finish() orders and checks them.
    void add(std::unique_ptr<iwqf> d);
    // Orders the datasets by their windows and checks that they are one
    // series: the same sampling and site, channels of the same names and
    // units in the same order, dates on one grid. False with why naming the dataset and
    // what differs. Reads each dataset's flags (dataset/flags.h): false with
    // why for a flag file that cannot be read or is damaged.
    bool finish(std::string& why);
    // add() every dataset at paths, opened read only, then finish().
    bool open(const std::vector<std::string>& paths, std::string& why);

    // The whole as one dataset's header (not open for reading): the
    // earliest dataset's fields, comment (moved here from it) and channels, the date of index 0, the
    // sampling, the length (at most max_index) and, per channel, offset and
    // length of what the datasets hold.
    const iwqf& head() const { return head_; }
    std::int64_t length() const { return length_; }
    std::size_t size() const { return members_.size(); }
    const member& at(std::size_t k) const { return members_[k]; }
    void set_prefer(prefer rule) { prefer_ = rule; }
    // The same datasets opened again into out, with the same rule and flags
    // (the flag lists this series holds, shared, not read again), for
    // another thread to read; false with why.
    bool reopen(series& out, std::string& why) const;

    // Whether read() gives flagged samples as missing (the default) or as
    // the datasets hold them.
    void honour_flags(bool on) { honour_flags_ = on; }
    bool honours_flags() const { return honour_flags_; }
    // The spans [first, last] within [from, to] where channel c is flagged,
    // merged and in order (whether read() honours them or not).
    std::vector<std::pair<std::int64_t, std::int64_t>> flagged(std::size_t c, std::int64_t from, std::int64_t to) const;
    // Reads every dataset's flags again (after they were changed); false
    // with why as finish().
    bool reload_flags(std::string& why) { return take_flags(why); }

    // The values of channel position c (0 for the first) at series indices
    // [index, index + n): NaN where no dataset holds one, or where a flag
    // covers it (unless flags are not honoured). False with why for
    // a read error of a dataset (naming its sample file) or for datasets that
    // disagree without a rule to choose.
    bool read(std::size_t c, std::int64_t index, int n, double* values, std::string& why);
    // The same as singles: each value the double above rounded to float
    // (read into floats where one dataset holds the samples).
    bool read(std::size_t c, std::int64_t index, int n, float* values, std::string& why);
    // Whether the last read that failed did so because datasets disagreed
    // (and not for a read error).
    bool disagreed() const { return disagreed_; }
    // Marks held[i] for each index + i of [index, index + n) where some
    // dataset holds a value of channel c (held has n entries, cleared
    // first). Each call opens its own sample files: several threads may
    // call it at once. False with why for a read error, or for datasets
    // that disagree where both hold a value (without a rule to choose).
    bool holds(std::size_t c, std::int64_t index, int n, std::vector<char>& held, std::string& why) const;
    // The spans [first, last] within [from, to] where channel c is held by
    // some dataset, merged and in order.
    std::vector<std::pair<std::int64_t, std::int64_t>> held(std::size_t c, std::int64_t from, std::int64_t to) const;

private:
    // The series indices [first, end) that member k holds of channel c.
    bool range(std::size_t k, std::size_t c, std::int64_t& first, std::int64_t& end) const;
    static constexpr int piece = 1 << 16;
    template <typename T>
    bool read_as(std::size_t c, std::int64_t index, int n, T* values, std::string& why);
    template <typename T>
    bool read_piece(std::size_t c, std::int64_t index, int n, T* values, std::string& why);
    // Indices [index, last) that several of meet hold, merged into values.
    bool merge(std::vector<std::size_t> meet, std::size_t c, std::int64_t index, std::int64_t last, double* values,
               std::string& why);
    template <typename T>
    bool read_one(std::size_t k, std::size_t c, std::int64_t from, std::int64_t to, T* out, std::string& why);
    std::string disagreement(std::size_t a, std::size_t b, std::size_t c, std::int64_t index, double x, double y) const;

    // The flags of every member as series indices [first, last] per channel, merged.
    bool take_flags(std::string& why);
    // finish() but for the flags: orders, checks and describes the members.
    bool describe(std::string& why);
    // add() of every dataset at paths, opened read only.
    bool add_all(const std::vector<std::string>& paths, std::string& why);

    std::vector<member> members_;
    std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> flagged_;
    bool honour_flags_ = true;
    iwqf head_;
    std::int64_t length_ = 0;
    prefer prefer_ = prefer::none;
    bool disagreed_ = false;
    std::vector<double> scratch_, merged_;
    std::vector<std::size_t> owner_;
    std::vector<std::vector<char>> open_;   // per member, per channel: a sample file may be open
};

// A series and the same datasets opened again for other threads
// (series::reopen), kept from one use to the next: the parts of a long
// read, each on a thread of its own.
class series_threads {
public:
    explicit series_threads(series& s) : s_(s) {}
    // part(r, t, why) for t = 0 .. threads - 1 at once (0 on this thread),
    // r the series for 0 and one opened again for each other t. The lowest
    // t that failed (its why set: a series that could not be opened again,
    // or what part said), or -1.
    int run(int threads, const std::function<bool(series& r, int t, std::string& why)>& part, std::string& why);

private:
    series& s_;
    std::vector<std::unique_ptr<series>> more_;
};

// ---- flags over a series ----

// The series' flags, one per ID: the parts its datasets hold joined (FROM
// the earliest part's, TO the latest's), in order of FROM, then ID.
std::vector<flags::flag> series_flags(const series& s);
// Stores each flag with each dataset of s whose samples' times it meets,
// cut to them (a flag across a midnight goes to both days' datasets, with
// one ID), replacing a flag of the same ID; each dataset's file is changed
// once. False with why (nothing stored) when a flag meets no dataset's
// samples, names a channel s has not, or is not whole; false with why when
// a flag file cannot be changed.
bool add_flags(const series& s, const std::vector<flags::flag>& list, bool sync, std::string& why);
// Removes the flags with these IDs from every dataset of s. False with why
// naming an ID that no dataset has (then nothing is removed), or when a flag
// file cannot be changed.
bool remove_flags(const series& s, const std::vector<std::string>& ids, bool sync, std::string& why);

// ---- what commands and writers read: spans, channels, blocks ----

// Samples per channel held at a time.
constexpr int block = 65536;
// Samples of all channels held at a time; each channel gets its share.
constexpr std::int64_t budget = 1 << 22;
// The block of one channel when channels are read side by side.
inline int block_for(std::size_t channels) {
    const std::int64_t share = channels > 0 ? budget / static_cast<std::int64_t>(channels) : block;
    return static_cast<int>(std::clamp<std::int64_t>(share, 1, block));
}

// Dataset indices [first, last].
struct span {
    std::int64_t first = 0, last = -1;
};
// What a writer reads: a series (one dataset or several) and the channels
// chosen, by position, with the series' descriptors of them (names, units,
// codes).
struct series_channels {
    series& data;
    std::vector<std::size_t> positions;
    std::vector<const chan*> chans;
    series_channels(series& s, std::vector<std::size_t> chosen);
    const iwqf& head() const { return data.head(); }
    // The same series with channel k of the chosen alone.
    series_channels only(std::size_t k) const { return series_channels(data, {positions[k]}); }
};
// Whether reading src over s hides flagged samples: flags are honoured and
// cover some index of s in one of its channels.
bool any_flagged(const series_channels& src, const span& s);
// The indices where some channel holds samples, from the first to the last
// held; {0, -1} when none does. A command without a window covers this,
// whatever length a header declares.
span held_span(const series& s);
// The same for one dataset: from its first channel's offset to the last end.
span held_span(const iwqf& d);
// The UTC days that s meets, each as the indices of the grid in it and in s:
// a series' span (held_span) or a window counts its first and last day only
// as far as they lie within it, so that coverage, info and the viewer give
// one share for the same samples.
struct day_part {
    std::int64_t day = 0;              // days since 1970-01-01
    std::int64_t first = 0, end = 0;   // the indices [first, end)
};
std::vector<day_part> days_within(const iwqf& d, const span& s);
// The parts of s where one of the channels holds samples, merged, in order.
std::vector<span> held_ranges(const series_channels& src, const span& s);

// Reads channel values at [index, index + n) into values; false with the
// error (naming the sample file) in error.
bool read_block(chan& c, int n, double* values, std::int64_t index, std::string& error);
// Reads the channels side by side over [s.first, s.last] in blocks within
// the budget and gives each block to f (its first index, its length and a
// row of values per channel, NaN for missing); false when f returns false,
// or with the read error in error.
bool for_blocks(series_channels& src, const span& s,
                const std::function<bool(std::int64_t first, int n, const std::vector<std::vector<double>>& v)>& f,
                std::string& error);

// The first index of d's grid whose time is at or after micros (microseconds
// from year 0), through iwqf::index_at; 0 for a dataset whose samples have
// no times.
std::int64_t first_index_at(const iwqf& d, std::int64_t micros);
