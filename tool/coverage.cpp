// wqftool coverage: per UTC day and channel, how much of the day holds
// values and its longest gap, with totals; as text, JSON or a picture (one
// band per year, a strip per channel, a cell per day coloured by coverage).
//
// The days are counted on all cores, each day reading the datasets that
// meet it with sample files of its own; a day is the samples of the grid
// that fall in it and in the span (what the series holds, or the window
// asked for), whether or not a dataset reaches them.
#include <getopt.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "tool/drawing.h"
#include "tool/json.h"
#include "tool/wqftool.h"

namespace tool {

namespace {

constexpr std::int64_t day_us = DT::us_per_day;

// A run of missing samples: how many, and the index of the first.
struct gap {
    std::int64_t length = 0, start = -1;
    // Takes a run just when it is strictly longer than the one kept, so of two equal runs the
    // first one offered stays, and a run of 0 changes nothing. Callers can therefore offer a run
    // without testing whether it is empty.
    void keep_longer(std::int64_t n, std::int64_t at) {
        if (n > length) length = n, start = at;
    }
};

// One channel on one day.
struct cell {
    std::int64_t values = 0;    // held and not flagged
    std::int64_t flagged = 0;   // held and flagged
    gap longest;
    // Kept so that total_of can join a gap that crosses midnight: the trailing run of one day
    // continues into the leading run of the next.
    std::int64_t leading = 0, trailing = 0;   // missing samples at the day's start and end
};

struct day_cover {
    std::int64_t day = 0;              // days since 1970-01-01
    // These follow the span asked for, not the series, so first can lie below 0 and end beyond the
    // series' length. The difference end - first is what coverage is measured against.
    std::int64_t first = 0, end = 0;   // the grid indices of the day: [first, end)
    std::vector<cell> cells;           // per channel chosen
};

// Counts one day of one channel from what the datasets hold.
bool count_day(const series& data, std::size_t c, day_cover& day, cell& out, std::string& why) {
    // Only indices the series has can be asked of it, so the day is cut to [0, length). What is
    // cut off still counts as missing and is added to the runs by hand, before and after the loop.
    const std::int64_t from = std::max<std::int64_t>(day.first, 0), to = std::min(day.end, data.length());
    std::vector<char> held;
    // For a day that begins before the series, say [-30, 70), the loop starts at 0 with a run of
    // 30 whose first index is -30, so the missing head counts towards both leading and longest.
    std::int64_t run = from - day.first, run_start = day.first;   // indices before the series are missing
    for (std::int64_t i = from; i < to; i += block) {
        const int n = static_cast<int>(std::min<std::int64_t>(block, to - i));
        if (!data.holds(c, i, n, held, why)) return false;
        for (int k = 0; k < n; ++k) {
            if (held[static_cast<std::size_t>(k)]) {
                // While values is still 0 this is the first held sample of the day, so the run
                // before it is the leading one. Flagged samples count as held here, and so they
                // end a run as well.
                if (out.values == 0 && run > 0) out.leading = run;
                out.longest.keep_longer(run, run_start);
                ++out.values;
                run = 0;
            } else if (run++ == 0) {
                // The post-increment makes this true just for the first missing sample of a run,
                // the one whose index the gap reports. The run carries over from block to block,
                // so a gap across a block boundary stays whole.
                run_start = i + k;
            }
        }
    }
    // The series ends inside the day or before it. In a day [0, 1440) of a series of 1000 samples,
    // last held at 989, the run of 10 from 990 grows by 440 to 450 and keeps its start. Without an
    // open run, a new one starts where the data end, or at the day's first index if that is later.
    if (to < day.end) {
        if (run == 0) run_start = std::max(to, day.first);
        run += day.end - std::max(to, day.first);
    }
    out.longest.keep_longer(run, run_start);
    out.trailing = run;
    // Nothing was held, so no sample set leading, and the one run is both leading and trailing.
    // This has to be decided before the flagged samples are taken off values, or a day with
    // flagged samples alone would look empty.
    if (out.values == 0) out.leading = run;
    // What flags cover of the samples held is shown apart from them.
    for (const auto& [first, last] : data.flagged(c, from, to - 1))
        for (std::int64_t i = first; i <= last; i += block) {
            // Flagged ranges include their last index, hence the + 1. The samples are asked for
            // again because a range may also cover missing ones, which must not be counted as
            // flagged. Ranges have to be disjoint, since a sample in two of them would be taken
            // off values twice.
            const int n = static_cast<int>(std::min<std::int64_t>(block, last + 1 - i));
            if (!data.holds(c, i, n, held, why)) return false;
            for (int k = 0; k < n; ++k) out.flagged += held[static_cast<std::size_t>(k)] != 0;
        }
    // From here on values leaves the flagged samples out; whoever needs to know whether anything
    // was held has to add flagged again, as total_of does.
    out.values -= out.flagged;
    return true;
}

// Every day of the span, counted on all cores; false after the message.
bool count_days(const series& data, const std::vector<std::size_t>& positions, const span& s, std::vector<day_cover>& days) {
    // All the days are put in place before a thread starts. The vector does not grow after that,
    // so the threads can hold references to its elements.
    for (const day_part& p : days_within(data.head(), s)) {
        day_cover c;
        c.day = p.day;
        c.first = p.first;
        c.end = p.end;
        c.cells.resize(positions.size());
        days.push_back(std::move(c));
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex m;
    std::string why;
    const auto work = [&] {
        std::string mine;
        // The shared counter hands each day to one thread, which alone writes that day's cells, so
        // the results need no lock. The counter may run past the last day, once per thread, and
        // that ends the loop. A failure elsewhere stops a thread before it takes another day.
        for (std::size_t k; !failed && (k = next++) < days.size();)
            for (std::size_t c = 0; c < positions.size(); ++c)
                if (!count_day(data, positions[c], days[k], days[k].cells[c], mine)) {
                    std::lock_guard<std::mutex> g(m);
                    // Several threads can fail at about the same time; exchange lets the first one
                    // set the message and drops the others. The lock keeps the write to why to one
                    // thread at a time.
                    if (!failed.exchange(true)) why = mine;
                    return;
                }
    };
    // hardware_concurrency may return 0 when it does not know, which the lower bound turns into 1.
    // More threads than days would find nothing to do.
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, days.size());
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    // The calling thread works too, which is why the pool is started from 1. The join after it
    // must come before failed and why are read, since until then a thread may still write them.
    work();
    for (auto& t : pool) t.join();
    if (failed) return error(why), false;
    return true;
}

// The totals of a channel over the days: values, samples and the longest
// gap, which may run across days.
struct total {
    std::int64_t values = 0, samples = 0, flagged = 0;
    gap longest;
};
// Walks the days in order and carries the open run from one to the next. With 60 samples missing
// at the end of one day, an empty day of 1440 and 30 missing at the start of the third, the gap is
// 60 + 1440 + 30 = 1530, starting 60 before the first day's end. It relies on each day beginning
// at the index where the one before it ended.
total total_of(const std::vector<day_cover>& days, std::size_t c) {
    total t;
    std::int64_t run = 0, run_start = -1;
    for (const day_cover& d : days) {
        const cell& x = d.cells[c];
        t.values += x.values;
        t.flagged += x.flagged;
        t.samples += d.end - d.first;
        // Flagged samples are held, so a day that has just those does not continue a gap, although
        // its values are 0.
        if (x.values + x.flagged == 0) {
            if (run == 0) run_start = d.first;
            run += d.end - d.first;
            continue;
        }
        // With no run carried over, the gap starts with this day; otherwise the start found on an
        // earlier day stays.
        if (x.leading > 0 && run == 0) run_start = d.first;
        t.longest.keep_longer(run + x.leading, run_start);
        // The joined run covers the day's start only. This adds the gaps within the day, and the
        // trailing run is then carried on, to be offered once its end is known.
        t.longest.keep_longer(x.longest.length, x.longest.start);
        run = x.trailing;
        run_start = d.end - x.trailing;
    }
    // A gap that lasts to the end of the span has no later sample to close it, so it is offered
    // here.
    t.longest.keep_longer(run, run_start);
    return t;
}

// The day number is turned into microseconds on the scale of DT::date, and the first ten
// characters of the ISO text are the date: day 0 gives 1970-01-01.
std::string date_text(std::int64_t day) {
    DT::date t;
    t.micros = DT::unix_epoch + day * day_us;
    return t.iso(0).substr(0, 10);
}

// Two decimals, so 1 of 3 gives 33.33%. The rounding can hide a small loss: 86399 of 86400 prints
// as 100.00%, and just the gap column then tells that a sample is missing. An empty whole gives
// 0.00% instead of a division by zero.
std::string percent(std::int64_t part, std::int64_t whole) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f%%",
                  whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
    return buf;
}

// "-", or "90 from 2014-11-02T06:00:00Z".
std::string gap_text(const iwqf& d, const gap& g) {
    return g.length > 0 ? std::to_string(g.length) + " from " + iso_time_text(d, g.start) : std::string("-");
}

void print_text(const selection& sel, const std::vector<day_cover>& days) {
    const iwqf& d = sel.data.head();
    // The flagged column only where something is flagged.
    bool any_flagged = false;
    for (const day_cover& day : days)
        for (const cell& x : day.cells) any_flagged = any_flagged || x.flagged > 0;
    // Pads to ten columns to match the heading, so 42 gets eight blanks before it. The min keeps
    // the unsigned subtraction from wrapping round for a number longer than that. With nothing
    // flagged the text is empty and the column vanishes from the row.
    const auto flagged_text = [&](std::int64_t n) {
        return any_flagged ? (std::string(10 - std::min<std::size_t>(10, std::to_string(n).size()), ' ') + std::to_string(n))
                           : std::string();
    };
    char line[256];
    std::snprintf(line, sizeof line, "%-12s%-10s%10s%s%10s  %s\n", "day", "channel", "values",
                  any_flagged ? "   flagged" : "", "coverage", "longest gap");
    std::cout << line;
    for (const day_cover& day : days)
        for (std::size_t c = 0; c < sel.positions.size(); ++c) {
            const cell& x = day.cells[c];
            std::snprintf(line, sizeof line, "%-12s%-10s%10lld%s%10s  %s\n", date_text(day.day).c_str(),
                          d.chans[sel.positions[c]]->name.c_str(), static_cast<long long>(x.values),
                          flagged_text(x.flagged).c_str(), percent(x.values, day.end - day.first).c_str(),
                          gap_text(d, x.longest).c_str());
            std::cout << line;
        }
    for (std::size_t c = 0; c < sel.positions.size(); ++c) {
        // Taken from the counts of all days, not as a mean of the daily shares, so a day cut short
        // by the window weighs by its samples. Without any days the row shows 0, 0.00% and "-".
        const total t = total_of(days, c);
        std::snprintf(line, sizeof line, "%-12s%-10s%10lld%s%10s  %s\n", "total", d.chans[sel.positions[c]]->name.c_str(),
                      static_cast<long long>(t.values), flagged_text(t.flagged).c_str(),
                      percent(t.values, t.samples).c_str(), gap_text(d, t.longest).c_str());
        std::cout << line;
    }
}

std::string json_gap(const iwqf& d, const gap& g) {
    if (g.length == 0) return "null";
    // The "to" time is that of the last missing sample, not of the first one held again: a gap of
    // 3 from index 100 ends at 102.
    return "{\"samples\": " + json_number(g.length) + ", \"from\": " + json_text(iso_time_text(d, g.start)) +
           ", \"to\": " + json_text(iso_time_text(d, g.start + g.length - 1)) + "}";
}

void print_json(const selection& sel, const std::vector<day_cover>& days) {
    const iwqf& d = sel.data.head();
    std::string o = "{\"series\": " + json_text(series_name(sel.data)) + ", \"sampling\": " + json_text(d.sampling.get()) +
                    ", \"channels\": [";
    for (std::size_t c = 0; c < sel.positions.size(); ++c)
        o += std::string(c ? ", " : "") + json_text(d.chans[sel.positions[c]]->name);
    o += "], \"days\": [";
    for (std::size_t k = 0; k < days.size(); ++k) {
        const day_cover& day = days[k];
        o += std::string(k ? ", " : "") + "{\"day\": " + json_text(date_text(day.day)) +
             ", \"samples\": " + json_number(day.end - day.first) + ", \"channels\": [";
        // The cells carry no channel name; they stand in the order of the "channels" list at the
        // top, which comes from the same positions.
        for (std::size_t c = 0; c < day.cells.size(); ++c) {
            const cell& x = day.cells[c];
            // A share from 0 to 1, unlike the per cent of the text output.
            const double f =
                day.end > day.first ? static_cast<double>(x.values) / static_cast<double>(day.end - day.first) : 0;
            o += std::string(c ? ", " : "") + "{\"values\": " + json_number(x.values) +
                 ", \"flagged\": " + json_number(x.flagged) + ", \"coverage\": " + json_number(f) +
                 ", \"longest_gap\": " + json_gap(d, x.longest) + "}";
        }
        o += "]}";
    }
    o += "], \"total\": [";
    for (std::size_t c = 0; c < sel.positions.size(); ++c) {
        const total t = total_of(days, c);
        o += std::string(c ? ", " : "") + "{\"channel\": " + json_text(d.chans[sel.positions[c]]->name) +
             ", \"values\": " + json_number(t.values) + ", \"flagged\": " + json_number(t.flagged) +
             ", \"samples\": " + json_number(t.samples) + ", \"coverage\": " +
             json_number(t.samples > 0 ? static_cast<double>(t.values) / static_cast<double>(t.samples) : 0.0) +
             ", \"longest_gap\": " + json_gap(d, t.longest) + "}";
    }
    std::cout << o << "]}\n";
}

// The colour of a coverage from 0 (red) through yellow to 1 (green); a day
// that holds nothing is grey.
void set_colour(cairo_t* cr, std::int64_t values, std::int64_t samples) {
    // Flagged samples are not part of values, so a day with nothing but those is grey too.
    if (values == 0) return cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
    const double f = samples > 0 ? static_cast<double>(values) / static_cast<double>(samples) : 0;
    // A complete day has a green of its own, apart from the scale, so that a day short of a single
    // sample can still be told from it.
    if (f >= 1) return cairo_set_source_rgb(cr, 0.10, 0.60, 0.25);
    // Below one half green rises while red stays, above it red falls while green stays. Both
    // halves meet at 0.85 and 0.80, so the colour does not jump: 0.25 gives red 0.85 and green
    // 0.475, and 0.75 gives red 0.55 and green 0.80.
    const double r = f < 0.5 ? 0.85 : 0.85 - (f - 0.5) * 1.2, g = f < 0.5 ? 0.15 + f * 1.3 : 0.80;
    cairo_set_source_rgb(cr, r, g, 0.15);
}

// One band per year: a strip per channel, a cell per day of the year; the
// months marked along the top, the years and channels named on the left.
int draw(const selection& sel, const std::vector<day_cover>& days, const std::string& output) {
    const iwqf& d = sel.data.head();
    const int channels = static_cast<int>(sel.positions.size());
    // Year and day of year (0 for 1 January) of a day since 1970-01-01.
    struct year_day {
        int year, doy;
    };
    const auto civil = [](std::int64_t day) {
        int f[DT::fld::count] = {};
        DT::dmyDate(f, static_cast<int>(day + DT::absDay(1, 1, 1970)));
        return year_day{f[DT::fld::year], DT::relDay(f[DT::fld::day], f[DT::fld::month], f[DT::fld::year]) - 1};
    };
    // Needs at least one day, which coverage checks before it calls, and the days in ascending
    // order.
    const int first_year = civil(days.front().day).year, last_year = civil(days.back().day).year;
    const int years = last_year - first_year + 1;
    constexpr int cell_w = 3, strip_h = 10, band_gap = 14, left = 110, top = 50, right = 20;
    const int band_h = channels * strip_h + band_gap;
    // Every band has room for the 366 days of a leap year, so the width is 110 + 1098 + 20 = 1228
    // whatever the years. Three channels over two years give bands of 44 and a height of 50 + 88 +
    // 40 = 178.
    const int width = left + 366 * cell_w + right, height = top + years * band_h + 40;
    return draw_picture(output, width, height, [&](cairo_t* cr) {
        cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_set_font_size(cr, 13);
        text(cr, left, 20, "coverage of " + series_name(sel.data) + ", " + d.sampling.get() + " samples", 0, width);
        cairo_set_font_size(cr, 10);
        static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        for (int m = 0; m < 12; ++m) {
            // One row of month names serves all the bands, so it is laid out for a common year.
            // March is marked at day 59; in a leap year its cells begin one cell further right.
            const int doy = DT::relDay(1, m + 1, 2001) - 1;
            text(cr, left + doy * cell_w, top - 6, months[m], 0);
        }
        for (int y = 0; y < years; ++y) {
            const double y0 = top + y * band_h;
            cairo_set_source_rgb(cr, 0, 0, 0);
            text(cr, 6, y0 + channels * strip_h / 2.0 + 4, std::to_string(first_year + y), 0);
            for (int c = 0; c < channels; ++c)
                text(cr, left - 6, y0 + c * strip_h + strip_h - 2, d.chans[sel.positions[c]]->name, 1);
        }
        for (const day_cover& day : days) {
            const year_day f = civil(day.day);
            for (int c = 0; c < channels; ++c) {
                set_colour(cr, day.cells[c].values, day.end - day.first);
                // One unit less than the strip's height leaves a thin line between channels. Days
                // outside the span get no rectangle and keep the background.
                cairo_rectangle(cr, left + f.doy * cell_w, top + (f.year - first_year) * band_h + c * strip_h, cell_w,
                                strip_h - 1);
                cairo_fill(cr);
            }
        }
        // The key.
        const double ky = height - 18;
        const struct {
            std::int64_t values, samples;
            const char* label;
        } key[] = {{1, 1, "complete"}, {3, 4, "75 %"}, {1, 2, "50 %"}, {1, 10, "10 %"}, {0, 1, "none"}};
        double kx = left;
        for (const auto& k : key) {
            // The key goes through set_colour with small ratios such as 3 of 4, so it follows any
            // change of the scale.
            set_colour(cr, k.values, k.samples);
            cairo_rectangle(cr, kx, ky - 9, 12, 10);
            cairo_fill(cr);
            cairo_set_source_rgb(cr, 0, 0, 0);
            text(cr, kx + 16, ky, k.label, 0);
            kx += 90;
        }
    });
}

int coverage(const std::vector<std::string>& datasets, const reading& r, bool json, const std::string& output) {
    // Checked before any dataset is opened, so that a wrong name is reported at once.
    if (!output.empty() && !is_picture_name(output))
        return usage_error("coverage: -o: the picture must end in .png or .svg");
    selection sel;
    if (const int st = select(datasets, r, sel); st != 0) return st;
    // The days of the window as asked, also where no dataset reaches.
    span s = sel.s;
    DT::date t;
    std::int64_t i;
    // select has cut the span to the indices of the series; here the index is taken again without
    // that cut, so that days the window asks for beyond the data show up as missing. If index_at
    // gives none, the cut value stays.
    if (!r.from.empty() && parse_time(r.from, t) && sel.data.head().index_at(t, true, i)) s.first = i;
    if (!r.to.empty() && parse_time(r.to, t) && sel.data.head().index_at(t, false, i)) s.last = i;
    std::vector<day_cover> days;
    // An empty span leaves no days. Text and JSON then still print their frame with totals of 0,
    // while a picture is refused below.
    if (s.last >= s.first && !count_days(sel.data, sel.positions, s, days)) return 1;
    if (!output.empty()) {
        if (days.empty()) return error(series_name(sel.data) + ": no sample to draw the coverage of");
        return draw(sel, days, output);
    }
    if (json) print_json(sel, days);
    else print_text(sel, days);
    return 0;
}

const std::string coverage_help = std::string(
                                      "Usage: wqftool coverage DATASET... [--json] [-o FILE.png|FILE.svg] [OPTIONS]\n"
                                      "Per UTC day and channel, the samples that hold values, what share of the\n"
                                      "day's samples that is, and the day's longest gap (samples, and its first\n"
                                      "time); then per channel the totals and the longest gap of the whole. The\n"
                                      "datasets (paths, directories, patterns) are one series; the days run from\n"
                                      "the first held sample to the last, or over --from and --to.\n"
                                      "\n"
                                      "      --json            the same as one JSON object\n"
                                      "  -o, --output FILE     a picture instead (PNG or SVG by its extension):\n"
                                      "                        one band per year, a strip per channel, a cell per\n"
                                      "                        day coloured from red (little) to green (complete),\n"
                                      "                        grey where nothing is held\n") +
                                  reading_help +
                                  "\n"
                                  "Exit status: 0 shown, 1 a dataset could not be read, 2 a usage error.\n";

int coverage_main(int argc, char** argv) {
    // Above the range of a char, so the code cannot be mistaken for a short option letter, and
    // below the codes of the reading options, which start at 1000.
    enum { o_json = 256 };
    std::vector<option> long_options = {{"json", no_argument, nullptr, o_json}, {"output", required_argument, nullptr, 'o'}};
    add_reading_options(long_options);
    reading r;
    bool json = false;
    std::string output;
    std::vector<std::string> args;
    const int st = read_options(
        argc, argv, "o:", long_options,
        [&](int c, const char* value) {
            // A return of -1 lets the parsing go on; a result of 0 or more from read_options ends
            // the command with that status.
            if (take_reading_option(c, value, r)) return -1;
            if (c == o_json) json = true;
            if (c == 'o') output = value;
            return -1;
        },
        args);
    if (st >= 0) return st;
    if (args.empty()) return usage_error("coverage: a DATASET is needed");
    return coverage(args, r, json, output);
}

}   // namespace

// Keeps a pointer into coverage_help, so that string has to be defined above this line: objects of
// one file are initialised in the order they are written.
const command coverage_command = {coverage_head.name, coverage_head.synopsis, coverage_head.summary, coverage_help.c_str(),
                                  coverage_main};

}   // namespace tool
