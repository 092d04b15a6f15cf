// Writing new samples into a dataset (append.h).
#include "dataset/append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "dataset/journal.h"
#include "dataset/wqf.h"

namespace {

constexpr int block = 65536;   // samples of a channel read at a time

// How the samples of the input s fall into the dataset t: s's index i is
// t's index i + shift; per channel, the indices t holds and s holds.
struct alignment {
    std::int64_t shift = 0;
    std::vector<std::int64_t> t_first, t_end, s_first, s_end;   // in t's indices
};

std::string channel_list(const iwqf& d) {
    std::string names;
    for (const auto& c : d.chans) names += (names.empty() ? "" : " ") + c->name;
    return names;
}

// The shortest text that reads back as x.
std::string number_text(double x) {
    char buf[32];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, x).ptr);
}

// Whether s can go into t, and where; why says what differs.
bool align(const iwqf& t, const iwqf& s, alignment& a, std::string& why) {
    if (s.sampling.micros != t.sampling.micros)
        return why = "its sampling is " + s.sampling.get() + ", the dataset's " + t.sampling.get(), false;
    if (channel_list(s) != channel_list(t))
        return why = "its channels are " + channel_list(s) + ", the dataset's " + channel_list(t), false;
    const std::int64_t d = s.date.micros - t.date.micros;
    if (d % t.sampling.micros != 0)
        return why = "its samples fall between the dataset's (its first at " + s.date.iso(6) + ", the dataset's every " +
                     t.sampling.get() + " from " + t.date.iso(6) + ")",
               false;
    a.shift = d / t.sampling.micros;
    for (std::size_t c = 0; c < t.chans.size(); ++c) {
        const chan &tc = *t.chans[c], &sc = *s.chans[c];
        a.t_first.push_back(tc.offset);
        a.t_end.push_back(static_cast<std::int64_t>(tc.offset) + tc.length);
        a.s_first.push_back(a.shift + sc.offset);
        a.s_end.push_back(a.shift + sc.offset + sc.length);
        if (t.chans[c]->unit != s.chans[c]->unit)
            return why = "its channel " + sc.name + " is in '" + sc.unit + "', the dataset's in '" + tc.unit + "'", false;
    }
    return true;
}

// Values of a channel at dataset indices [index, index + n), NaN where the
// channel holds none, also before index 0; false for a read error.
bool read_at(chan& c, std::int64_t index, int n, double* out) {
    const int skip = static_cast<int>(std::clamp<std::int64_t>(-index, 0, n));
    std::fill(out, out + skip, std::numeric_limits<double>::quiet_NaN());
    return n == skip || c.read(n - skip, out + skip, static_cast<int>(index + skip)) <= 0;
}

// Moves the files of the dataset at base (its header and sample files,
// which it names relative to its folder) into the folder dir.
bool move_dataset(const std::string& base, const std::string& dir) {
    std::vector<std::string> files{base + iwqf::ext};
    {
        iwqf d;
        if (!d.open(base)) return false;
        for (const auto& c : d.chans) files.push_back(c->file);
    }
    for (const std::string& f : files)
        if (::rename(f.c_str(), (dir + name_part(f)).c_str()) != 0) return false;
    return true;
}

std::string at_text(const iwqf& t, std::int64_t index) {
    DT::date when;
    return t.time_at(index, when) ? when.iso(when.micros % 1000000 ? 6 : 0) : std::string("out of range");
}

// Walks channel c where s holds samples, in blocks: f(index, n, values of
// s, values of t there, NaN where t holds none). False with why.
template <class F>
bool walk(iwqf& t, iwqf& s, const alignment& a, std::size_t c, F&& f, std::string& why) {
    std::vector<double> sv(block), tv(block);
    chan &tc = *t.chans[c], &sc = *s.chans[c];
    for (std::int64_t i = a.s_first[c]; i < a.s_end[c]; i += block) {
        const int n = static_cast<int>(std::min<std::int64_t>(block, a.s_end[c] - i));
        int r = sc.read(n, sv.data(), static_cast<int>(i - a.shift));
        if (r > 0) return why = read_failure(sc, r), false;
        std::fill(tv.begin(), tv.begin() + n, std::numeric_limits<double>::quiet_NaN());
        if (i < a.t_end[c] && i + n > a.t_first[c] && i >= 0) {
            r = tc.read(n, tv.data(), static_cast<int>(i));
            if (r > 0) return why = read_failure(tc, r), false;
        }
        if (!f(i, n, sv.data(), tv.data())) return false;
    }
    sc.release();
    tc.release();
    return true;
}

// Counts what the input adds, repeats and replaces; refuses a value that
// differs from the dataset's without --replace, or that the dataset's
// channel cannot store. The regions of the sample files it will overwrite
// go to regions.
bool survey(iwqf& t, iwqf& s, const alignment& a, bool replace, append_counts& n, std::vector<journal_region>& regions,
            std::string& why) {
    for (std::size_t c = 0; c < t.chans.size(); ++c) {
        const chan& tc = *t.chans[c];
        const bool ok = walk(
            t, s, a, c,
            [&](std::int64_t i, int m, const double* sv, const double* tv) {
                std::int64_t changed_first = -1, changed_end = -1;
                for (int k = 0; k < m; ++k) {
                    if (std::isnan(sv[k])) continue;
                    if (tc.unstorable(1, sv + k) > 0)
                        return why = tc.name + " at " + at_text(t, i + k) + " is " + number_text(sv[k]) +
                                     ", which the dataset's channel (" + code_name(tc.code) + ") cannot store",
                               false;
                    if (std::isnan(tv[k])) ++n.added;
                    else if (sv[k] == tv[k]) {
                        ++n.identical;
                        continue;
                    } else if (!replace) {
                        return why = tc.name + " at " + at_text(t, i + k) + " is " + number_text(tv[k]) +
                                     " in the dataset and " + number_text(sv[k]) +
                                     " in the input (a replacing append writes the input's)",
                               false;
                    } else {
                        ++n.replaced;
                    }
                    if (i + k < a.t_end[c]) {
                        if (changed_first < 0) changed_first = i + k;
                        changed_end = i + k + 1;
                    }
                }
                if (changed_first >= 0)
                    regions.push_back({tc.channel, record_pos(tc, changed_first),
                                       record_pos(tc, changed_end) - record_pos(tc, changed_first)});
                return true;
            },
            why);
        if (!ok) return false;
    }
    return true;
}

// Writes the input's values into the dataset opened for update: where the
// input holds one; the dataset's own elsewhere.
bool write_in(wqf& w, iwqf& t, iwqf& s, const alignment& a, std::string& why) {
    std::vector<double> merged(block);
    for (std::size_t c = 0; c < t.chans.size(); ++c) {
        const int channel = w.chans[c]->channel;
        const bool ok = walk(
            t, s, a, c,
            [&](std::int64_t i, int m, const double* sv, const double* tv) {
                bool changes = false;
                for (int k = 0; k < m; ++k) {
                    merged[k] = std::isnan(sv[k]) ? tv[k] : sv[k];
                    const bool same = merged[k] == tv[k] || (std::isnan(merged[k]) && std::isnan(tv[k]));
                    changes = changes || !same;
                }
                if (!changes && i + m <= a.t_end[c]) return true;   // as it is
                if (w.rewrite(channel, m, merged.data(), static_cast<int>(i)) > 0)
                    return why = w.chans[c]->file + ": cannot be written: " + std::strerror(errno ? errno : EIO), false;
                return true;
            },
            why);
        if (!ok) return false;
    }
    return true;
}

// The dataset at target, written anew with the input's samples where they
// begin before its own: in the staging folder, then moved into place (the
// caller holds the directory's turn).
enum class fill_end { filled, unreadable, write_failed };

bool rewrite_whole(staged_dataset& staged, const std::string& target, iwqf& t, iwqf& s, const alignment& a,
                   std::string& why) {
    std::int64_t first = 0, end = t.length;
    for (std::size_t c = 0; c < t.chans.size(); ++c) {
        first = std::min({first, a.s_first[c], a.t_first[c]});
        end = std::max({end, a.s_end[c], a.t_end[c], a.shift + s.length});
    }
    if (end - first > max_index) return why = "the dataset would span more samples than a dataset holds", false;
    wqf w;
    if (!w.create(staged.path(), t, true)) return why = target + ": cannot be written: " + std::strerror(errno), false;
    const auto fill = [&]() {
        w.date.micros = t.date.micros + first * t.sampling.micros;
        w.length = static_cast<int>(end - first);
        std::vector<double> sv(block), tv(block), merged(block);
        for (std::size_t c = 0; c < t.chans.size(); ++c) {
            chan* ch = w.chans[c].get();
            const std::int64_t from = std::min(a.s_first[c], a.t_first[c]), to = std::max(a.s_end[c], a.t_end[c]);
            for (std::int64_t i = from; i < to; i += block) {
                const int n = static_cast<int>(std::min<std::int64_t>(block, to - i));
                if (!read_at(*t.chans[c], i, n, tv.data()) || !read_at(*s.chans[c], i - a.shift, n, sv.data()))
                    return fill_end::unreadable;
                for (int k = 0; k < n; ++k) merged[k] = std::isnan(sv[k]) ? tv[k] : sv[k];
                if (w.rewrite(ch->channel, n, merged.data(), static_cast<int>(i - first)) > 0) return fill_end::write_failed;
            }
        }
        return fill_end::filled;
    };
    const fill_end e = fill();
    if (e == fill_end::unreadable) {
        w.clear_chans();
        return why = "the dataset or the input cannot be read", false;
    }
    if (e != fill_end::filled || !w.close(0) || !staged.commit(false)) {
        why = target + ": cannot be written: " + (errno ? std::strerror(errno) : status_text(w.status));
        w.clear_chans();
        return false;
    }
    return true;
}

// The input converted into the staging folder, into the dataset at target.
bool merge(staged_dataset& staged, const std::string& target, const std::string& converted, bool replace, bool sync,
           append_counts& n, std::string& why) {
    iwqf t, s;
    if (!s.open(converted)) return why = converted + iwqf::ext + ": " + status_text(s.status), false;
    if (!t.open(target)) return why = target + iwqf::ext + ": " + status_text(t.status), false;
    alignment a;
    if (!align(t, s, a, why)) return false;
    std::vector<journal_region> regions;
    if (!survey(t, s, a, replace, n, regions, why)) return false;
    // Samples before a channel's first: the files would have to grow at
    // their start.
    bool before = a.shift < 0;
    for (std::size_t c = 0; c < t.chans.size(); ++c)
        before = before || (a.s_end[c] > a.s_first[c] && a.s_first[c] < a.t_first[c]);
    if (before) return rewrite_whole(staged, target, t, s, a, why);
    if (n.added + n.replaced == 0 && a.shift + s.length <= t.length) return true;   // nothing new
    journal j;
    if (!j.begin(t, regions, sync))
        return why = journal_path(target) + ": the journal cannot be written: " + std::strerror(errno), false;
    wqf w;
    if (!w.open(target)) return why = target + iwqf::ext + ": " + status_text(w.status), false;
    if (!write_in(w, t, s, a, why)) return false;
    w.length = static_cast<int>(std::max<std::int64_t>(t.length, a.shift + s.length));
    if (!w.close(0)) return why = target + iwqf::ext + ": " + status_text(w.status), false;
    if (!j.commit()) return why = target + ": the append cannot be made durable: " + std::strerror(errno), false;
    return true;
}

bool exists_dataset(const std::string& base) {
    struct stat st;
    return ::stat((base + iwqf::ext).c_str(), &st) == 0;
}

std::string dir_of(const std::string& base) { return header_dir(base).empty() ? std::string(".") : header_dir(base); }

}   // namespace

bool append_stage::begin(const std::string& target, bool sync) {
    target_ = target;
    sync_ = sync;
    if (!staged_.begin(target, sync)) return false;
    // In a folder of its own inside the staging folder: an input written by
    // an import commits there, and the staging folder stays this run's.
    const std::string inner = header_dir(staged_.path()) + "in";
    if (::mkdir(inner.c_str(), 0755) != 0) return false;
    input_ = inner + "/" + name_part(target);
    return true;
}

bool append_stage::commit(bool replace, append_counts& n, std::string& why, std::int64_t held) {
    const directory_turn turn(dir_of(target_));
    if (!exists_dataset(target_) && held >= 0) {
        n.added = held;
        if (move_dataset(input_, header_dir(staged_.path())) && staged_.commit(false)) return true;
        return why = target_ + ": cannot be written: " + std::strerror(errno), false;
    }
    if (!exists_dataset(target_)) {
        iwqf s;
        if (!s.open(input_)) return why = input_ + iwqf::ext + ": " + status_text(s.status), false;
        for (const auto& c : s.chans) {
            double values[block];
            for (std::int64_t i = c->offset; i < static_cast<std::int64_t>(c->offset) + c->length; i += block) {
                const int m = static_cast<int>(std::min<std::int64_t>(block, c->offset + c->length - i));
                if (c->read(m, values, static_cast<int>(i)) > 0) break;
                for (int k = 0; k < m; ++k) n.added += !std::isnan(values[k]);
            }
            c->release();
        }
        s.close();
        if (move_dataset(input_, header_dir(staged_.path())) && staged_.commit(false)) return true;
        return why = target_ + ": cannot be written: " + std::strerror(errno), false;
    }
    return merge(staged_, target_, input_, replace, sync_, n, why);
}

int settle_appends(const std::string& target, bool& rolled_back) {
    const directory_turn turn(dir_of(target));
    rolled_back = journal_pending(target);
    const int rolled = roll_back_journal(target);
    if (rolled != st_ok) rolled_back = false;
    return rolled;
}
