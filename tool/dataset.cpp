// Datasets as the subcommands take them: opened with messages that name
// the cause, their windows from --from and --to, their channels by name.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "converter/text.h"
#include "dataset/stage.h"
#include "tool/wqftool.h"

namespace tool {

// Opens one dataset and, when that fails, prints the most specific cause it can find before it
// returns false, so callers add no message of their own. The tests run from the special cases to
// the general status text at the end. A dataset that opens is still refused unless its sampling is
// above 0, because times are worked out from it.
bool open_dataset(const std::string& name, iwqf& d) {
    if (d.open(name)) {
        if (d.sampling.micros > 0) return true;
        error(d.file + iwqf::ext + ": the header's sampling is negative (" + d.sampling.get() +
              "): its samples have no times");
        return false;
    }
    const std::string header = d.file + iwqf::ext;
    struct stat st;
    // The user may have named a recording instead of a dataset. The comma after error(...) drops
    // the status it returns and makes the function's result false, a form used throughout these
    // functions.
    if (d.status == st_header_unreadable && name == d.file && ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return error(name + " is a file, not a dataset (it has no header " + header +
                     "): if it is a recording, convert it first (wqftool convert " + name + " -o DIR)"),
               false;
    // The same status as in the test above, with another cause. Both have to come before the
    // general text, which would just report the header as unreadable.
    if (d.status == st_header_unreadable && commit_interrupted(d.file))
        return error(d.file +
                     ": a conversion was cut short while it replaced this dataset (the new one is complete "
                     "beside it); the next conversion into " +
                     (header_dir(d.file).empty() ? std::string(".") : header_dir(d.file)) + " finishes it"),
               false;
    if (d.status == 3) return error(header + ": the header file cannot be opened: " + why_not_opened(header)), false;
    // The status alone does not settle the cause; this message is for names that change when their
    // blanks are collapsed.
    if (d.status == 19 && !name_reads_back(d.file))
        return error(header + ": the dataset's name '" + name_part(d.file) +
                     "' has leading, trailing or repeated blanks, or tabs, which the header's file value "
                     "cannot keep (it reads back as '" +
                     collapse_blanks(name_part(d.file)) + "'): rename the dataset's files to a name without them"),
               false;
    error(header + ": " + status_text(d.status));
    return false;
}

// Four digits and a '-' mark the ISO form, as in 2024-03-01; 01.03.2024 has a '3' in fifth place
// and is read day-first. The length is tested first so that text[4] exists.
bool parse_time(const std::string& text, DT::date& out) {
    const bool iso = text.size() >= 5 && text[4] == '-' && std::all_of(text.begin(), text.begin() + 4, ::isdigit);
    return iso ? out.set_iso(text) : out.set(text);
}

// Each dataset is handed over to the series as soon as it opens, and finish then checks the series
// as a whole. On false the message is already printed and out may hold part of the datasets, so it
// should not be used.
bool open_series(const std::vector<std::string>& arguments, series& out) {
    std::vector<std::string> paths;
    std::string why;
    if (!expand_series(arguments, paths, why)) return error(why), false;
    for (const auto& p : paths) {
        auto d = std::make_unique<iwqf>();
        if (!open_dataset(p, *d)) return false;
        out.add(std::move(d));
    }
    if (!out.finish(why)) return error(why), false;
    return true;
}

int select_span(const series& data, const std::string& from, const std::string& to, span& out) {
    const iwqf& d = data.head();
    DT::date a, b;
    if (!from.empty() && !parse_time(from, a))
        return usage_error(
            "--from: not a time (ISO 8601 such as 2024-03-01T03:00:00, or day-first such as "
            "\"01.03.2024 03:00:00\"): '" +
            from + "'");
    if (!to.empty() && !parse_time(to, b))
        return usage_error(
            "--to: not a time (ISO 8601 such as 2024-03-01T03:00:00, or day-first such as "
            "\"01.03.2024 03:00:00\"): '" +
            to + "'");
    // Whole seconds are shown without a fraction, other times with all six digits, so that the
    // message does not hide why a window is empty.
    const auto text = [](const DT::date& t) { return t.iso(t.micros % 1000000 == 0 ? 0 : 6); };
    if (!from.empty() && !to.empty() && a.micros > b.micros)
        return error("the window is inverted: --from " + text(a) + " is after --to " + text(b));
    // Without a window, the span where samples are held; a window reaches
    // as far as the series' indices.
    const span held = held_span(data);
    // A bound that is given starts from the whole series, one that is not from the held samples.
    // With --from alone, the window still ends at the last held sample.
    out.first = from.empty() ? held.first : 0;
    out.last = to.empty() ? held.last : data.length() - 1;
    std::int64_t i;
    if (!from.empty() && d.index_at(a, true, i)) out.first = std::max<std::int64_t>(i, 0);
    // The -1 stands for an end before the first sample. With 100 samples and an index of -5, last
    // becomes -1, which is below any first and so leads to the message below; cutting at 0 would
    // wrongly select sample 0.
    if (!to.empty() && d.index_at(b, false, i)) out.last = std::min(out.last, std::max<std::int64_t>(i, -1));
    // Without --from and --to an empty span is no error here and is returned with status 0, as it
    // is for a series of length 0; callers have to expect last below first.
    if (data.length() > 0 && out.first > out.last && (!from.empty() || !to.empty()))
        return error("the window " + (from.empty() ? std::string("(start)") : text(a)) + " to " +
                     (to.empty() ? std::string("(end)") : text(b)) + " holds no sample of " + series_name(data) + " (" +
                     iso_time_text(d, 0) + " to " + iso_time_text(d, data.length() - 1) + ")");
    return 0;
}

bool pick_channels(const iwqf& d, const std::vector<std::string>& names, std::vector<std::size_t>& out) {
    std::string why;
    // The leading :: reaches the global function of the same name, which gives its cause in why;
    // this one prints it. read_block and for_blocks below are wrapped in the same way.
    if (::pick_channels(d, names, out, why)) return true;
    return error(why), false;
}

namespace {
// Starts at 1000 to stay clear of option letters and of the codes a subcommand defines for itself,
// such as 256 in coverage. A new code here must stay below 1100, where those of the derived
// commands begin.
enum { o_from = 1000, o_to, o_channels, o_prefer, o_ignore_flags };
}

void add_reading_options(std::vector<::option>& table) {
    table.push_back({"from", required_argument, nullptr, o_from});
    table.push_back({"to", required_argument, nullptr, o_to});
    table.push_back({"channels", required_argument, nullptr, o_channels});
    table.push_back({"prefer", required_argument, nullptr, o_prefer});
    table.push_back({"ignore-flags", no_argument, nullptr, o_ignore_flags});
}

// True means the option was one of these and is stored; false leaves it to the caller to try its
// own codes. An option given twice keeps the later value, also for --channels, whose list is
// replaced and not extended.
bool take_reading_option(int code, const char* value, reading& r) {
    switch (code) {
    case o_from: r.from = value; return true;
    case o_to: r.to = value; return true;
    case o_channels: r.channels = comma_list(value); return true;
    case o_prefer: r.prefer = value; return true;
    case o_ignore_flags: r.ignore_flags = true; return true;
    default: return false;
    }
}

// A plain pointer to a literal is set before any code runs, so the help strings that other files
// build from it at start-up can rely on it. A std::string here would depend on the order in which
// the files are initialised.
const char* const reading_help =
    "      --from TIME, --to TIME\n"
    "                        only the samples within the window; TIME is ISO 8601\n"
    "                        (2020-01-01T00:10:00, 2020-01-01) or day-first\n"
    "                        (\"01.01.2020 00:10:00\"), in UTC\n"
    "      --channels A,B    the channels, by name (default: all)\n"
    "      --prefer newer|older\n"
    "                        of a series: where two datasets disagree, the one\n"
    "                        whose header was written later (or earlier) wins\n"
    "                        (without it, a disagreement is an error)\n"
    "      --ignore-flags    read flagged samples as recorded (default: as missing)\n";

int select(const std::vector<std::string>& arguments, const reading& r, selection& out) {
    if (!r.prefer.empty() && r.prefer != "newer" && r.prefer != "older")
        return usage_error("--prefer: newer or older, not '" + r.prefer + "'");
    if (!open_series(arguments, out.data)) return 1;
    // Both settings are made before select_span, which asks the series for its held span. No
    // preference is the default.
    out.data.set_prefer(r.prefer == "newer"   ? series::prefer::newer
                        : r.prefer == "older" ? series::prefer::older
                                              : series::prefer::none);
    out.data.honour_flags(!r.ignore_flags);
    if (const int st = select_span(out.data, r.from, r.to, out.s); st != 0) return st;
    return pick_channels(out.data.head(), r.channels, out.positions) ? 0 : 1;
}

bool read_block(chan& c, int n, double* values, std::int64_t index) {
    std::string why;
    if (::read_block(c, n, values, index, why)) return true;
    error(why);
    return false;
}

bool for_blocks(series_channels& src, const span& s,
                const std::function<bool(std::int64_t first, int n, const std::vector<std::vector<double>>& v)>& f) {
    std::string why;
    if (::for_blocks(src, s, f, why)) return true;
    // A stop without a cause in why prints nothing, but the caller still gets false.
    if (!why.empty()) error(why);
    return false;
}

// A series of three reads "first .. last (3 datasets)", with the names in the order the series
// keeps them.
std::string series_name(const series& s) {
    if (s.size() <= 1) return s.head().file;
    return s.at(0).d->file + " .. " + s.at(s.size() - 1).d->file + " (" + std::to_string(s.size()) + " datasets)";
}

}   // namespace tool
