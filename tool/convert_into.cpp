// wqftool convert --into DATASET: the inputs' samples into one continuous
// dataset, at the indices their times give. Each input is converted on its
// own first (into a staging folder beside the dataset), then written in:
// the dataset is made from the first input when it is missing, appended to
// in place under a rollback journal (the usual case: a new day costs in
// proportion to the day), or written anew through a staging folder when an
// input begins before it.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>

#include "converter/text.h"
#include "dataset/journal.h"
#include "dataset/stage.h"
#include "tool/convert.h"
#include "tool/wqftool.h"

namespace tool::convert {

namespace {

// What writing one input in did.
struct merge_counts {
    std::int64_t added = 0, identical = 0, replaced = 0;
};

// How the samples of the input s fall into the dataset t: s's index i is
// t's index i + shift; per channel, the indices t holds and s holds.
struct alignment {
    std::int64_t shift = 0;
    std::vector<std::int64_t> t_first, t_end, s_first, s_end;   // in t's indices
};

std::string channel_list(const iwqf& d) {
    std::string names;
    for (const auto& c : d.chans) append_item(names, " ", c->name);
    return names;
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

bool exists_dataset(const std::string& base) { return std::filesystem::exists(base + iwqf::ext); }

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
bool survey(iwqf& t, iwqf& s, const alignment& a, bool replace, merge_counts& n, std::vector<journal_region>& regions,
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
                                     " in the input (--replace writes the input's)",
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
bool rewrite_whole(staged_dataset& staged, const std::string& target, iwqf& t, iwqf& s, const alignment& a,
                   std::string& why) {
    std::int64_t first = 0, end = t.length;
    for (std::size_t c = 0; c < t.chans.size(); ++c) {
        first = std::min({first, a.s_first[c], a.t_first[c]});
        end = std::max({end, a.s_end[c], a.t_end[c], a.shift + s.length});
    }
    if (end - first > max_index) return why = "the dataset would span more samples than a dataset holds", false;
    wqf w;
    if (!w.create(staged.path())) return why = target + ": cannot be written: " + std::strerror(errno), false;
    const auto fill = [&]() {
        w.date.micros = t.date.micros + first * t.sampling.micros;
        w.sampling = t.sampling;
        w.length = static_cast<int>(end - first);
        w.site = t.site;
        w.latitude = t.latitude;
        w.longitude = t.longitude;
        w.height = t.height;
        w.comment = t.comment;
        std::vector<double> sv(block), tv(block), merged(block);
        for (std::size_t c = 0; c < t.chans.size(); ++c) {
            const chan& src = *t.chans[c];
            chan* ch = w.add(src.channel, src.code, 0);
            ch->scale = src.scale;
            ch->sensitivity = src.sensitivity;
            ch->base = src.base;
            ch->delay = src.delay;
            ch->name = src.name;
            ch->unit = src.unit;
            ch->rotation = src.rotation;
            ch->comment = src.comment;
            const std::int64_t from = std::min(a.s_first[c], a.t_first[c]), to = std::max(a.s_end[c], a.t_end[c]);
            for (std::int64_t i = from; i < to; i += block) {
                const int n = static_cast<int>(std::min<std::int64_t>(block, to - i));
                if (!read_at(*t.chans[c], i, n, tv.data()) || !read_at(*s.chans[c], i - a.shift, n, sv.data()))
                    return conversion_end::input_unreadable;
                for (int k = 0; k < n; ++k) merged[k] = std::isnan(sv[k]) ? tv[k] : sv[k];
                if (w.rewrite(ch->channel, n, merged.data(), static_cast<int>(i - first)) > 0)
                    return conversion_end::write_failed;
            }
        }
        return conversion_end::converted;
    };
    const conversion_end e = fill();
    if (e == conversion_end::input_unreadable) {
        w.clear_chans();
        return why = "the dataset or the input cannot be read", false;
    }
    if (e != conversion_end::converted || !w.close(0) || !staged.commit(false)) {
        why = target + ": cannot be written: " + (errno ? std::strerror(errno) : status_text(w.status));
        w.clear_chans();
        return false;
    }
    return true;
}

// The input converted into the staging folder, into the dataset at target.
bool merge(staged_dataset& staged, const std::string& target, const std::string& converted, bool replace, bool sync,
           merge_counts& n, std::string& why) {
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

std::string counts_text(const merge_counts& n) {
    return std::to_string(n.added) + " values added, " + std::to_string(n.identical) + " already there, " +
           std::to_string(n.replaced) + " replaced";
}

}   // namespace

int into(std::vector<job>& jobs, const settings& s) {
    const std::string target = s.into.size() > iwqf::ext.size() &&
                                       s.into.compare(s.into.size() - iwqf::ext.size(), iwqf::ext.size(), iwqf::ext) == 0
                                   ? s.into.substr(0, s.into.size() - iwqf::ext.size())
                                   : s.into;
    const std::string dir = header_dir(target).empty() ? std::string(".") : header_dir(target);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir))
        return error(dir + ": the dataset's directory cannot be made: " + (ec ? ec.message() : "it is not a directory"));
    sweep_staged(dir);
    {
        const directory_turn turn(dir);
        const bool pending = journal_pending(target);
        const int rolled = roll_back_journal(target);
        if (rolled == st_journal_damaged) return error(target + iwqf::ext + ": " + status_text(rolled));
        if (rolled != st_ok) return error(target + ": the append cut short cannot be rolled back: " + std::strerror(errno));
        if (pending && !s.quiet) std::cout << target << ": an append cut short was rolled back\n";
    }
    int failed = 0, done = 0;
    for (job& j : jobs) {
        if (!j.refused.empty()) {
            error(j.refused);
            ++failed;
            if (s.fail_fast) break;
            continue;
        }
        // Converted on its own first, beside the dataset.
        staged_dataset staged;
        if (!staged.begin(target, s.options.sync))
            return error(dir + ": a staging folder cannot be made: " + std::strerror(errno));
        convert_options opt = s.options;
        opt.threads = s.jobs;
        if (j.form->name != std::string("text")) opt.names.clear();
        // In a folder of its own inside the staging folder: the import
        // commits there, and the staging folder stays locked by this run.
        const std::string inner = header_dir(staged.path()) + "in";
        const std::string converted = inner + "/" + name_part(target);
        if (::mkdir(inner.c_str(), 0755) != 0)
            return error(inner + ": a staging folder cannot be made: " + std::strerror(errno));
        const conversion_end end =
            j.input.reopen() ? j.form->import(j.input, converted, opt, j.result) : conversion_end::input_unreadable;
        j.input.park();
        if (end != conversion_end::converted) {
            j.dataset = target;
            error(failure_text(j, end));
            ++failed;
            if (s.fail_fast) break;
            continue;
        }
        for (const auto& w : j.result.warnings) error("warning: " + w);
        const directory_turn turn(dir);
        std::string why;
        merge_counts n;
        bool ok;
        if (!exists_dataset(target)) {
            ok = move_dataset(converted, header_dir(staged.path())) && staged.commit(false);
            if (!ok) why = target + ": cannot be written: " + std::strerror(errno);
            n.added = j.result.samples * static_cast<std::int64_t>(j.result.channels.size());
            for (std::int64_t m : j.result.missing) n.added -= m;
        } else {
            ok = merge(staged, target, converted, s.replace, s.options.sync, n, why);
        }
        if (!ok) {
            error(j.path() + " -> " + target + ": " + why + " (the dataset is as it was)");
            ++failed;
            if (s.fail_fast) break;
            continue;
        }
        ++done;
        if (!s.quiet) std::cout << j.path() << " -> " << target << ": " << counts_text(n) << "\n";
    }
    if (!s.quiet) std::cout << "written into " << target << ": " << done << ", failed " << failed << "\n";
    return failed > 0 ? 1 : 0;
}

}   // namespace tool::convert
