// Datasets read as one series (series.h).
#include "dataset/series.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>
#include <type_traits>

namespace {

// Channels up to which a dataset's sample files stay open between reads.
constexpr std::size_t kept_open = 8;

bool is_pattern(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

// A path without its ".wqf".
std::string dataset_of(const std::string& path) {
    // The length test is strict, so a bare ".wqf" stays as it is and does not become an empty
    // name. "a/b.wqf" gives "a/b", while "a/b.1" comes back unchanged.
    const std::string& ext = iwqf::ext;
    return path.size() > ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0
               ? path.substr(0, path.size() - ext.size())
               : path;
}

// Takes the dataset's name without extension. A directory that happens to be called NAME.wqf does
// not count as a header; a symbolic link to a regular file does, since stat follows links.
bool header_exists(const std::string& dataset) {
    struct stat st;
    return ::stat((dataset + iwqf::ext).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The names are joined in channel order, so describe() can compare two datasets by one string: the
// same channels in another order count as different.
std::string names_of(const iwqf& d) {
    std::string names;
    for (const auto& c : d.chans) {
        if (!names.empty()) names += ' ';
        names += c->name;
    }
    return names.empty() ? std::string("none") : names;
}

// The descriptor of a channel without its stream: what reads its sample
// file again.
void copy_descriptor(const chan& src, chan& dst) {
    // The description is copied between init() and the fields set below, so nothing of the
    // source's stream comes along. The copy starts as not opened, and holds() reads through such a
    // copy without touching the member's own channel.
    dst.init();
    copy_description(src, dst);
    dst.file = src.file;
    dst.offset = src.offset;
    dst.length = src.length;
    dst.channel = src.channel;
    dst.mode = mode_read;
    dst.status = st_not_opened;
}

}   // namespace

// Appends to datasets without clearing it, argument by argument. When a later argument fails, what
// the earlier ones gave stays in the list. A plain name is passed on unchecked, so a missing
// dataset is noticed only when it is opened.
bool expand_series(const std::vector<std::string>& arguments, std::vector<std::string>& datasets, std::string& why) {
    for (const std::string& a : arguments) {
        std::error_code ec;
        std::vector<std::string> found;
        // A dataset that exists is itself, whatever characters its name holds.
        if (is_pattern(a) && !header_exists(dataset_of(a)) && !std::filesystem::is_directory(a, ec)) {
            // Zeroed first, because globfree() below runs whether or not glob() succeeded.
            glob_t g{};
            if (::glob(a.c_str(), 0, nullptr, &g) == 0)
                for (std::size_t i = 0; i < g.gl_pathc; ++i) found.push_back(g.gl_pathv[i]);
            ::globfree(&g);
            // NAME.wqf and NAME.1 ... of one dataset are the dataset once.
            std::set<std::string> seen;
            // Keeps the sorted order in which glob() returns its matches; the set only filters
            // repeats. For "st*" matching st.1, st.2 and st.wqf, the first two are dropped, as
            // there is no st.1.wqf or st.2.wqf, and "st" is left.
            std::vector<std::string> named;
            for (const std::string& f : found)
                if (header_exists(dataset_of(f)) && seen.insert(dataset_of(f)).second) named.push_back(dataset_of(f));
            if (named.empty()) return why = a + ": the pattern matches no dataset", false;
            datasets.insert(datasets.end(), named.begin(), named.end());
        } else if (std::filesystem::is_directory(a, ec)) {
            // The iterator reports failure through ec and does not throw. An error ends the loop
            // and is told after it, so a directory read halfway is not taken for a complete one.
            for (std::filesystem::directory_iterator it(a, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string p = it->path().string();
                // dataset_of() changes a path only if it ends in the extension, so the inequality
                // is the test for a header file.
                if (p.size() > iwqf::ext.size() && dataset_of(p) != p && it->is_regular_file(ec))
                    found.push_back(dataset_of(p));
            }
            if (ec) return why = a + ": the directory cannot be read: " + ec.message(), false;
            if (found.empty()) return why = a + ": the directory holds no dataset (no NAME.wqf)", false;
            // Directory entries come in no particular order; sorting makes the result the same on
            // each run.
            std::sort(found.begin(), found.end());
            datasets.insert(datasets.end(), found.begin(), found.end());
        } else {
            datasets.push_back(a);
        }
    }
    return true;
}

// Gives places in d.chans, not channel numbers, in the order of the keys. A key is tried as a name
// first and as a number only when no channel has that name. After a failure, out still holds the
// places found before the bad key.
bool pick_channels(const iwqf& d, const std::vector<std::string>& keys, std::vector<std::size_t>& out, std::string& why) {
    out.clear();
    if (keys.empty()) {
        for (std::size_t c = 0; c < d.chans.size(); ++c) out.push_back(c);
        return true;
    }
    for (const auto& key : keys) {
        std::vector<std::size_t> found;
        for (std::size_t c = 0; c < d.chans.size(); ++c)
            if (d.chans[c]->name == key) found.push_back(c);
        // At most nine digits are accepted, so the value is at most 999999999 and std::stoi below
        // cannot overflow an int. Leading zeros do no harm: "007" finds channel 7.
        const bool number = found.empty() && !key.empty() && key.size() < 10 &&
                            std::all_of(key.begin(), key.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
        if (number)
            for (std::size_t c = 0; c < d.chans.size(); ++c)
                if (d.chans[c]->channel == std::stoi(key)) found.push_back(c);
        if (found.empty()) {
            std::string all;
            for (const auto& c : d.chans) all += (all.empty() ? "" : ", ") + c->name;
            return why = d.file + ": no channel named '" + key + "' (the channels: " + all + ")", false;
        }
        // The message lists the other attribute of each match: the numbers when a name is shared,
        // the names when a number is. The user sees what else could be asked for.
        if (found.size() > 1) {
            std::string others;
            for (std::size_t c : found)
                others += (others.empty() ? "" : ", ") +
                          (number ? "'" + d.chans[c]->name + "'" : std::to_string(d.chans[c]->channel));
            return why = d.file + ": " + std::to_string(found.size()) + " channels are " + (number ? "numbered" : "named") +
                         " '" + key + "' (" + (number ? "names " : "numbers ") + others + "): the " +
                         (number ? "number" : "name") + " is ambiguous",
                   false;
        }
        // Places are compared, not keys, so a channel asked for once by name and once by number is
        // also caught.
        if (std::find(out.begin(), out.end(), found.front()) != out.end())
            return why = d.file + ": the channel '" + key + "' is asked for twice", false;
        out.push_back(found.front());
    }
    return true;
}

// Takes ownership of an opened dataset. Members stay in order of arrival, without a start index,
// until describe() has run.
void series::add(std::unique_ptr<iwqf> d) {
    member m;
    struct stat st;
    // The header's modification time, in nanoseconds since 1970, is what merge() orders by when
    // newer or older is preferred. A present-day value is near 1.7e18, well inside 64 bits.
    if (::stat((d->file + iwqf::ext).c_str(), &st) == 0)
        m.written = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    m.d = std::move(d);
    members_.push_back(std::move(m));
}

// Stops at the first dataset that does not open; those added before it remain members.
bool series::add_all(const std::vector<std::string>& paths, std::string& why) {
    for (const std::string& p : paths) {
        auto d = std::make_unique<iwqf>();
        if (!d->open(p)) return why = d->file + iwqf::ext + ": " + status_text(d->status), false;
        add(std::move(d));
    }
    return true;
}

bool series::open(const std::vector<std::string>& paths, std::string& why) { return add_all(paths, why) && finish(why); }

// The order matters: take_flags() turns times into indices with the start, sampling and channels
// that describe() puts into head_.
bool series::finish(std::string& why) { return describe(why) && take_flags(why); }

bool series::describe(std::string& why) {
    if (members_.empty()) return why = "no dataset", false;
    // Earliest first, with the file name settling equal dates. Everything below relies on it: the
    // front member is index 0 of the series, and a path given twice stands next to itself, where
    // std::unique can find it.
    std::stable_sort(members_.begin(), members_.end(), [](const member& a, const member& b) {
        return a.d->date.micros != b.d->date.micros ? a.d->date.micros < b.d->date.micros : a.d->file < b.d->file;
    });
    // A dataset named twice (by a directory and by its path) counts once.
    members_.erase(std::unique(members_.begin(), members_.end(),
                               [](const member& a, const member& b) { return a.d->file == b.d->file; }),
                   members_.end());
    const iwqf& first = *members_.front().d;
    const std::int64_t step = first.sampling.micros;
    // Checked before the remainder and division below, which would otherwise divide by zero.
    if (step <= 0) return why = first.file + ": the sampling is not positive (" + first.sampling.get() + ")", false;
    for (member& m : members_) {
        const iwqf& d = *m.d;
        const std::string against = ", " + first.file + "'s ";
        if (d.sampling.micros != step)
            return why = d.file + ": its sampling is " + d.sampling.get() + against + first.sampling.get() +
                         ": one series holds one sampling",
                   false;
        if (d.site != first.site)
            return why = d.file + ": its site is '" + d.site + "'" + against + "'" + first.site +
                         "': one series holds one station",
                   false;
        if (names_of(d) != names_of(first))
            return why = d.file + ": its channels are " + names_of(d) + against + names_of(first) +
                         ": one series holds the same channels",
                   false;
        for (std::size_t c = 0; c < d.chans.size(); ++c)
            if (d.chans[c]->unit != first.chans[c]->unit)
                return why = d.file + ": its channel " + d.chans[c]->name + " is in '" + d.chans[c]->unit + "'" + against +
                             "in '" + first.chans[c]->unit + "'",
                       false;
        // Never negative, since the members are sorted by date. With a sampling of 10000
        // microseconds, a dataset that begins 25 s after the first starts at index 2500; one that
        // begins 25.005 s after it leaves a remainder of 5000 and is refused.
        const std::int64_t from_first = d.date.micros - first.date.micros;
        if (from_first % step != 0)
            return why = d.file + ": its samples fall between those of " + first.file + " (its first at " + d.date.iso(6) +
                         ", theirs every " + first.sampling.get() + " from " + first.date.iso(6) + ")",
                   false;
        // Must be set before range() is called below, as range() adds it to each channel's offset.
        m.start = from_first / step;
        // Opposite extremes, so the first channel that holds samples replaces both. If none does,
        // first stays above end, and the line after the loop turns that into an empty stretch at
        // the start.
        m.first = std::numeric_limits<std::int64_t>::max();
        m.end = 0;
        for (std::size_t c = 0; c < d.chans.size(); ++c) {
            std::int64_t a, b;
            if (range(static_cast<std::size_t>(&m - members_.data()), c, a, b) && a < b) {
                m.first = std::min(m.first, a);
                m.end = std::max(m.end, b);
            }
        }
        if (m.first > m.end) m.first = m.end = m.start;
        // The length a dataset declares counts as well as what its channels hold, so the series
        // can be longer than its last stored sample.
        length_ = std::max({length_, m.start + d.length, m.end});
    }
    // The whole, described as the earliest dataset with every channel's
    // extent.
    head_.init();
    head_.status = st_closed;
    head_.file = first.file;
    head_.version = first.version;
    // From here on the first member's own comment must not be used; the text lives in head_.
    head_.comment = std::move(members_.front().d->comment);   // moved, not copied: a comment may be long
    head_.date = first.date;
    head_.sampling = first.sampling;
    head_.site = first.site;
    head_.latitude = first.latitude;
    head_.longitude = first.longitude;
    head_.height = first.height;
    // The header's length is an int and is capped at max_index, while length_ keeps the true
    // 64-bit count.
    head_.length = static_cast<int>(std::min<std::int64_t>(length_, max_index));
    for (std::size_t c = 0; c < first.chans.size(); ++c) {
        auto ch = std::make_unique<chan>();
        copy_descriptor(*first.chans[c], *ch);
        // The copied extent is that of the first dataset alone. It is replaced by the reach over
        // all members, from the first held index to the last. Gaps inside are not visible here: 0
        // to 99 and 200 to 299 give offset 0 and length 300, and held() tells them apart.
        ch->offset = ch->length = 0;
        const auto spans = held(c, 0, length_ - 1);
        if (!spans.empty()) {
            ch->offset = static_cast<int>(std::min<std::int64_t>(spans.front().first, max_index));
            ch->length = static_cast<int>(std::min<std::int64_t>(spans.back().second + 1 - spans.front().first, max_index));
        }
        head_.chans.push_back(std::move(ch));
    }
    // One mark per member and channel, set while read_one() leaves a sample file open. It is sized
    // last because dropping duplicates changes the member count.
    open_.assign(members_.size(), std::vector<char>(first.chans.size(), 0));
    return true;
}

// Needs head_ filled. Each member keeps its own list through a shared pointer, which reopen()
// hands on, while flagged_ gathers the flags of all members as index spans per channel.
bool series::take_flags(std::string& why) {
    const std::int64_t t0 = head_.date.micros, step = head_.sampling.micros;
    flagged_.assign(head_.chans.size(), {});
    for (member& m : members_) {
        if (m.d->file.empty()) continue;
        auto list = std::make_shared<std::vector<flags::flag>>();
        if (!flags::read(m.d->file, *list, why)) return false;
        m.flags = list;
        for (const flags::flag& f : *list) {
            // The grid's indices from the first at or after FROM to the last at or before TO.
            const std::int64_t a = f.from - t0, b = f.to - t0;
            // Integer division truncates towards zero, so each sign needs its own form: FROM is
            // rounded up and TO down. With a step of 10, from 25 gives 3 and from -25 gives -2; to
            // 25 gives 2 and to -25 gives -3.
            const std::int64_t first = a >= 0 ? (a + step - 1) / step : -(-a / step);
            const std::int64_t last = b >= 0 ? b / step : -((-b + step - 1) / step);
            // A flag lying wholly between two samples marks nothing: with a step of 10, 21 to 28
            // gives first 3 and last 2.
            if (first > last) continue;
            for (std::size_t c = 0; c < head_.chans.size(); ++c)
                if (f.covers(head_.chans[c]->name)) flagged_[c].emplace_back(first, last);
        }
    }
    // Afterwards each channel's spans are ascending, disjoint and never adjacent: 0 to 4 and 5 to
    // 9 become 0 to 9. The binary search in flagged() depends on this.
    for (auto& spans : flagged_) {
        std::sort(spans.begin(), spans.end());
        std::vector<std::pair<std::int64_t, std::int64_t>> merged;
        for (const auto& s : spans)
            if (!merged.empty() && s.first <= merged.back().second + 1)
                merged.back().second = std::max(merged.back().second, s.second);
            else merged.push_back(s);
        spans = std::move(merged);
    }
    return true;
}

// Both ends are inclusive, and the spans are cut to the range asked for. With 0 to 9 and 20 to 29
// flagged, asking for 5 to 24 gives 5 to 9 and 20 to 24. An unknown channel gives an empty list.
std::vector<std::pair<std::int64_t, std::int64_t>> series::flagged(std::size_t c, std::int64_t from, std::int64_t to) const {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    if (c >= flagged_.size()) return out;
    const auto& spans = flagged_[c];
    auto it = std::lower_bound(spans.begin(), spans.end(), from,
                               [](const std::pair<std::int64_t, std::int64_t>& s, std::int64_t v) { return s.second < v; });
    for (; it != spans.end() && it->first <= to; ++it) out.emplace_back(std::max(it->first, from), std::min(it->second, to));
    return out;
}

// Gives what member k holds of channel c as series indices, end excluded: start 2500, offset 10
// and length 100 give 2510 and 2610. When it returns false, first and end are left unset, so
// callers test the result before using them. k itself is not checked.
bool series::range(std::size_t k, std::size_t c, std::int64_t& first, std::int64_t& end) const {
    const member& m = members_[k];
    if (c >= m.d->chans.size()) return false;
    const chan& ch = *m.d->chans[c];
    if (ch.length <= 0) return false;
    first = m.start + ch.offset;
    end = first + ch.length;
    return true;
}

// The stretches that at least one member holds, cut to from and to, both inclusive, whereas
// range() excludes its end; hence the b - 1. Stretches that overlap or touch are joined. Samples
// stored as missing still count as held here.
std::vector<std::pair<std::int64_t, std::int64_t>> series::held(std::size_t c, std::int64_t from, std::int64_t to) const {
    std::vector<std::pair<std::int64_t, std::int64_t>> spans, merged;
    for (std::size_t k = 0; k < members_.size(); ++k) {
        std::int64_t a, b;
        if (range(k, c, a, b) && std::max(a, from) <= std::min(b - 1, to))
            spans.emplace_back(std::max(a, from), std::min(b - 1, to));
    }
    std::sort(spans.begin(), spans.end());   // members come by date; a long one may reach past later ones
    for (const auto& s : spans) {
        if (!merged.empty() && s.first <= merged.back().second + 1)
            merged.back().second = std::max(merged.back().second, s.second);
        else merged.push_back(s);
    }
    return merged;
}

template <typename T>
bool series::read_one(std::size_t k, std::size_t c, std::int64_t from, std::int64_t to, T* out, std::string& why) {
    chan& ch = *members_[k].d->chans[c];
    // The range is from up to but not including to, in series indices, and must lie within what
    // the member holds. Subtracting the start gives the dataset's own index: with start 2500,
    // series index 2600 is its 100.
    const int result = ch.read(static_cast<int>(to - from), out, static_cast<int>(from - members_[k].start));
    // A dataset of many channels keeps none open: its descriptors would add up.
    if (head_.chans.size() > kept_open) ch.release();
    else open_[k][c] = 1;
    // Only a positive result is a failure, the same reading of it as in holds() and read_block().
    if (result <= 0) return true;
    why = read_failure(ch, result);
    return false;
}

std::string series::disagreement(std::size_t a, std::size_t b, std::size_t c, std::int64_t index, double x, double y) const {
    DT::date t;
    head_.time_at(index, t);
    const auto text = [](double v) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.9g", v);
        return std::string(buf);
    };
    // Fractions of a second are printed only when the sample does not fall on a whole second.
    return members_[a].d->file + " and " + members_[b].d->file + " disagree at " + t.iso(t.micros % 1000000 ? 6 : 0) + ": " +
           head_.chans[c]->name + " is " + text(x) + " in the one, " + text(y) +
           " in the other (--prefer newer or --prefer older chooses)";
}

bool series::read(std::size_t c, std::int64_t index, int n, double* values, std::string& why) {
    return read_as(c, index, n, values, why);
}

bool series::read(std::size_t c, std::int64_t index, int n, float* values, std::string& why) {
    return read_as(c, index, n, values, why);
}

template <typename T>
bool series::read_as(std::size_t c, std::int64_t index, int n, T* values, std::string& why) {
    // Cleared for each read, so it tells whether the latest one failed because datasets disagree
    // and not for another reason.
    disagreed_ = false;
    // In pieces, so that what merging overlaps needs stays small whatever n is.
    for (int done = 0; done < n; done += piece) {
        const int m = std::min(piece, n - done);
        if (!read_piece(c, index + done, m, values + done, why)) return false;
    }
    // Flags are applied after merging, so overlapping datasets must agree even in a flagged
    // stretch unless a preference is set. The spans include their last index, hence the + 1 for
    // the end of the fill.
    if (honour_flags_)
        for (const auto& [a, b] : flagged(c, index, index + n - 1))
            std::fill(values + (a - index), values + (b - index + 1), std::numeric_limits<T>::quiet_NaN());
    return true;
}

template <typename T>
bool series::read_piece(std::size_t c, std::int64_t index, int n, T* values, std::string& why) {
    constexpr T nan = std::numeric_limits<T>::quiet_NaN();
    if (n <= 0) return true;
    // Must come before the loop below, which indexes open_ by channel without a check.
    if (c >= head_.chans.size()) {
        std::fill(values, values + n, nan);
        return why = "no channel at place " + std::to_string(c + 1), false;
    }
    // One past the end; the ranges in this method and in merge() exclude their last index.
    const std::int64_t last = index + n;
    std::vector<std::size_t> meet;
    // Finds the members that meet this piece and closes this channel in those that do not. A read
    // that moves along a long series thus keeps only the files around its position open.
    for (std::size_t k = 0; k < members_.size(); ++k) {
        std::int64_t a, b;
        const bool meets = range(k, c, a, b) && a < last && b > index;
        if (meets) meet.push_back(k);
        else if (open_[k][c]) {
            // Moved past it: its sample file is closed until it is read again.
            members_[k].d->chans[c]->release();
            open_[k][c] = 0;
        }
    }
    const auto part = [&](std::size_t k, std::int64_t& a, std::int64_t& b) {
        range(k, c, a, b);
        a = std::max(a, index);
        b = std::min(b, last);
    };
    // The piece cut where a dataset begins or ends: what no dataset holds is
    // missing, what one alone holds is read straight into values, and where
    // several hold the same indices each adds what it holds (they agree, or
    // the rule's choice comes last and wins).
    std::vector<std::int64_t> cuts{index, last};
    // For a piece of 0 to 100 with one dataset holding 0 to 60 and another 40 to 100, the cuts are
    // 0, 40, 60 and 100: the first is alone up to 40, both hold 40 to 60, and the second is alone
    // from there.
    for (std::size_t k : meet) {
        std::int64_t a, b;
        part(k, a, b);
        cuts.push_back(a);
        cuts.push_back(b);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        // Every beginning and end is a cut, so a member holds either the whole interval or nothing
        // of it, and testing for containment is enough. alone has a meaning only when exactly one
        // holder was counted.
        std::size_t alone = members_.size(), holders = 0;
        for (std::size_t k : meet) {
            std::int64_t a, b;
            part(k, a, b);
            if (a <= cuts[i] && cuts[i + 1] <= b) {
                alone = k;
                ++holders;
            }
        }
        T* at = values + (cuts[i] - index);
        const std::int64_t m = cuts[i + 1] - cuts[i];
        // Serves two cases: without a holder these are the final values, and with several, merge()
        // takes NaN to mean that no dataset has given a value yet.
        if (holders != 1) std::fill(at, at + m, nan);
        if (holders == 1 && !read_one(alone, c, cuts[i], cuts[i + 1], at, why)) return false;
        if (holders > 1) {
            // Overlaps are compared as doubles, whatever the values become.
            double* into;
            if constexpr (std::is_same_v<T, double>) {
                into = at;
            } else {
                merged_.assign(static_cast<std::size_t>(m), std::numeric_limits<double>::quiet_NaN());
                into = merged_.data();
            }
            if (!merge(meet, c, cuts[i], cuts[i + 1], into, why)) return false;
            if constexpr (!std::is_same_v<T, double>) std::copy(into, into + m, at);
        }
    }
    return true;
}

// Expects values to be all NaN on entry. The list of members is taken by value because it may be
// reordered here.
bool series::merge(std::vector<std::size_t> meet, std::size_t c, std::int64_t index, std::int64_t last, double* values,
                   std::string& why) {
    const auto part = [&](std::size_t k, std::int64_t& a, std::int64_t& b) {
        range(k, c, a, b);
        a = std::max(a, index);
        b = std::min(b, last);
    };
    const std::int64_t n = last - index;
    if (prefer_ != prefer::none)
        std::stable_sort(meet.begin(), meet.end(), [&](std::size_t x, std::size_t y) {
            // Later members overwrite earlier ones, so the preferred one goes last: ascending
            // times for newer, descending for older. Being stable, the sort leaves equal times in
            // order of date.
            return prefer_ == prefer::newer ? members_[x].written < members_[y].written
                                            : members_[x].written > members_[y].written;
        });
    scratch_.resize(static_cast<std::size_t>(n));
    // The member count stands for no owner yet; the true owner is needed only to name both
    // datasets in a disagreement.
    owner_.assign(static_cast<std::size_t>(n), members_.size());
    for (std::size_t k : meet) {
        std::int64_t a, b;
        part(k, a, b);
        // The list covers the whole piece, so some members may not reach this interval at all.
        if (a >= b) continue;
        double* tmp = scratch_.data();
        if (!read_one(k, c, a, b, tmp, why)) return false;
        for (std::int64_t i = a; i < b; ++i) {
            const double x = tmp[i - a];
            // A missing sample never replaces a value. Even under a preference, the gaps of the
            // preferred dataset are filled from the others.
            if (std::isnan(x)) continue;
            double& y = values[i - index];
            std::size_t& who = owner_[static_cast<std::size_t>(i - index)];
            // The comparison is exact, with no tolerance: 1.5 and 1.5 agree, 1.5 and 1.500001 do
            // not. Under a preference the difference is accepted and the later member overwrites.
            if (!std::isnan(y) && !(x == y) && prefer_ == prefer::none) {
                why = disagreement(who, k, c, i, y, x);
                disagreed_ = true;
                return false;
            }
            y = x;
            who = k;
        }
    }
    return true;
}

// Marks each index for which some member has a value that is not NaN. Flags play no part, so a
// flagged sample counts as held. Being const, it reads through channel copies of its own and
// leaves the members' open files and the merge buffers alone.
bool series::holds(std::size_t c, std::int64_t index, int n, std::vector<char>& held, std::string& why) const {
    held.assign(static_cast<std::size_t>(std::max(n, 0)), 0);
    std::vector<double> v, seen;
    std::vector<std::size_t> who;
    for (std::size_t k = 0; k < members_.size(); ++k) {
        std::int64_t a, b;
        if (!range(k, c, a, b) || a >= index + n || b <= index) continue;
        a = std::max(a, index);
        b = std::min(b, index + n);
        chan reader;
        copy_descriptor(*members_[k].d->chans[c], reader);
        v.resize(static_cast<std::size_t>(b - a));
        const int result = reader.read(static_cast<int>(b - a), v.data(), static_cast<int>(a - members_[k].start));
        if (result > 0) return why = read_failure(reader, result), false;
        // The buffers for comparing are set up only once a member meets the range, so a range in a
        // gap costs nothing more than the marks.
        if (seen.empty()) {
            seen.assign(held.size(), 0);
            who.assign(held.size(), 0);
        }
        for (std::int64_t i = a; i < b; ++i) {
            const double x = v[static_cast<std::size_t>(i - a)];
            if (std::isnan(x)) continue;
            const std::size_t j = static_cast<std::size_t>(i - index);
            // Where two hold a value, they must agree, as for a read.
            if (held[j] && !(seen[j] == x) && prefer_ == prefer::none)
                return why = disagreement(who[j], k, c, i, seen[j], x), false;
            held[j] = 1;
            seen[j] = x;
            who[j] = k;
        }
    }
    return true;
}

// ---- spans, channels, blocks ----

series_channels::series_channels(series& s, std::vector<std::size_t> chosen) : data(s), positions(std::move(chosen)) {
    // The pointers lead into the series' header, which owns the channels, so they are valid only
    // as long as it is. chans[i] and positions[i] describe the same channel, and the positions are
    // not checked here.
    for (std::size_t p : positions) chans.push_back(s.head().chans[p].get());
}

span held_span(const iwqf& d) {
    // Starts as an inverted span that any channel with samples replaces. If none has any, the
    // result is 0 to -1, which for_blocks() and days_within() take as empty.
    span h{max_index, -1};
    for (const auto& c : d.chans)
        if (c->length > 0) {
            h.first = std::min<std::int64_t>(h.first, c->offset);
            h.last = std::max<std::int64_t>(h.last, static_cast<std::int64_t>(c->offset) + c->length - 1);
        }
    if (h.last < 0) h.first = 0;
    return h;
}

// Opens every dataset anew, so the two series share no open files. out must be an empty series,
// because add_all() appends to what is there.
bool series::reopen(series& out, std::string& why) const {
    std::vector<std::string> paths;
    for (const member& m : members_) paths.push_back(m.d->file);
    // The flags as this series holds them, not read again: a thread's
    // series reads what this one does, and a file of many flags is parsed once.
    if (!out.add_all(paths, why) || !out.describe(why)) return false;
    if (out.members_.size() != members_.size()) return why = "the datasets changed while they were opened again", false;
    // Members are matched by place, which works because describe() sorts both series by date and
    // file name; hence the check of the count before this.
    for (std::size_t k = 0; k < members_.size(); ++k) out.members_[k].flags = members_[k].flags;
    out.flagged_ = flagged_;
    out.set_prefer(prefer_);
    out.honour_flags(honour_flags_);
    return true;
}

// Runs part once for each t from 0 to threads - 1. The caller's thread takes t = 0 with the
// original series; the others each get a reopened one, kept in more_ for later runs. Returns -1
// when all succeed, otherwise the number of a failed part, with its reason in why.
int series_threads::run(int threads, const std::function<bool(series& r, int t, std::string& why)>& part, std::string& why) {
    threads = std::max(1, threads);
    // Done before any thread starts, since growing the vector later would move the slots the
    // threads point to. It never shrinks, so a run with fewer threads keeps the series already
    // opened.
    if (more_.size() < static_cast<std::size_t>(threads - 1)) more_.resize(static_cast<std::size_t>(threads - 1));
    std::vector<std::string> whys(static_cast<std::size_t>(threads));
    // Chars and not bools: std::vector<bool> packs its elements into shared words, and threads
    // writing neighbouring elements would race.
    std::vector<char> failed(static_cast<std::size_t>(threads), 0);
    const auto one = [&](int t) {
        std::string& mine = whys[static_cast<std::size_t>(t)];
        std::unique_ptr<series>* again = t ? &more_[static_cast<std::size_t>(t - 1)] : nullptr;
        if (again && !*again) {
            auto opened = std::make_unique<series>();
            // The slot stays empty after a failure, so the next run tries to open it again.
            if (!s_.reopen(*opened, mine)) return void(failed[static_cast<std::size_t>(t)] = 1);
            *again = std::move(opened);
        }
        failed[static_cast<std::size_t>(t)] = !part(again ? **again : s_, t, mine);
    };
    std::vector<std::thread> running;
    for (int t = 1; t < threads; ++t) running.emplace_back(one, t);
    one(0);
    // The results are looked at only after every join. The lowest failed part is then reported,
    // whichever failed first in time.
    for (auto& r : running) r.join();
    for (int t = 0; t < threads; ++t)
        if (failed[static_cast<std::size_t>(t)]) return why = whys[static_cast<std::size_t>(t)], t;
    return -1;
}

// Tells whether a read of these channels would blank something in the span because of a flag; it
// is false when flags are not honoured, as reads then leave the values alone.
bool any_flagged(const series_channels& src, const span& s) {
    if (!src.data.honours_flags()) return false;
    for (const std::size_t c : src.positions)
        if (!src.data.flagged(c, s.first, s.last).empty()) return true;
    return false;
}

span held_span(const series& s) {
    span h{max_index, -1};
    for (std::size_t c = 0; c < s.head().chans.size(); ++c) {
        const auto spans = s.held(c, 0, s.length() - 1);
        if (spans.empty()) continue;
        h.first = std::min(h.first, spans.front().first);
        h.last = std::max(h.last, spans.back().second);
    }
    if (h.last < 0) h.first = 0;
    return h;
}

// A range here means that at least one chosen channel holds samples, not that all do: 0 to 99 in
// one and 50 to 149 in another give 0 to 149.
std::vector<span> held_ranges(const series_channels& src, const span& s) {
    std::vector<span> ranges, merged;
    for (std::size_t p : src.positions)
        for (const auto& [a, b] : src.data.held(p, s.first, s.last)) ranges.push_back({a, b});
    std::sort(ranges.begin(), ranges.end(), [](const span& x, const span& y) { return x.first < y.first; });
    for (const span& r : ranges) {
        if (!merged.empty() && r.first <= merged.back().last + 1) merged.back().last = std::max(merged.back().last, r.last);
        else merged.push_back(r);
    }
    return merged;
}

bool read_block(chan& c, int n, double* values, std::int64_t index, std::string& error) {
    const int s = c.read(n, values, static_cast<int>(index));
    if (s <= 0) return true;
    error = read_failure(c, s);
    return false;
}

bool for_blocks(series_channels& src, const span& s,
                const std::function<bool(std::int64_t first, int n, const std::vector<std::vector<double>>& v)>& f,
                std::string& error) {
    // False comes back both when a read fails and when f asks to stop; only the failed read sets
    // error here. An empty span succeeds without calling f.
    const std::size_t channels = src.positions.size();
    if (s.last < s.first) return true;
    // A block, or the span when it is shorter (no buffer larger than it is filled)
    const int rows = static_cast<int>(std::min<std::int64_t>(block_for(channels), s.last - s.first + 1));
    std::vector<std::vector<double>> v(channels, std::vector<double>(static_cast<std::size_t>(rows)));
    // With 1000 rows, a span of 0 to 2499 gives blocks of 1000, 1000 and 500. v[c][j] is the
    // sample at first + j of the c-th chosen channel. The buffers are reused, so f must copy what
    // it keeps, and in a short last block the rows from n on are left over from the block before.
    for (std::int64_t i = s.first; i <= s.last; i += rows) {
        const int n = static_cast<int>(std::min<std::int64_t>(rows, s.last - i + 1));
        for (std::size_t c = 0; c < channels; ++c)
            if (!src.data.read(src.positions[c], i, n, v[c].data(), error)) return false;
        if (!f(i, n, v)) return false;
    }
    return true;
}

std::int64_t first_index_at(const iwqf& d, std::int64_t micros) {
    DT::date t;
    t.micros = micros;
    std::int64_t index = 0;
    // Zero is also the answer when index_at() finds no index, and the caller cannot tell the two
    // apart.
    return d.index_at(t, true, index) ? index : 0;
}

// Splits the span at day boundaries counted from the Unix epoch. Each part excludes its end,
// unlike the span: sampled once a second from 23:59:50, indices 0 to 19 give 0 to 10 and 10 to 20.
std::vector<day_part> days_within(const iwqf& d, const span& s) {
    std::vector<day_part> days;
    if (s.last < s.first || d.sampling.micros <= 0) return days;
    const std::int64_t per_day = DT::units[0].micros;
    const auto day_of = [&](std::int64_t i) {
        const std::int64_t t = d.date.micros + i * d.sampling.micros - DT::unix_epoch;
        // Rounds down before the epoch too: one microsecond before it is day -1, where plain
        // division would give day 0.
        return t >= 0 ? t / per_day : -((-t + per_day - 1) / per_day);
    };
    for (std::int64_t day = day_of(s.first); day <= day_of(s.last); ++day) {
        day_part p;
        p.day = day;
        p.first = std::max(s.first, first_index_at(d, DT::unix_epoch + day * per_day));
        p.end = std::min(s.last + 1, first_index_at(d, DT::unix_epoch + (day + 1) * per_day));
        // Drops days without a sample, which occur when the sampling is longer than a day.
        if (p.end > p.first) days.push_back(p);
    }
    return days;
}
