// wqftool dump: one line per sample, its time and the values of every
// channel; with --csv the CSV of wqftool export.
#include <getopt.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "formats/csv.h"
#include "tool/wqftool.h"

namespace tool {

namespace {

// The flags of a series as index spans with what a row shows of them
// ("H:spike", "*:maintenance"), in order of their first index.
struct shown_flag {
    std::int64_t first, last;
    std::string text;
};
std::vector<shown_flag> shown_flags(const series& s) {
    const iwqf& d = s.head();
    const std::int64_t t0 = d.date.micros, step = d.sampling.micros;
    std::vector<shown_flag> out;
    for (const flags::flag& f : series_flags(s)) {
        const std::int64_t a = f.from - t0, b = f.to - t0;
        const std::int64_t first = a >= 0 ? (a + step - 1) / step : -(-a / step);
        const std::int64_t last = b >= 0 ? b / step : -((-b + step - 1) / step);
        std::string channels;
        for (const std::string& c : f.channels) channels += (channels.empty() ? "" : ",") + c;
        if (first <= last) out.push_back({first, last, (channels.empty() ? "*" : channels) + ":" + flags::name_of(f.why)});
    }
    std::stable_sort(out.begin(), out.end(), [](const shown_flag& x, const shown_flag& y) { return x.first < y.first; });
    return out;
}

int dump(const std::vector<std::string>& datasets, const reading& r, bool csv, bool day_first, bool with_flags) {
    selection sel;
    if (const int st = select(datasets, r, sel); st != 0) return st;
    series_channels src = sel.source();
    const iwqf& d = src.head();
    text_sink out(1);
    bool read = true;
    if (csv) {
        std::string why;
        read = formats::csv::write(src, sel.s, out, why);
        if (!read && !why.empty()) error(why);
    } else {
        std::string head = "# time";
        for (const chan* c : src.chans) head += " " + c->name;
        out.put(head + (with_flags ? " flags" : "") + "\n");
        const std::vector<shown_flag> marks = with_flags ? shown_flags(sel.data) : std::vector<shown_flag>{};
        std::size_t next_mark = 0;
        std::vector<const shown_flag*> active;
        std::string row;
        formats::time_stamper stamp;
        const int digits = iso_digits(d);
        read = for_blocks(src, sel.s, [&](std::int64_t first, int n, const std::vector<std::vector<double>>& v) {
            for (int k = 0; k < n; ++k) {
                DT::date t;
                row.clear();
                if (day_first || !d.time_at(first + k, t)) row = shown_time(d, first + k, day_first);
                else stamp.put(t, 'T', digits, row), row += 'Z';
                for (std::size_t c = 0; c < src.chans.size(); ++c) {
                    row += ' ';
                    row += std::isnan(v[c][k]) ? std::string("-") : value_text(v[c][k]);
                }
                if (with_flags) {
                    const std::int64_t i = first + k;
                    while (next_mark < marks.size() && marks[next_mark].first <= i) active.push_back(&marks[next_mark++]);
                    std::erase_if(active, [&](const shown_flag* m) { return m->last < i; });
                    std::string reasons;
                    for (const shown_flag* m : active) reasons += (reasons.empty() ? "" : ";") + m->text;
                    row += ' ';
                    row += reasons.empty() ? std::string("-") : reasons;
                }
                row += '\n';
                out.put(row);
            }
            return out.error() == 0;
        });
    }
    if (!out.flush()) return error(std::string("standard output: ") + std::strerror(out.error()));
    return read ? 0 : 1;   // a read error was said
}

const std::string dump_help = std::string(
                                  "Usage: wqftool dump DATASET... [--from TIME] [--to TIME] [--channels A,B] [--csv]\n"
                                  "One line per sample: its time (ISO 8601 UTC, \"2020-01-01T00:10:00Z\") and\n"
                                  "the value of each channel, \"-\" for a missing sample. Several datasets\n"
                                  "(paths, directories or patterns such as 'out/BOU2020*') are read as one\n"
                                  "series.\n"
                                  "\n") +
                              reading_help +
                              "      --csv             CSV as wqftool export writes it: a header row with\n"
                              "                        names and units, ISO 8601 UTC times, empty fields\n"
                              "                        for missing samples\n"
                              "      --day-first       times as \"01.01.2020 00:10:00\"\n"
                              "      --flags           a last column with the flags over each sample\n"
                              "                        (\"H:spike\", \"*:maintenance\" for every channel,\n"
                              "                        several joined by \";\", \"-\" for none); flagged\n"
                              "                        samples show as missing unless --ignore-flags\n"
                              "\n"
                              "Exit status: 0 written, 1 the dataset could not be read, 2 a usage error.\n";

int dump_main(int argc, char** argv) {
    enum { o_csv = 256, o_day_first, o_flags };
    std::vector<option> long_options = {{"csv", no_argument, nullptr, o_csv},
                                        {"day-first", no_argument, nullptr, o_day_first},
                                        {"flags", no_argument, nullptr, o_flags}};
    add_reading_options(long_options);
    reading r;
    std::vector<std::string> args;
    bool csv = false, day_first = false, with_flags = false;
    const int st = read_options(
        argc, argv, "", long_options,
        [&](int c, const char* value) {
            if (!take_reading_option(c, value, r) && c == o_csv) csv = true;
            if (c == o_day_first) day_first = true;
            if (c == o_flags) with_flags = true;
            return -1;
        },
        args);
    if (st >= 0) return st;
    if (args.empty()) return usage_error("dump: a DATASET is needed");
    if (csv && day_first) return usage_error("dump: --day-first and --csv: CSV times are ISO 8601");
    if (csv && with_flags) return usage_error("dump: --flags and --csv: the CSV is export's, without flags");
    return dump(args, r, csv, day_first, with_flags);
}

}   // namespace

const command dump_command = {"dump", "DATASET... [--from TIME] [--to TIME] [--channels A,B] [--csv]",
                              "one line per sample: time and values", dump_help.c_str(), dump_main};

}   // namespace tool
