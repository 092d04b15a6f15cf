// wqftool dump: one line per sample, its time and the values of every
// channel; with --csv the CSV of wqftool export.
#include <getopt.h>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "formats/csv.h"
#include "tool/wqftool.h"

namespace tool {

namespace {

int dump(const std::vector<std::string>& datasets, const reading& r, bool csv, bool day_first) {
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
        out.put(head + "\n");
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
                              "\n"
                              "Exit status: 0 written, 1 the dataset could not be read, 2 a usage error.\n";

int dump_main(int argc, char** argv) {
    enum { o_csv = 256, o_day_first };
    std::vector<option> long_options = {{"csv", no_argument, nullptr, o_csv},
                                        {"day-first", no_argument, nullptr, o_day_first}};
    add_reading_options(long_options);
    reading r;
    std::vector<std::string> args;
    bool csv = false, day_first = false;
    const int st = read_options(
        argc, argv, "", long_options,
        [&](int c, const char* value) {
            if (!take_reading_option(c, value, r) && c == o_csv) csv = true;
            if (c == o_day_first) day_first = true;
            return -1;
        },
        args);
    if (st >= 0) return st;
    if (args.empty()) return usage_error("dump: a DATASET is needed");
    if (csv && day_first) return usage_error("dump: --day-first and --csv: CSV times are ISO 8601");
    return dump(args, r, csv, day_first);
}

}   // namespace

const command dump_command = {"dump", "DATASET... [--from TIME] [--to TIME] [--channels A,B] [--csv]",
                              "one line per sample: time and values", dump_help.c_str(), dump_main};

}   // namespace tool
