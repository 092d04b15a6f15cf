// A station's datasets as one series, the built binary on converted real
// files: a window across a day boundary against one dataset holding both
// days, a day that no dataset holds, overlaps, and datasets that are no
// series.
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "test/support.h"

namespace {

namespace fs = std::filesystem;

// The real one-minute day (2014-11-01) moved on by days: its dates and days
// of year; the values of the lines at minutes in changed get 0.5 more.
std::string day_file(int days, const std::vector<int>& changed = {}) {
    const std::string text = file_text(std::string(IAGA_DATA) + "/bou20141101vmin.min");
    std::istringstream in(text);
    std::string out;
    int minute = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("2014-11-01", 0) == 0) {
            char date[32], doy[16];
            std::snprintf(date, sizeof date, "2014-11-%02d", 1 + days);
            std::snprintf(doy, sizeof doy, "%03d", 305 + days);
            line.replace(0, 10, date);
            line.replace(24, 3, doy);
            if (std::find(changed.begin(), changed.end(), minute) != changed.end()) {
                const double h = std::stod(line.substr(31, 10)) + 0.5;
                char v[16];
                std::snprintf(v, sizeof v, "%10.2f", h);
                line.replace(31, 10, v);
            }
            ++minute;
        }
        out += line + "\n";
    }
    return out;
}

// The header and column lines of an IAGA-2002 text, then the data lines of several.
std::string joined(const std::vector<std::string>& days) {
    std::string out;
    for (std::size_t k = 0; k < days.size(); ++k) {
        std::istringstream in(days[k]);
        for (std::string line; std::getline(in, line);)
            if (k == 0 || line.rfind("2014-", 0) == 0) out += line + "\n";
    }
    return out;
}

struct Series : testing::Test {
    tmpdir dir;
    std::string in = dir / "in", out = dir / "out";
    void SetUp() override {
        fs::create_directory(in);
        fs::create_directory(out);
    }
    // The dataset out/NAME converted from the text.
    std::string dataset(const std::string& name, const std::string& text) {
        const std::string file = in + "/" + name + ".min";
        std::ofstream(file, std::ios::binary) << text;
        const command_result r = wqftool("convert -q " + q(file) + " -o " + q(out));
        EXPECT_EQ(r.status, 0) << r.err;
        return out + "/" + name;
    }
    // Sets the modification time of a dataset's header, in seconds.
    void written_at(const std::string& base, long seconds) {
        const struct timeval t[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(utimes((base + ".wqf").c_str(), t), 0);
    }
};

}   // namespace

// A window across the day boundary of two day datasets gives the bytes that
// the same window of one dataset of both days gives, in every format; a
// series given as paths, as a directory and as a pattern is the same.
TEST_F(Series, AWindowAcrossDaysIsTheWindowOfOneDataset) {
    const std::string d1 = dataset("bou20141101vmin", day_file(0)), d2 = dataset("bou20141102vmin", day_file(1));
    fs::create_directory(dir / "whole");
    const std::string whole_file = dir / "whole/bou20141101vmin.min";
    std::ofstream(whole_file, std::ios::binary) << joined({day_file(0), day_file(1)});
    ASSERT_EQ(wqftool("convert -q " + q(whole_file) + " -o " + q(dir / "whole")).status, 0);
    const std::string whole = dir / "whole/bou20141101vmin";
    const std::string window = " --from 2014-11-01T12:00:00 --to 2014-11-02T11:59:00";
    for (const std::string& series : {q(d1) + " " + q(d2), q(d2) + " " + q(d1), q(out), q(out + "/bou201411*")}) {
        const command_result a = wqftool("export " + series + window + " -f csv -o -");
        const command_result b = wqftool("export " + q(whole) + window + " -f csv -o -");
        ASSERT_EQ(a.status, 0) << a.err;
        EXPECT_EQ(lines_of(a.out).size(), 1u + 1440u);
        EXPECT_TRUE(a.out == b.out) << series;
        EXPECT_EQ(line_starting(a.out, "2014-11-02T00:00:00Z"), line_starting(b.out, "2014-11-02T00:00:00Z"));
    }
    const std::string ms_a = dir / "a.mseed", ms_b = dir / "b.mseed";
    ASSERT_EQ(wqftool("export " + q(d1) + " " + q(d2) + window + " -f miniseed -o " + q(ms_a)).status, 0);
    ASSERT_EQ(wqftool("export " + q(whole) + window + " -f miniseed -o " + q(ms_b)).status, 0);
    EXPECT_TRUE(file_bytes(ms_a) == file_bytes(ms_b));
    // Day files again: the series gives back the two files it came from.
    const command_result iaga = wqftool("export " + q(out) + " -f iaga2002 -o " + q(dir / "days"));
    ASSERT_EQ(iaga.status, 0) << iaga.err;
    EXPECT_EQ(file_text(dir / "days/bou20141102vmin.min"), day_file(1));
    const command_result dump = wqftool("dump " + q(out + "/*") + " --from 2014-11-01T23:59:00 --to 2014-11-02T00:00:00");
    EXPECT_EQ(dump.out,
              "# time H D Z F\n2014-11-01T23:59:00Z 20871.35 -9.66 47471.14 52390.85\n"
              "2014-11-02T00:00:00Z 20873.75 -9.99 47477.3 52397.33\n");
}

// A day that no dataset holds reads as missing; info counts it as one gap
// and lists the datasets; --json says the same to a script.
TEST_F(Series, ADayNoDatasetHoldsIsMissing) {
    const std::string d1 = dataset("bou20141101vmin", day_file(0)), d3 = dataset("bou20141103vmin", day_file(2));
    const command_result csv = wqftool("export " + q(d1) + " " + q(d3) + " -f csv -o -");
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(lines_of(csv.out).size(), 1u + 3 * 1440u);
    EXPECT_EQ(line_starting(csv.out, "2014-11-02T06:00:00Z"), "2014-11-02T06:00:00Z,,,,");
    const command_result info = wqftool("info " + q(d3) + " " + q(d1));
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(lines_of(info.out)[0], "dataset     " + d1 + " .. " + d3 + " (2 datasets)");
    EXPECT_EQ(lines_of(info.out)[1], "  member    " + d1 + "  2014-11-01T00:00:00Z to 2014-11-01T23:59:00Z");
    EXPECT_TRUE(has_line(info.out, "length      4320 samples")) << info.out;
    EXPECT_TRUE(
        has_line(info.out, "  gaps      1, the longest 1440 samples from 2014-11-02T00:00:00Z to 2014-11-02T23:59:00Z"))
        << info.out;
    const std::string json = dir / "info.json";
    ASSERT_EQ(std::system((std::string(WQFTOOL_BIN) + " info --json " + q(d1) + " " + q(d3) + " > " + q(json)).c_str()), 0);
    if (!python_package_in(PYTHON_PACKAGE)) return;
    const command_result py = run_command(std::string(PYTHON3) + " -c " +
                                          q("import json, sys\n"
                                            "j = json.load(open(sys.argv[1]))\n"
                                            "c = j['channels'][0]\n"
                                            "print(len(j['datasets']), j['length'], j['latitude'], j['sampling_seconds'],\n"
                                            "      c['name'], c['values'], c['missing'], c['gaps'],\n"
                                            "      c['longest_gap']['samples'], c['longest_gap']['from'])\n") +
                                          " " + q(json));
    EXPECT_EQ(py.out, "2 4320 40.137 60 H 2880 1440 1 1440 2014-11-02T00:00:00Z\n") << py.err;
}

// Datasets that overlap and agree read as one; where they disagree, the
// command names both and the first time they disagree at, unless --prefer
// chooses the header written later or earlier.
TEST_F(Series, OverlapsThatDisagreeAreRefusedOrSettled) {
    const std::string a = dataset("a", day_file(0)), same = dataset("same", day_file(0)),
                      b = dataset("b", day_file(0, {360, 361}));
    written_at(a, 1000000000);
    written_at(same, 1000000100);
    written_at(b, 1000000200);
    const std::string window = " --from 2014-11-01T05:59:00 --to 2014-11-01T06:02:00";
    const command_result agree = wqftool("dump " + q(a) + " " + q(same) + window + " --channels H");
    EXPECT_EQ(agree.status, 0) << agree.err;
    EXPECT_EQ(agree.out, wqftool("dump " + q(a) + window + " --channels H").out);
    const command_result refused = wqftool("dump " + q(a) + " " + q(b) + window + " --channels H");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "wqftool: " + a + " and " + b +
                               " disagree at 2014-11-01T06:00:00Z: H is 20876.99 in the one, 20877.49 in the "
                               "other (--prefer newer or --prefer older chooses)\n");
    const command_result newer = wqftool("dump " + q(a) + " " + q(b) + window + " --channels H --prefer newer");
    EXPECT_EQ(newer.out, wqftool("dump " + q(b) + window + " --channels H").out) << newer.err;
    const command_result older = wqftool("dump " + q(b) + " " + q(a) + window + " --channels H --prefer older");
    EXPECT_EQ(older.out, wqftool("dump " + q(a) + window + " --channels H").out) << older.err;
    // coverage as well: refused, or counted once with --prefer.
    const command_result coverage = wqftool("coverage " + q(a) + " " + q(b));
    EXPECT_EQ(coverage.status, 1);
    EXPECT_EQ(coverage.err, refused.err);
    EXPECT_EQ(wqftool("coverage " + q(a) + " " + q(same)).status, 0);
    EXPECT_EQ(wqftool("coverage " + q(a) + " " + q(b) + " --prefer newer").status, 0);
}

// Datasets of other channels, another sampling or samples between the
// series' times are no series: the message says what differs.
TEST_F(Series, DatasetsThatAreNoSeriesAreRefused) {
    const std::string minute = dataset("bou20141101vmin", day_file(0));
    const std::string second = dataset("BOU20200101vsec", file_text(std::string(IAGA_DATA) + "/BOU20200101vsec.sec"));
    const command_result r = wqftool("info " + q(minute) + " " + q(second));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "wqftool: " + second + ": its sampling is 1s, " + minute + "'s 1m: one series holds one sampling\n");
    std::string shifted = day_file(1);
    for (std::size_t at = 0; (at = shifted.find(":00.000 306", at)) != std::string::npos; ++at)
        shifted.replace(at, 3, ":30");
    const std::string between = dataset("between", shifted);
    const command_result off = wqftool("info " + q(minute) + " " + q(between));
    EXPECT_EQ(off.status, 1);
    EXPECT_EQ(off.err,
              "wqftool: " + between + ": its samples fall between those of " + minute +
                  " (its first at 2014-11-02T00:00:30.000000Z, theirs every 1m from 2014-11-01T00:00:00.000000Z)\n");
    const command_result none = wqftool("info " + q(out + "/nothing*"));
    EXPECT_EQ(none.err, "wqftool: " + out + "/nothing*: the pattern matches no dataset\n");
    // Another station's day is no member, in every command and in Python.
    std::string other = day_file(1);
    other.replace(other.find("IAGA CODE              BOU"), 27, "IAGA CODE              FRD");
    const std::string frd = dataset("frd20141102vmin", other);
    const std::string two =
        "wqftool: " + frd + ": its site is 'FRD', " + minute + "'s 'BOU': one series holds one station\n";
    for (const std::string& cmd : {std::string("info "), std::string("dump "), std::string("coverage "),
                                   std::string("export -f iaga2002 -o ") + q(dir / "x") + " "}) {
        const command_result refused = wqftool(cmd + q(minute) + " " + q(frd));
        EXPECT_EQ(refused.status, 1) << cmd;
        EXPECT_EQ(refused.err, two) << cmd;
    }
    if (!python_package_in(PYTHON_PACKAGE)) return;   // a build without the Python package
    const command_result py = run_command(std::string(PYTHON3) + " -c " +
                                          q("import sys; sys.path.insert(0, sys.argv[1]); import wqf\n"
                                            "try:\n    wqf.open_series(sys.argv[2:])\n"
                                            "except ValueError as e:\n    print(e)\n") +
                                          " " + q(PYTHON_PACKAGE) + " " + q(minute) + " " + q(frd));
    EXPECT_EQ(py.out, two.substr(9)) << py.err;
}

// info and coverage count the same span: from the first sample held to the
// last, so that a last day holding one sample (a day file that ends at the
// next midnight) is one sample, not a day of missing ones.
TEST_F(Series, InfoAndCoverageAgree) {
    std::string text = "h\n";
    for (int k = 0; k < 86401; ++k) text += k % 1000 < 10 ? "\n" : std::to_string(k % 977) + " 2 3\n";   // gaps
    std::ofstream(in + "/TSTvsec20240301_20240302.txt", std::ios::binary) << text;
    ASSERT_EQ(wqftool("convert -q " + q(in) + " -o " + q(out)).status, 0);
    const std::string d = out + "/TSTvsec20240301_20240302";
    const command_result py = run_command(
        std::string(PYTHON3) + " -c " +
        q("import json, subprocess, sys\n"
          "info = json.loads(subprocess.run([sys.argv[1], 'info', '--json', sys.argv[2]], capture_output=True).stdout)\n"
          "cov = json.loads(subprocess.run([sys.argv[1], 'coverage', '--json', sys.argv[2]], capture_output=True).stdout)\n"
          "c, t = info['channels'][0], cov['total'][0]\n"
          "print(c['values'], c['values'] + c['missing'], c['longest_gap']['samples'])\n"
          "print(t['values'], t['samples'], t['longest_gap']['samples'], len(cov['days']), cov['days'][1]['samples'])\n") +
        " " + q(WQFTOOL_BIN) + " " + q(d));
    const std::vector<std::string> got = lines_of(py.out);
    ASSERT_EQ(got.size(), 2u) << py.err;
    EXPECT_EQ(got[1], got[0] + " 2 1");   // the same figures; two days, the second of one sample
    EXPECT_NE(got[0].find(" 86401 "), std::string::npos) << got[0];
}

// Coverage of a series with known gaps: a whole day, a day no dataset
// holds and a day without an hour; the totals, the longest gap across days,
// the same as JSON for Python, and the picture.
TEST_F(Series, CoverageCountsKnownGaps) {
    std::string third;
    std::istringstream lines(day_file(2));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("2014-11-03 06:", 0) != 0) third += line + "\n";
    const std::string d1 = dataset("bou20141101vmin", day_file(0)), d3 = dataset("bou20141103vmin", third);
    const command_result r = wqftool("coverage " + q(out) + " --channels H");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "day         channel       values  coverage  longest gap\n"
              "2014-11-01  H               1440   100.00%  -\n"
              "2014-11-02  H                  0     0.00%  1440 from 2014-11-02T00:00:00Z\n"
              "2014-11-03  H               1380    95.83%  60 from 2014-11-03T06:00:00Z\n"
              "total       H               2820    65.28%  1440 from 2014-11-02T00:00:00Z\n");
    // The window's days as asked, also before the first dataset.
    EXPECT_EQ(line_starting(wqftool("coverage " + q(out) + " --channels Z --from 2014-10-31").out, "2014-10-31"),
              "2014-10-31  Z                  0     0.00%  1440 from 2014-10-31T00:00:00Z");
    EXPECT_EQ(line_starting(wqftool("coverage " + q(out) + " --channels Z --from 2014-10-31").out, "total"),
              "total       Z               2820    48.96%  1440 from 2014-10-31T00:00:00Z");
    const std::string json = dir / "coverage.json";
    ASSERT_EQ(std::system((std::string(WQFTOOL_BIN) + " coverage --json " + q(out) + " > " + q(json)).c_str()), 0);
    const command_result py =
        run_command(std::string(PYTHON3) + " -c " +
                    q("import json, sys\n"
                      "j = json.load(open(sys.argv[1]))\n"
                      "d = j['days'][2]\n"
                      "t = j['total'][3]\n"
                      "print(j['channels'], d['day'], d['samples'], d['channels'][0]['values'],\n"
                      "      round(d['channels'][0]['coverage'], 6), d['channels'][0]['longest_gap'],\n"
                      "      t['channel'], t['values'], t['samples'], t['longest_gap']['to'])\n") +
                    " " + q(json));
    EXPECT_EQ(py.out,
              "['H', 'D', 'Z', 'F'] 2014-11-03 1440 1380 0.958333 {'samples': 60, 'from': '2014-11-03T06:00:00Z', 'to': "
              "'2014-11-03T06:59:00Z'} F 2820 4320 2014-11-02T23:59:00Z\n")
        << py.err;
    // The picture: a band for the year, a strip per channel.
    ASSERT_EQ(wqftool("coverage " + q(out) + " -o " + q(dir / "c.png")).status, 0);
    const std::string png = file_text(dir / "c.png");
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    const auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
    };
    EXPECT_EQ(be32(16), 1228u);
    EXPECT_EQ(be32(20), 144u);
    EXPECT_EQ(wqftool("coverage " + q(out) + " -o " + q(dir / "c.gif")).status, 2);
}
