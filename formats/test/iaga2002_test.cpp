// IAGA-2002 in and out, the built wqftool on the real files and on small
// ones made here: every value and header record kept, gaps, lines refused,
// the sampling, day files, and round trips to the same bytes.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "test/support.h"

namespace {

namespace fs = std::filesystem;
const double nan_ = std::numeric_limits<double>::quiet_NaN();

command_result convert(const std::string& args) { return wqftool("convert " + args); }

struct Iaga2002Import : input_folder {};

}   // namespace

// The real IAGA-2002 files: every value printed back with two decimals is
// its text in the file, the header's metadata is kept, and the one-minute
// file has a one-minute sampling.
TEST_F(Iaga2002Import, RealFilesKeepEveryValueAndTheHeader) {
    struct {
        const char* file;
        const char* base;
        const char* sampling;
        int length;
        std::vector<std::string> names;
        bool crlf;
    } rows[] = {
        {"BOU20200101vsec.sec", "BOU20200101vsec", "1s", 901, {"H", "E", "Z", "F"}, false},
        {"bou20141101vmin.min", "bou20141101vmin", "1m", 1440, {"H", "D", "Z", "F"}, true},
    };
    for (const auto& row : rows) {
        const std::string src = std::string(IAGA_DATA) + "/" + row.file;
        // The copy has a name that follows no rule: IAGA-2002 is known by its header.
        fs::copy_file(src, in + "/" + row.file);
        const command_result r = convert(q(in + "/" + row.file) + " -o " + q(out));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string base = out + "/" + row.base;
        const std::string header = file_text(base + ".wqf");
        EXPECT_EQ(info_value(header, "site"), "BOU");
        EXPECT_EQ(info_value(header, "sampling"), row.sampling);
        EXPECT_EQ(info_value(header, "length"), std::to_string(row.length));
        EXPECT_EQ(info_value(header, "height"), "1682");
        EXPECT_EQ(info_value(header, "latitude"), "40.137");
        iwqf d;
        ASSERT_TRUE(d.open(base)) << d.status;
        ASSERT_EQ(d.chans.size(), row.names.size());
        for (std::size_t c = 0; c < d.chans.size(); ++c) {
            EXPECT_EQ(d.chans[c]->name, row.names[c]);
            EXPECT_EQ(d.chans[c]->unit, row.names[c] == "D" ? "arcmin" : "nT");
        }
        // The oracle: the file's own text, split by the test.
        std::ifstream text(src, std::ios::binary);
        std::string line, comment, columns_line;
        std::vector<std::vector<std::string>> columns(4);
        bool data = false;
        while (std::getline(text, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (data) {
                std::istringstream fields(line);
                std::string date, time, doy;
                fields >> date >> time >> doy;
                for (auto& col : columns) fields >> col.emplace_back();
            } else if (line.rfind("DATE", 0) == 0) {
                data = true;
                columns_line = line;
            } else if (line.find("IAGA CODE") == std::string::npos && line.find("Geodetic") == std::string::npos &&
                       line.find("Elevation") == std::string::npos) {
                comment += (comment.empty() ? "" : "\n") + line;
            }
        }
        // Every other header record verbatim, then the notes the export needs.
        comment += row.crlf ? "\niaga2002.line-ending: crlf" : "";
        comment += "\niaga2002.columns: " + columns_line;
        EXPECT_EQ(info_value(header, "comment*"), comment);
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(d.chans[c]->code, code_u4);
            EXPECT_EQ(d.chans[c]->scale, 0.01);
            const std::vector<double> v = channel_values(base, c + 1);
            ASSERT_EQ(v.size(), columns[c].size());
            for (std::size_t i = 0; i < v.size(); ++i) {
                // The value itself is the decimal of the text, not a neighbour.
                ASSERT_EQ(v[i], std::stod(columns[c][i])) << row.file << " channel " << c + 1 << " line " << i;
                char back[32];
                std::snprintf(back, sizeof back, "%.2f", v[i]);
                ASSERT_EQ(back, columns[c][i]) << row.file << " channel " << c + 1 << " line " << i;
            }
        }
        EXPECT_EQ(lines_of(r.out).front().substr(lines_of(r.out).front().size() - 15), ", missing: none") << r.out;
    }
}

// Gaps, the format's missing values and a NUL column in a small file.
TEST_F(Iaga2002Import, GapsAndMissingValues) {
    const std::string file =
        put("test.sec", iaga_file(iaga_line("00:00:00.000", "1.00") + iaga_line("00:00:01.000", "99999.00") +
                                  iaga_line("00:00:04.000", "4.25", "88888.00") + "\n"));
    const command_result r = convert(q(file) + " -o " + q(out));
    ASSERT_EQ(r.status, 0) << r.err;
    const double M = std::nan("");
    EXPECT_TRUE(same_values(channel_values(out + "/test", 1), {1, M, M, M, 4.25}));
    EXPECT_TRUE(same_values(channel_values(out + "/test", 2), {2, 2, M, M, M}));
    EXPECT_TRUE(same_values(channel_values(out + "/test", 3), {3, 3, M, M, 3}));
    EXPECT_FALSE(exists(out + "/test.4")) << "the NUL column is no channel";
    EXPECT_NE(file_text(out + "/test.wqf").find("iaga2002.not-recorded: 2:4-4}"), std::string::npos)
        << "88888.00 is kept apart from 99999.00";
    const std::string header = file_text(out + "/test.wqf");
    EXPECT_EQ(info_value(header, "date"), "04.03.2021 00:00:00.000000");
    EXPECT_EQ(info_value(header, "site"), "TST");
    EXPECT_EQ(info_value(header, "longitude"), "300.25");
    EXPECT_EQ(info_value(header, "height"), "7");
    EXPECT_EQ(lines_of(r.out).front(), file + " -> " + out +
                                           "/test: 2021-03-04T00:00:00Z to 2021-03-04T00:00:04Z, 1s sampling, 5 samples "
                                           "of H Z F, missing: H 3, Z 3, F 2");
    // One data line: the sampling comes from the Data Interval Type.
    const std::string one = put("one.sec", iaga_file(iaga_line("12:00:00.000", "1.00")));
    ASSERT_EQ(convert(q(one) + " -o " + q(out)).status, 0);
    EXPECT_EQ(info_value(file_text(out + "/one.wqf"), "sampling"), "1s");
}

// What breaks the format names the file and the line, and writes nothing for
// that file; an older dataset of the same name stays as it was.
TEST_F(Iaga2002Import, LinesThatAreRefused) {
    const std::string a = iaga_line("00:00:00.000", "1.00"), b = iaga_line("00:00:02.000", "1.00");
    struct {
        std::string lines;
        std::string why;
    } rows[] = {
        {a + b + iaga_line("00:00:01.000", "1.00"), "line 12: a time before that of line 11"},
        {a + b + b, "line 12: the same time as line 11"},
        {a + b + iaga_line("00:00:03.500", "1.00"), "line 12: a time off the sampling grid of 1s"},
        {a + "2021-03-04 00:00:02.000 063 1.00 2.00 3.00\n",
         "line 11: not a data line (date, time, day of year and 4 values)"},
        {a + "2021-03-04 00:00:61.000 063 1.00 2.00 3.00 4.00\n",
         "line 11: not a data line (date, time, day of year and 4 values)"},
        {a + "2021-13-04 00:00:01.000 063 1.00 2.00 3.00 4.00\n",
         "line 11: not a data line (date, time, day of year and 4 values)"},
        {a + "2021-03-04 00:00:01.000Z 063 1.00 2.00 3.00 4.00\n",
         "line 11: not a data line (date, time, day of year and 4 values)"},
        {a + "2021-03-04 00:01+00:00 063 1.00 2.00 3.00 4.00\n",
         "line 11: not a data line (date, time, day of year and 4 values)"},
        {a + "2021-03-04 00:00:01. 063 1.00 2.00 3.00 4.00\n",
         "line 11: not a data line (date, time, day of year and 4 values)"},
        {a + "2021-03-04 00:00:01.000 063 1.00 2,00 3.00 4.00\n", "line 11: '2,00' is not a number"},
        {a + "2021-03-04 00:00:01.000 064 1.00 2.00 3.00 4.00\n",
         "line 11: the day of year '064' is not that of 2021-03-04 (63)"},
        {a + "2021-03-04 00:00:01.000 63 1.00 2.00 3.00 4.00\n",
         "line 11: the day of year '63' is not that of 2021-03-04 (63)"},
        {a + "2021-03-04 00:00:01.000 063 1e300 2.00 3.00 4.00\n",
         "line 11: the H value '1e300' is outside what its channel holds (-21474836.47 to 21474836.47)"},
        {a + "2021-03-04 00:00:01.000 063 1.00 -3.5e38 3.00 4.00\n",
         "line 11: the Z value '-3.5e38' is outside what its channel holds (-21474836.47 to 21474836.47)"},
        {"", "line 9: no data line"},
    };
    const std::string file = in + "/bad.sec";
    put("bad.sec", iaga_file(a + b));
    ASSERT_EQ(convert(q(file) + " -o " + q(out)).status, 0);
    const std::string old_bytes = dataset_bytes(out + "/bad", 3);
    for (const auto& row : rows) {
        put("bad.sec", iaga_file(row.lines));
        const command_result r = convert(q(file) + " -o " + q(out));
        EXPECT_EQ(r.status, 1) << row.why;
        EXPECT_EQ(line_starting(r.err, "wqftool: " + file), "wqftool: " + file + ", " + row.why + " (no dataset written)");
        EXPECT_EQ(dataset_bytes(out + "/bad", 3), old_bytes) << row.why;
        EXPECT_TRUE(staged_leftovers(out).empty()) << row.why;
        EXPECT_EQ(run_summary(r.out), "converted 0, skipped 0, failed 1");
    }
    put("bad.sec", " Format                 IAGA-2002                                    |\nno header record\n");
    EXPECT_EQ(convert(q(file) + " -o " + q(out)).err,
              "wqftool: " + file + ", line 2: not a header record (no dataset written)\n");
}

// The sampling is what the Data Interval Type names, or else the smallest
// step between two lines; every step no line holds is a missing sample.
TEST_F(Iaga2002Import, SamplingFromTheHeaderOrTheSmallestStep) {
    std::vector<std::string> minute;
    {
        std::ifstream src(std::string(IAGA_DATA) + "/bou20141101vmin.min", std::ios::binary);
        for (std::string line; std::getline(src, line);) minute.push_back(line + "\n");
    }
    const auto join = [](const std::vector<std::string>& lines) {
        std::string all;
        for (const auto& l : lines) all += l;
        return all;
    };
    std::vector<std::string> without_one = minute, even = minute;
    without_one.erase(without_one.begin() + 26);   // 2014-11-01 00:01:00
    ASSERT_EQ(minute[26].substr(0, 19), "2014-11-01 00:01:00");
    for (std::size_t i = even.size(); i-- > 26;)
        if ((even[i][15] - '0') % 2 == 1) even.erase(even.begin() + static_cast<std::ptrdiff_t>(i));
    std::vector<std::string> unnamed;
    for (const auto& l : minute)
        if (l.find("Data Interval Type") == std::string::npos) unnamed.push_back(l);
    // The first two lines two minutes apart, a one-minute step later.
    unnamed.erase(unnamed.begin() + 25);
    struct {
        const char* name;
        std::string text;
        std::vector<int> missing;
    } rows[] = {
        {"one", join(without_one), {1}},
        {"even", join(even), {1, 3, 5, 1437}},
        {"unnamed", join(unnamed), {1}},
    };
    for (const auto& row : rows) {
        put(std::string(row.name) + ".min", row.text);
        const command_result r = convert(q(in + "/" + row.name + ".min") + " -o " + q(out));
        ASSERT_EQ(r.status, 0) << row.name << r.err;
        const std::string header = file_text(out + "/" + row.name + ".wqf");
        EXPECT_EQ(info_value(header, "sampling"), "1m") << row.name;
        const std::vector<double> h = channel_values(out + "/" + row.name, 1);
        EXPECT_EQ(h.size(), row.name == std::string("even") ? 1439u : 1440u) << row.name;
        for (int i : row.missing) EXPECT_TRUE(std::isnan(h[static_cast<std::size_t>(i)])) << row.name << " " << i;
        EXPECT_EQ(h[2], 20873.94) << row.name;
    }
}

// Missing samples are bounded by the lines that hold values: a file whose
// few lines span a long time is refused before anything is written, naming
// the longest gap, unless --allow-gaps.
TEST_F(Iaga2002Import, GapsBeyondWhatTheLinesHoldAreRefused) {
    std::string unnamed = iaga_file("");
    unnamed.replace(unnamed.find("Average 1-Second"), 16, "Average         ");
    const std::string micro = put("micro.sec", unnamed +
                                                   "2021-03-04 00:00:00.000001 063 1.00 2.00 3.00 4.00\n"
                                                   "2021-03-04 00:00:00.000002 063 1.00 2.00 3.00 4.00\n"
                                                   "2021-03-04 00:35:00.000000 063 1.00 2.00 3.00 4.00\n");
    command_result r = convert(q(micro) + " -o " + q(out));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        has_line(r.err, "wqftool: " + micro +
                            ", line 12: its 3 data lines span 2100000000 samples of .000001s, more than 86400 "
                            "(100 for every line, and at least a day of seconds): the longest gap, from "
                            "2021-03-04T00:00:00.000002Z to 2021-03-04T00:35:00.000000Z, holds 2099999997 missing samples "
                            "(--allow-gaps converts it) (no dataset written)"))
        << r.err;
    EXPECT_FALSE(exists(out + "/micro.wqf"));
    EXPECT_TRUE(staged_leftovers(out).empty());
    std::string minute = iaga_file("");
    minute.replace(minute.find("Average 1-Second"), 16, "1-minute        ");
    const std::string months = put("months.min", minute +
                                                     "2021-01-01 00:00:00.000 001 1.00 2.00 3.00 4.00\n"
                                                     "2021-06-01 00:00:00.000 152 1.00 2.00 3.00 4.00\n");
    EXPECT_EQ(convert(q(months) + " -o " + q(out)).status, 1);
    r = convert("--allow-gaps " + q(months) + " -o " + q(out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(channel_values(out + "/months", 1).size(), 217441u);
}

// Columns without an element (NUL, the code alone, a blank name), warnings
// for values finer than hundredths and a file name whose date is not the
// data's.
TEST_F(Iaga2002Import, ColumnsWithoutElementsAndWarnings) {
    const std::string body =
        "2021-03-04 00:00:00.000 063     1.001  2.00  3.00  4.00\n"
        "2021-03-04 00:00:01.000 063     1.00  2.00  3.00  4.00\n";
    struct {
        const char* columns;
        std::vector<std::string> names;
    } rows[] = {
        {"DATE       TIME         DOY     TSTH      TST       TSTZ      TSTNUL |\n", {"H", "Z"}},
        {"DATE       TIME         DOY     TSTH                TSTZ      TSTF   |\n", {"H", "Z", "F"}},
    };
    for (const auto& row : rows) {
        const std::string file = put("tst20210305vsec.sec", iaga_file("").substr(0, 9 * 71 - 71) + row.columns + body);
        const command_result r = convert(q(file) + " -o " + q(out));
        ASSERT_EQ(r.status, 0) << r.err;
        iwqf d;
        ASSERT_TRUE(d.open(out + "/tst20210305vsec"));
        std::vector<std::string> names;
        for (const auto& c : d.chans) names.push_back(c->name);
        EXPECT_EQ(names, row.names) << row.columns;
        EXPECT_TRUE(has_line(r.err, "wqftool: warning: " + file +
                                        ": 1 line has values with more than two decimals, kept to two "
                                        "(the first at line 10)"))
            << r.err;
        EXPECT_TRUE(has_line(r.err, "wqftool: warning: " + file +
                                        ": the date in the file name, 2021-03-05, is not the first data "
                                        "line's, 2021-03-04"))
            << r.err;
    }
}

// A real IAGA-2002 file imported by convert and written back by export is
// the same file, byte for byte: every header record, the column header,
// every data line and the line ends (CR LF in the one-minute file).
TEST(Iaga2002Export, RoundTripOfTheRealFiles) {
    tmpdir dir;
    for (const char* file : {"BOU20200101vsec.sec", "bou20141101vmin.min"}) {
        const std::string src = std::string(IAGA_DATA) + "/" + file;
        ASSERT_EQ(wqftool("convert " + q(src) + " -o " + q(dir / "wqf")).status, 0);
        const std::string base = dir / ("wqf/" + fs::path(file).stem().string());
        const command_result r = wqftool("export " + q(base) + " --format iaga2002 -o " + q(dir / "out"));
        ASSERT_EQ(r.status, 0) << r.err;
        std::string lower = file;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(r.out, dir / "out/" + lower + "\n");
        const auto back = file_lines(dir / ("out/" + lower)), original = file_lines(src);
        ASSERT_EQ(back.size(), original.size()) << file;
        for (std::size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i], original[i]) << file << " line " << i + 1;
        for (const auto& l : back) EXPECT_EQ(l.size(), 70u) << l;
        EXPECT_TRUE(file_text(dir / ("out/" + lower)) == file_text(src)) << file << ": not the same bytes";
    }
}

// What a file says beyond its values comes back: 88888.00 where it stood, the
// value under NUL (99999.00 as USGS writes it), a NUL column before the last,
// CR LF, and the file name's letter of a definitive file; values from 131072
// on keep their second decimal. Also when a time step is skipped (a gap).
TEST(Iaga2002Export, RoundTripKeepsWhatTheFileSaid) {
    tmpdir dir;
    const std::string head =
        " Format                 IAGA-2002                                    |\r\n"
        " Source of Data         Test                                         |\r\n"
        " Station Name           Testville                                    |\r\n"
        " IAGA CODE              TST                                          |\r\n"
        " Geodetic Latitude      50.0                                         |\r\n"
        " Geodetic Longitude     10.0                                         |\r\n"
        " Elevation              100                                          |\r\n"
        " Reported               HZF                                          |\r\n"
        " Sensor Orientation     HZF                                          |\r\n"
        " Digital Sampling       1 second                                     |\r\n"
        " Data Interval Type     1-minute                                     |\r\n"
        " Data Type              definitive                                   |\r\n"
        " # a comment record                                                  |\r\n"
        "DATE       TIME         DOY     TSTH      TSTZ      TSTNUL    TSTF   |\r\n";
    const std::string lines =
        "2021-03-04 00:00:00.000 063    131072.01 -99999.99  99999.00  88888.00\r\n"
        "2021-03-04 00:01:00.000 063    999999.99  99999.00  99999.00  88888.00\r\n"
        "2021-03-04 00:02:00.000 063     88888.00      0.01  99999.00 123456.78\r\n"
        "2021-03-04 00:04:00.000 063         1.00     -0.01  99999.00 -12345.67\r\n";
    std::ofstream(dir / "tst20210304dmin.min", std::ios::binary) << head << lines;
    ASSERT_EQ(wqftool("convert " + q(dir / "tst20210304dmin.min") + " -o " + q(dir / "wqf")).status, 0);
    const command_result r = wqftool("export " + q(dir / "wqf/tst20210304dmin") + " -f iaga2002 -o " + q(dir / "out"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, dir / "out/tst20210304dmin.min\n");
    const std::string gap = "2021-03-04 00:03:00.000 063     99999.00  99999.00  99999.00  99999.00\r\n";
    const std::string want = head + lines.substr(0, 3 * 72) + gap + lines.substr(3 * 72);
    EXPECT_EQ(file_text(dir / "out/tst20210304dmin.min"), want);
    // As LF when asked.
    ASSERT_EQ(
        wqftool("export " + q(dir / "wqf/tst20210304dmin") + " -f iaga2002 --line-ending lf -o " + q(dir / "lf")).status, 0);
    std::string lf = want;
    for (std::size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.erase(at, 1);
    EXPECT_EQ(file_text(dir / "lf/tst20210304dmin.min"), lf);
    EXPECT_EQ(wqftool("export " + q(dir / "wqf/tst20210304dmin") + " -f iaga2002 --line-ending cr -o x").status, 2);
}

// A value that does not fit its ten characters is refused, never written
// so that it joins the column before; so is a header record beyond the
// format's 70 characters given as an option.
TEST(Iaga2002Export, ValuesAndRecordsThatDoNotFit) {
    tmpdir dir;
    for (double big : {1000000.0, -100000.0}) {
        const std::string base = make_dataset(dir / "B", "4.3.2021 0:0:0", 60000000, "TST", {"H"}, {{1, big}});
        const command_result r = wqftool("export " + q(base) + " -f iaga2002 -o " + q(dir / "out"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "wqftool: " + base + ": H at 2021-03-04T00:01:00Z is " +
                             std::string(big > 0 ? "1000000.00" : "-100000.00") +
                             ", which IAGA-2002 cannot write in its 10 characters (-99999.99 to 999999.99)\n");
        EXPECT_FALSE(exists(dir / "out/tst20210304vmin.min"));
    }
    const std::string base = make_dataset(dir / "A", "4.3.2021 0:0:0", 60000000, "TST", {"H"}, {{1, 2}});
    const command_result r =
        wqftool("export " + q(base) + " -f iaga2002 --station " + std::string(46, 'x') + " -o " + q(dir / "out"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(lines_of(r.err).front(), "wqftool: export: the Station Name '" + std::string(46, 'x') +
                                           "' is longer than the 45 characters an IAGA-2002 record holds");
    EXPECT_EQ(
        wqftool("export " + q(base) + " -f iaga2002 --station " + std::string(45, 'x') + " -o " + q(dir / "out")).status, 0);
    // A record kept in the comment that is longer than 70 characters is cut, with a warning.
    const std::string long_record = " Station Name           " + std::string(50, 'y') + "|";
    {
        wqf w;
        ASSERT_TRUE(w.open(base));
        w.comment = long_record;
        ASSERT_TRUE(w.close(0));
    }
    const command_result c = wqftool("export " + q(base) + " -f iaga2002 -o " + q(dir / "cut"));
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err, "wqftool: warning: " + base + ": 1 header record longer than 70 characters cut to 70\n");
    const std::vector<std::string> lines = file_lines(dir / "cut/tst20210304vmin.min");
    EXPECT_EQ(lines[2], long_record.substr(0, 69) + "|");
    for (const auto& l : lines) EXPECT_EQ(l.size(), 70u) << l;
}

// A day of missing samples only (the last midnight of a corvane dataset) is
// no file unless asked for.
TEST(Iaga2002Export, DaysOfMissingSamplesOnly) {
    tmpdir dir;
    std::vector<double> v(1441, 5.0);
    v.back() = nan_;
    const std::string base = make_dataset(dir / "KRVvmin20210304_20210305", "4.3.2021 0:0:0", 60000000, "", {"Hx"}, {v});
    command_result r = wqftool("export " + q(base) + " -f iaga2002 -o " + q(dir / "out"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, dir / "out/krv20210304vmin.min\n");
    EXPECT_TRUE(has_line(r.err, "wqftool: 2021-03-05: only missing samples, no file written (--keep-empty writes it)"))
        << r.err;
    r = wqftool("export " + q(base) + " -f iaga2002 --keep-empty -o " + q(dir / "all"));
    EXPECT_EQ(r.out, dir / "all/krv20210304vmin.min\n" + dir / "all/krv20210305vmin.min\n");
}

// Day files split at midnight, a missing sample, a NUL fourth element; the
// files import again to the same values.
TEST(Iaga2002Export, DayFilesGapsAndANulElement) {
    tmpdir dir;
    const std::string base = make_dataset(dir / "T", "4.3.2021 23:58:00", 60000000, "TST", {"H", "Z", "F"},
                                          {{1, 2, nan_, 4, -5.125}, {10, 20, 30, 40, 50}, {7, 7, 7, 7, 7}});
    const command_result r = wqftool("export " + q(base) + " -f iaga2002 -o " + q(dir / "days") +
                                     " --station Testville --latitude 50.5 --data-type provisional");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, dir / "days/tst20210304pmin.min\n" + dir / "days/tst20210305pmin.min\n");
    const auto a = file_lines(dir / "days/tst20210304pmin.min"), b = file_lines(dir / "days/tst20210305pmin.min");
    const std::vector<std::string> head = {
        " Format                 IAGA-2002                                    |",
        " Source of Data                                                      |",
        " Station Name           Testville                                    |",
        " IAGA CODE              TST                                          |",
        " Geodetic Latitude      50.5                                         |",
        " Geodetic Longitude                                                  |",
        " Elevation                                                           |",
        " Reported               HZF                                          |",
        " Sensor Orientation     HZF                                          |",
        " Digital Sampling                                                    |",
        " Data Interval Type     1-minute                                     |",
        " Data Type              provisional                                  |",
        "DATE       TIME         DOY     TSTH      TSTZ      TSTF      TSTNUL |",
    };
    std::vector<std::string> first = head, second = head;
    first.push_back("2021-03-04 23:58:00.000 063         1.00     10.00      7.00  88888.00");
    first.push_back("2021-03-04 23:59:00.000 063         2.00     20.00      7.00  88888.00");
    second.push_back("2021-03-05 00:00:00.000 064     99999.00     30.00      7.00  88888.00");
    second.push_back("2021-03-05 00:01:00.000 064         4.00     40.00      7.00  88888.00");
    second.push_back("2021-03-05 00:02:00.000 064        -5.12     50.00      7.00  88888.00");
    EXPECT_EQ(a, first);
    EXPECT_EQ(b, second);
    ASSERT_EQ(wqftool("convert " + q(dir / "days") + " -o " + q(dir / "again")).status, 0);
    EXPECT_TRUE(same_values(channel_values(dir / "again/tst20210305pmin", 1), {nan_, 4, -5.12}));
    // What the format cannot hold is refused before anything is written.
    const std::string five =
        make_dataset(dir / "F", "1.1.2021 0:0:0", 1000000, "TST", {"A", "B", "C", "D", "E"}, {{1}, {1}, {1}, {1}, {1}});
    const std::string two_s = make_dataset(dir / "S", "1.1.2021 0:0:0", 2000000, "TST", {"H"}, {{1}});
    const std::string no_site = make_dataset(dir / "N", "1.1.2021 0:0:0", 1000000, "", {"H"}, {{1}});
    struct {
        std::string args;
        const char* why;
    } refused[] = {
        {q(five), "holds four elements and the dataset has 5 channels"},
        {q(two_s), "1 second, 1 minute, 1 hour or 1 day samples, not 2s"},
        {q(no_site), "no IAGA code"},
    };
    for (const auto& row : refused) {
        const command_result e = wqftool("export " + row.args + " -f iaga2002 -o " + q(dir / "none"));
        EXPECT_EQ(e.status, 1) << row.why;
        EXPECT_NE(e.err.find(row.why), std::string::npos) << e.err;
    }
    // A converted recording has no site: the code comes from its name, and the run says so.
    const std::string krv = make_dataset(dir / "KRVvsec20210101_20210102", "1.1.2021 0:0:0", 1000000, "", {"Hx"}, {{1}});
    const command_result k = wqftool("export " + q(krv) + " -f iaga2002 -o " + q(dir / "krv"));
    ASSERT_EQ(k.status, 0) << k.err;
    EXPECT_EQ(k.out, dir / "krv/krv20210101vsec.sec\n");
    EXPECT_EQ(k.err, "wqftool: " + krv + " has no site: station code KRV taken from its name (--iaga-code sets it)\n");
    const std::string krv_text = file_text(dir / "krv/krv20210101vsec.sec");
    EXPECT_NE(krv_text.find(" IAGA CODE              KRV "), std::string::npos);
    // an element is one letter: the component Hx stands as X
    EXPECT_NE(krv_text.find(" Reported               X "), std::string::npos) << krv_text;
    EXPECT_NE(krv_text.find("DOY     KRVX      KRVNUL    KRVNUL    KRVNUL |"), std::string::npos) << krv_text;
    EXPECT_EQ(wqftool("export " + q(five) + " -f iaga2002 --channels A,C -o " + q(dir / "two")).status, 0);
    EXPECT_NE(file_text(dir / "two/tst20210101vsec.sec").find("TSTA      TSTC      TSTNUL    TSTNUL |"), std::string::npos);
}

TEST(Export, DayFilesOnManyCoresAreThoseOfOne) {
    tmpdir dir;
    // Five days of seconds: the third missing entirely, gaps in the others.
    std::vector<double> v(5 * 86400);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 20000 + std::sin(static_cast<double>(i) / 5000.0);
    for (std::size_t i = 2 * 86400; i < 3 * 86400; ++i) v[i] = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 100; i < 200; ++i) v[i] = std::numeric_limits<double>::quiet_NaN();
    make_dataset(dir / "d", "1.3.2024 0:0:0", 1000000, "TST", {"X", "Y", "Z"}, {v, v, v});
    const struct {
        std::string options;
        int files;
    } rows[] = {{"-f iaga2002", 4},
                {"-f iaga2002 --keep-empty", 5},
                {"-f imagcdf", 5},     // ImagCDF writes the day of missing samples too
                {"-f csv", 1},         // one file, its rows formatted in chunks on every thread
                {"-f miniseed", 1}};   // one file, its traces packed in pieces on every thread
    for (const auto& row : rows) {
        // The ImagCDF publication date is the run's time unless SOURCE_DATE_EPOCH sets one.
        const std::string run = "env SOURCE_DATE_EPOCH=1600000000 " + std::string(WQFTOOL_BIN) + " export " + row.options;
        const auto one = run_command(run + " -j 1 " + q(dir / "d") + " -o " + q(dir / "one"));
        const auto many = run_command(run + " -j 8 " + q(dir / "d") + " -o " + q(dir / "many"));
        ASSERT_EQ(one.status, 0) << one.err;
        ASSERT_EQ(many.status, 0) << many.err;
        // The same files, told in the same order, with the same notes.
        const auto named_one = lines_of(one.both), named_many = lines_of(many.both);
        ASSERT_EQ(named_one.size(), named_many.size()) << one.both << many.both;
        for (std::size_t k = 0; k < named_one.size(); ++k) {
            std::string a = named_one[k], b = named_many[k];
            if (const auto at = a.find(dir / "one"); at != std::string::npos) a.replace(at, (dir / "one").size(), "OUT");
            if (const auto at = b.find(dir / "many"); at != std::string::npos) b.replace(at, (dir / "many").size(), "OUT");
            EXPECT_EQ(a, b);
        }
        int files = 0;
        if (std::filesystem::is_regular_file(dir / "one")) {
            ++files;
            EXPECT_EQ(file_bytes(dir / "one"), file_bytes(dir / "many"));
        } else
            for (const auto& e : std::filesystem::directory_iterator(dir / "one")) {
                ++files;
                EXPECT_EQ(file_bytes(e.path().string()), file_bytes(dir / ("many/" + e.path().filename().string())))
                    << e.path();
            }
        EXPECT_EQ(files, row.files) << row.options;
        std::filesystem::remove_all(dir / "one");
        std::filesystem::remove_all(dir / "many");
    }
}
