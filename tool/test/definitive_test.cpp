// transform, adjust, dbdt and baseline, the built wqftool: what each refuses
// and how it says so, dB/dt across the datasets of a series, a baseline
// file shown, fitted from CSV and drawn. (Their values against numpy:
// python/test/test_definitive.py.)
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "dataset/wqf.h"
#include "test/support.h"

namespace {

namespace fs = std::filesystem;

// A baseline file of 2020 with every day adopted: H D Z F.
std::string year_file() {
    // The observed line is 3 characters for the day plus four fields of 10, so 43 in all, the
    // width that the bad.blv case below breaks by one. The first asterisk ends the observed
    // values, and the adopted days follow it.
    std::string t = "HDZF  20800 51800 BOU 2020\n 10     10.00      0.50    -30.00      2.00\n*\n";
    // 2020 is a leap year, so the days run to 366; stopping at 365 would leave 31 December without
    // an adopted value.
    for (int d = 1; d <= 366; ++d) {
        char line[80];
        // The fixed widths matter, since the reader counts characters: the day in 3 columns, each
        // component in 10 with its leading space, as in the observed line.
        std::snprintf(line, sizeof line, "%3d %9.2f %9.2f %9.2f %9.2f %7.2f c\n", d, 10.0, 0.5, -30.0, 2.0, 888.0);
        t += line;
    }
    return t + "*\nA constant baseline, for tests.\n";
}

}   // namespace

// Each row is one command line that must fail with the given status and text and write nothing.
// Status 2 goes with options that are missing or malformed, status 1 with well-formed commands
// that the data or the files cannot satisfy.
TEST(Definitive, WhatTransformAndAdjustRefuse) {
    tmpdir dir;
    // H E Z without a declination baseline anywhere.
    const std::string hez = make_dataset(dir / "hez", "1.1.2020 0:0:0", 1000000, "TST", {"H", "E", "Z"},
                                         {{20000, 20001}, {-80, -81}, {46000, 46001}});
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before wqftool reads it.
    std::ofstream(dir / "bou2020.blv") << year_file();
    // A header and two empty sections are enough here, because the refusal is about the components
    // the header names.
    std::ofstream(dir / "dif.blv") << "DIF   20800 51800 BOU 2020\n*\n*\n";
    // Three rows of four numbers, one row short of the four that are demanded.
    std::ofstream(dir / "m.json") << R"({"matrix": [[1,0,0,0],[0,1,0,0],[0,0,1,0]], "pier_correction": 0})";
    // Rows that expect another refusal than the missing D0 pass 600 minutes where D0 would be
    // needed, so that its absence cannot be what fails them. One row gives --to twice: XYZF is
    // taken as the components, 2019-01-01 as the end of the window.
    struct {
        std::string args;
        int status;
        // A part of standard error, searched for and not compared whole, so a row can leave out
        // the prefix and the paths.
        std::string says;
    } rows[] = {
        {"transform " + q(hez) + " --to XYZF -o " + q(dir / "o"), 1,
         "wqftool: " + hez +
             ": HEZ data need the declination baseline D0 to give XYZ: give it with "
             "--declination-baseline MINUTES (or keep the IAGA-2002 record '# DECBAS' in the input)"},
        {"transform " + q(hez) + " -o " + q(dir / "o"), 2, "wqftool: transform: --to XYZF|HDZF|HEZF is needed"},
        {"transform " + q(hez) + " --to XYZF --declination-baseline east -o " + q(dir / "o"), 2,
         "'east' is no angle in minutes of arc"},
        {"transform " + q(hez) + " --to XYZF --delta-f --declination-baseline 600 -o " + q(dir / "o"), 1,
         "--delta-f needs a scalar F, and the channels (H E Z) have none"},
        {"transform " + q(hez) + " --to HEZF -o " + q(hez), 1, "the output cannot replace its own input"},
        {"transform " + q(hez) + " --to XYZF --declination-baseline 600 --to 2019-01-01 -o " + q(dir / "o"), 1,
         "the window (start) to 2019-01-01T00:00:00Z holds no sample"},
        {"adjust " + q(hez) + " -o " + q(dir / "o"), 2, "--matrix FILE or --baseline FILE is needed (one of them)"},
        {"adjust " + q(hez) + " --matrix " + q(dir / "m.json") + " -o " + q(dir / "o"), 1,
         "m.json: \"matrix\" is no array of 4 rows"},
        {"adjust " + q(hez) + " --baseline " + q(dir / "dif.blv") + " -o " + q(dir / "o"), 1,
         "dif.blv: its components are DIF; baselines of HDZF and XYZF are applied"},
        {"adjust " + q(hez) + " --baseline " + q(dir / "bou2020.blv") + " -o " + q(dir / "o"), 1,
         "HEZ data need the declination baseline D0 to give HDZ"},
        {"adjust " + q(hez) + " --baseline " + q(dir / "bou2020.blv") + " --baseline " + q(dir / "bou2020.blv") +
             " --declination-baseline 600 -o " + q(dir / "o"),
         1, "day 1 of 2020 is adopted by another file given too"},
        {"adjust " + q(hez) + " --baseline " + q(dir / "bou2020.blv") + " --data-type final -o " + q(dir / "o"), 2,
         "--data-type: 'final' is none of definitive"},
    };
    for (const auto& row : rows) {
        const command_result r = wqftool(row.args);
        EXPECT_EQ(r.status, row.status) << row.args << "\n" << r.err;
        EXPECT_NE(r.err.find(row.says), std::string::npos) << row.args << "\n" << r.err;
        // Nearly all rows share the output name o, so a file left by one would also fail the rows
        // after it. The successful run below must therefore come after this loop.
        EXPECT_FALSE(exists(dir / "o.wqf")) << row.args;
    }
    // Given D0, both write; the baseline is added in HDZ.
    ASSERT_EQ(wqftool("adjust " + q(hez) + " --baseline " + q(dir / "bou2020.blv") +
                      " --declination-baseline 600 --to HDZF -o " + q(dir / "o"))
                  .status,
              0);
    // Channels are counted from 1 here, so 3 is Z. Turning H and E into H and D leaves Z alone,
    // and its first sample is just 46000 - 30 = 45970.
    EXPECT_NEAR(channel_values(dir / "o", 3)[0], 46000 - 30, 1e-9);
}

TEST(Definitive, DbdtRunsAcrossTheDatasetsOfASeries) {
    tmpdir dir;
    fs::create_directory(dir / "s");
    // One sample a minute: A covers 0:00 to 0:02 and B starts at 0:03, so the series has no gap
    // and the difference can cross the boundary.
    make_dataset(dir / "s/A", "1.1.2020 0:0:0", 60000000, "TST", {"H"}, {{1, 2, 4}});
    make_dataset(dir / "s/B", "1.1.2020 0:3:0", 60000000, "TST", {"H"}, {{7, 11}});
    const command_result r = wqftool("dbdt " + q(dir / "s") + " -o " + q(dir / "d"));
    ASSERT_EQ(r.status, 0) << r.err;
    // The one missing value is the first: it has no sample before it to subtract.
    EXPECT_EQ(line_starting(r.out, dir / "d"), dir / "d" +
                                                   ": dB/dt from 2020-01-01T00:00:00Z to 2020-01-01T00:04:00Z, 5 "
                                                   "samples, missing 1 of 5");
    const std::vector<double> v = channel_values(dir / "d", 1);
    ASSERT_EQ(v.size(), 5u);
    // NaN is unequal even to itself, so it needs isnan and not EXPECT_EQ.
    EXPECT_TRUE(std::isnan(v[0]));
    EXPECT_EQ(v[3], 3);   // 7 - 4: from the last sample of A to the first of B
    EXPECT_EQ(v[4], 4);
    iwqf d;
    ASSERT_TRUE(d.open(dir / "d"));
    // The differences are per minute, the sampling interval, and not scaled to seconds: the step
    // from 4 to 7 stays 3 and does not become 0.05.
    EXPECT_EQ(d.chans[0]->unit, "nT/min");
}

TEST(Definitive, BaselineFilesShownFittedAndDrawn) {
    tmpdir dir;
    std::ofstream(dir / "bou2020.blv") << year_file();
    command_result r = wqftool("baseline show " + q(dir / "bou2020.blv"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).front(), dir / "bou2020.blv" + ": HDZF, BOU 2020, annual means H 20800 nT, F 51800 nT");
    EXPECT_TRUE(has_line(r.out, "   10     10.00      0.50    -30.00      2.00      0.00      0.00      0.00      0.00"))
        << r.out;
    // A line of the wrong width, a second header: named.
    std::string bad = year_file();
    bad.replace(bad.find(" 10     10.00"), 1, "");
    std::ofstream(dir / "bad.blv") << bad;
    r = wqftool("baseline show " + q(dir / "bad.blv"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "wqftool: " + dir / "bad.blv" + ", line 2: a line of 42 characters, and an observed value's line has 43\n");
    std::ofstream(dir / "two.blv") << "HDZF  20800 51800 BOU 2020\nHDZF  20800 51800 BOU 2021\n*\n*\n";
    r = wqftool("baseline show " + q(dir / "two.blv"));
    EXPECT_NE(r.err.find("two.blv, line 2: a second header: a baseline file holds one year"), std::string::npos) << r.err;
    // Fitted from CSV with times, a break on a date.
    std::ofstream csv(dir / "obs.csv");
    csv << "time,H,D,Z,F\n";
    // Two observations a month, 24 in all, with H stepping from 10 to 12 in July, where the break
    // is set. April has an empty F, so the fit also has to cope with a missing value.
    for (int m = 1; m <= 12; ++m)
        for (int d : {3, 17}) {
            char t[40];
            std::snprintf(t, sizeof t, "2021-%02d-%02dT10:00:00", m, d);
            csv << t << "," << (m < 7 ? 10.0 : 12.0) << ",0.5,-30," << (m == 4 ? "" : "2") << "\n";
        }
    // This stream has a name and would stay open to the end of the test, so it is closed by hand
    // to get its buffer into the file before the fit reads it.
    csv.close();
    // Degree 0 fits one constant to each side of the break, so H comes out as exactly 10 and 12;
    // without the break it would be 11, the mean of both halves.
    r = wqftool("baseline fit " + q(dir / "obs.csv") + " --components HDZF --station bou --year 2021 --degree 0 --break " +
                "2021-07-01 --comment 'Observer: the tests.' -o " + q(dir / "bou2021.blv"));
    ASSERT_EQ(r.status, 0) << r.err;
    r = wqftool("baseline show --json " + q(dir / "bou2021.blv"));
    // Day 181 of 2021 is 30 June, the last day before the break.
    EXPECT_NE(r.out.find("{\"day\":181,\"values\":[10,0.5,-30,2],\"delta_f\":null,\"flag\":\"c\"}"), std::string::npos);
    // Day 182 is 1 July: the break's own day already takes the new value, and its flag is d
    // instead of c.
    EXPECT_NE(r.out.find("{\"day\":182,\"values\":[12,0.5,-30,2],\"delta_f\":null,\"flag\":\"d\"}"), std::string::npos);
    // The generated text comes first, wrapped into several entries, and the text of --comment
    // follows as an entry of its own. The residuals are 0.00 because the observations are constant
    // on each side of the break.
    EXPECT_NE(r.out.find("\"comments\":[\"Adopted by a polynomial of degree 0 fitted by least\","
                         "\"squares to the observed values, with breaks on\",\"2021-07-01.\","
                         "\"Residual RMS: H 0.00 nT, D 0.00 min, Z 0.00 nT, F\",\"0.00 nT.\",\"Observer: the tests.\"]"),
              std::string::npos)
        << r.out;
    struct {
        std::string args, says;
    } refused[] = {
        {"--components HDZF --station BOU --year 2021 --break 2022-01-01", "--break: '2022-01-01' is no day of 2021"},
        {"--components HDZF --station BOU --year 2021 --method cubic", "--method: 'cubic' is none of polynomial"},
        {"--components HDZF --station BOU --year 2021 --knots 10", "--knots goes with --method spline or linear"},
        {"--components HDF --station BOU --year 2021", "--components: 'HDF' is none of HDZF, XYZF, DIF"},
        {"--station BOU --year 2021", "a CSV file of observed values needs --components"},
        {"--components HDZF --year 2021", "--station IDC is needed"},
    };
    for (const auto& row : refused) {
        r = wqftool("baseline fit " + q(dir / "obs.csv") + " " + row.args + " -o " + q(dir / "x.blv"));
        // Only failure is asked for here, not which status; the message tells the refusals apart.
        EXPECT_NE(r.status, 0) << row.args;
        EXPECT_NE(r.err.find(row.says), std::string::npos) << row.args << "\n" << r.err;
        EXPECT_FALSE(exists(dir / "x.blv"));
    }
    // Drawn: a PNG of the size asked for.
    r = wqftool("baseline plot " + q(dir / "bou2021.blv") + " --width 800 --height 600 -o " + q(dir / "b.png"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<unsigned char> png = file_bytes(dir / "b.png");
    // The checks below read up to byte 23, so a shorter file has to stop the test here.
    ASSERT_GT(png.size(), 24u);
    // The first byte of a PNG signature is not a letter; the name is in bytes 1 to 3.
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    // Width and height open the IHDR chunk as 4-byte big-endian numbers, at offsets 16 and 20. A
    // width of 800 is stored as 0, 0, 3, 32, since 3 * 256 + 32 = 800.
    EXPECT_EQ(png[16] << 24 | png[17] << 16 | png[18] << 8 | png[19], 800);
    EXPECT_EQ(png[20] << 24 | png[21] << 16 | png[22] << 8 | png[23], 600);
}
