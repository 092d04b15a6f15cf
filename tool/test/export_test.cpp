// wqftool export, the built binary: IAGA-2002 round trips of the real files,
// day files, miniSEED read back by libmseed, CSV read back by pandas, times
// in options.
#include <sys/stat.h>
#include <sys/wait.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#ifdef CORVANE_HAVE_MSEED
#include <libmseed.h>
#endif

#include "dataset/wqf.h"
#include "test/support.h"
#include "tool/wqftool.h"

namespace {

namespace fs = std::filesystem;
const double nan_ = std::numeric_limits<double>::quiet_NaN();

std::string q(const std::string& s) { return shell_quote(s); }
command_result wqftool(const std::string& args) { return run_command(std::string(WQFTOOL_BIN) + " " + args); }

// The lines of a file without their CR LF or LF.
std::vector<std::string> file_lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

// A dataset of f4 channels named by names, values per channel, from date at sampling.
std::string make(const std::string& path, const char* date, std::int64_t sampling_us, const std::string& site,
                 const std::vector<std::string>& names, const std::vector<std::vector<double>>& values,
                 const std::string& unit = "nT") {
    wqf w;
    EXPECT_TRUE(w.create(path));
    EXPECT_TRUE(w.date.set(date));
    w.sampling.micros = sampling_us;
    w.site = site;
    for (std::size_t c = 0; c < names.size(); ++c) {
        chan* ch = w.add(static_cast<int>(c) + 1, code_f4, 0);
        ch->name = names[c];
        ch->unit = unit;
        EXPECT_EQ(w.write(static_cast<int>(c) + 1, static_cast<int>(values[c].size()), values[c].data()), 0);
    }
    w.length = static_cast<int>(values[0].size());
    EXPECT_TRUE(w.close(0));
    return path;
}

}   // namespace

// A real IAGA-2002 file imported by convert and written back by export is
// the same file, byte for byte: every header record, the column header,
// every data line and the line ends (CR LF in the one-minute file).
TEST(Export, IagaRoundTripOfTheRealFiles) {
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
TEST(Export, IagaRoundTripKeepsWhatTheFileSaid) {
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
TEST(Export, IagaValuesAndRecordsThatDoNotFit) {
    tmpdir dir;
    for (double big : {1000000.0, -100000.0}) {
        const std::string base = make(dir / "B", "4.3.2021 0:0:0", 60000000, "TST", {"H"}, {{1, big}});
        const command_result r = wqftool("export " + q(base) + " -f iaga2002 -o " + q(dir / "out"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "wqftool: " + base + ": H at 2021-03-04T00:01:00Z is " +
                             std::string(big > 0 ? "1000000.00" : "-100000.00") +
                             ", which IAGA-2002 cannot write in its 10 characters (-99999.99 to 999999.99)\n");
        EXPECT_FALSE(exists(dir / "out/tst20210304vmin.min"));
    }
    const std::string base = make(dir / "A", "4.3.2021 0:0:0", 60000000, "TST", {"H"}, {{1, 2}});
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
TEST(Export, IagaDaysOfMissingSamplesOnly) {
    tmpdir dir;
    std::vector<double> v(1441, 5.0);
    v.back() = nan_;
    const std::string base = make(dir / "KRVvmin20210304_20210305", "4.3.2021 0:0:0", 60000000, "", {"Hx"}, {v});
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
TEST(Export, IagaDayFilesGapsAndANulElement) {
    tmpdir dir;
    const std::string base = make(dir / "T", "4.3.2021 23:58:00", 60000000, "TST", {"H", "Z", "F"},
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
        make(dir / "F", "1.1.2021 0:0:0", 1000000, "TST", {"A", "B", "C", "D", "E"}, {{1}, {1}, {1}, {1}, {1}});
    const std::string two_s = make(dir / "S", "1.1.2021 0:0:0", 2000000, "TST", {"H"}, {{1}});
    const std::string no_site = make(dir / "N", "1.1.2021 0:0:0", 1000000, "", {"H"}, {{1}});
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
    const std::string krv = make(dir / "KRVvsec20210101_20210102", "1.1.2021 0:0:0", 1000000, "", {"Hx"}, {{1}});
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

// CSV: names with units, ISO 8601 times with the fraction digits the
// sampling needs, empty fields for missing samples; dump --csv is the same.
TEST(Export, CsvText) {
    tmpdir dir;
    const std::string base =
        make(dir / "C", "1.3.2024 3:0:0", 250000, "", {"H", "a,\"b\""}, {{1, nan_, 2.5}, {0.1f, 3, nan_}});
    const std::string expected =
        "time,H [nT],\"a,\"\"b\"\" [nT]\"\n"
        "2024-03-01T03:00:00.000Z,1,0.1\n"
        "2024-03-01T03:00:00.250Z,,3\n"
        "2024-03-01T03:00:00.500Z,2.5,\n";
    ASSERT_EQ(wqftool("export " + q(base) + " --format csv -o " + q(dir / "c.csv")).status, 0);
    EXPECT_EQ(file_text(dir / "c.csv"), expected);
    EXPECT_EQ(wqftool("dump --csv " + q(base)).out, expected);
    EXPECT_EQ(wqftool("export " + q(base) + " --format csv -o -").out, expected);
}

// pandas reads the CSV with no format hint: UTC instants, NaN for gaps.
TEST(Export, CsvReadByPandas) {
    if (run_command(std::string(PYTHON3) + " -c 'import pandas'").status != 0)
        GTEST_SKIP() << "python3-pandas is not installed";
    tmpdir dir;
    ASSERT_EQ(wqftool("convert " + q(EXAMPLES) + "/KRVvsec20240301_20240302.txt -o " + q(dir.path)).status, 0);
    ASSERT_EQ(wqftool("export " + q(dir / "KRVvsec20240301_20240302") + " -f csv -o " + q(dir / "k.csv") +
                      " --from 2024-03-01T03:00:00 --to '01.03.2024 09:00:00'")
                  .status,
              0);
    const std::string script =
        "import pandas as pd, sys\n"
        "df = pd.read_csv(sys.argv[1], parse_dates=[0], index_col=0)\n"
        "print(df.index[0].isoformat(), df.index[-1].isoformat(), len(df), str(df.index.tz))\n"
        "print(','.join(df.columns), int(df.isna().sum().sum()))\n"
        "print(repr(float(df.iloc[0, 0])))\n";
    std::ofstream(dir / "read.py") << script;
    const command_result r = run_command(std::string(PYTHON3) + " " + q(dir / "read.py") + " " + q(dir / "k.csv"));
    ASSERT_EQ(r.status, 0) << r.err;
    // The oracle for values: dump's text of the first sample.
    const command_result first =
        wqftool("dump " + q(dir / "KRVvsec20240301_20240302") + " --from 2024-03-01T03:00:00 --to 2024-03-01T03:00:00");
    std::istringstream f(first.out.substr(first.out.find('\n') + 1));
    std::string t, hx;
    f >> t >> hx;
    std::istringstream lines(r.out);
    std::string l1, l2, l3;
    std::getline(lines, l1);
    std::getline(lines, l2);
    std::getline(lines, l3);
    EXPECT_EQ(l1, "2024-03-01T03:00:00+00:00 2024-03-01T09:00:00+00:00 21601 UTC");
    EXPECT_EQ(l2.substr(0, l2.find(' ')), "Hx,Hy,Hz");
    EXPECT_DOUBLE_EQ(std::stod(l3), std::stod(hx));
    iwqf ds;
    ASSERT_TRUE(ds.open(dir / "KRVvsec20240301_20240302"));
    std::vector<double> v(21601);
    std::int64_t missing = 0;
    for (int c = 0; c < 3; ++c) {
        ds.chans[c]->read(21601, v.data(), 3 * 3600);
        for (double x : v) missing += std::isnan(x);
    }
    EXPECT_EQ(l2.substr(l2.find(' ') + 1), std::to_string(missing));
}

// --from and --to: ISO 8601 and day-first give the same window; an inverted
// window or one outside the dataset is an error, a text that is no time a
// usage error.
TEST(Export, TimesInOptions) {
    tmpdir dir;
    const std::string base = make(dir / "W", "1.3.2024 0:0:0", 1000000, "W", {"H"}, {{1, 2, 3, 4, 5, 6}});
    const std::string day_first = wqftool("dump " + q(base) + " --from '01.03.2024 00:00:01' --to '1.3.2024 0:0:3'").out;
    EXPECT_EQ(day_first, "# time H\n2024-03-01T00:00:01Z 2\n2024-03-01T00:00:02Z 3\n2024-03-01T00:00:03Z 4\n");
    for (const char* iso : {"--from 2024-03-01T00:00:01 --to 2024-03-01T00:00:03",
                            "--from 2024-03-01T00:00:00.5Z --to '2024-03-01 00:00:03.9'"})
        EXPECT_EQ(wqftool("dump " + q(base) + " " + iso).out, day_first) << iso;
    EXPECT_EQ(wqftool("dump " + q(base) + " --from 2024-03-01 --to 2024-03-01T00:00:00").out,
              "# time H\n2024-03-01T00:00:00Z 1\n");
    struct {
        std::string args;
        int status;
        const char* says;
    } rows[] = {
        {"--from 2024-03-01T00:00:03 --to 2024-03-01T00:00:01", 1, "the window is inverted"},
        {"--from 2024-03-02", 1, "holds no sample of"},
        {"--to 2024-02-29T23:59:59", 1, "holds no sample of"},
        {"--from 2024-13-01", 2, "--from: not a time"},
        {"--to 'yesterday'", 2, "--to: not a time"},
    };
    for (const auto& row : rows)
        for (const char* sub : {"dump ", "export -f csv -o - "}) {
            const command_result r = wqftool(sub + q(base) + " " + row.args);
            EXPECT_EQ(r.status, row.status) << sub << row.args;
            EXPECT_NE(r.err.find(row.says), std::string::npos) << sub << row.args << ": " << r.err;
            EXPECT_EQ(r.out, "") << sub << row.args;
        }
    // Usage errors of export.
    for (const char* args : {"", "X -o y", "X -f tiff -o y", "X -f csv", "-f csv -o z", "X -f csv -o y --bogus"}) {
        const command_result r = wqftool(std::string("export ") + args);
        EXPECT_EQ(r.status, 2) << args;
    }
    EXPECT_EQ(wqftool("export --help").out.rfind("Usage: wqftool export", 0), 0u);
}

#ifdef CORVANE_HAVE_MSEED
// miniSEED read back with libmseed: one trace per stretch of samples between
// gaps, the exact start times and rate, every value as the dataset's float.
TEST(Export, MiniseedReadBackWithLibmseed) {
    tmpdir dir;
    const int n = 300000;   // runs longer than what is packed at a time
    std::vector<std::vector<double>> v(2, std::vector<double>(n));
    for (int i = 0; i < n; ++i) {
        v[0][i] = 20000 + 0.01 * (i % 977) - (i % 13) * 0.5;
        v[1][i] = i % 7 == 0 ? -1.5 : 3.25 * (i % 100);
    }
    v[0][0] = nan_;
    for (int i = 10000; i < 10010; ++i) v[0][i] = nan_;
    v[0][n - 1] = nan_;
    v[1][200000] = nan_;
    const std::string base = make(dir / "M", "1.1.2020 0:0:0.5", 1000000, "BOU", {"H", "Z"}, v);
    const command_result r = wqftool("export " + q(base) + " --format miniseed -o " + q(dir / "m.mseed") + " --network US");
    ASSERT_EQ(r.status, 0) << r.err;
    MSTraceGroup* group = nullptr;
    ASSERT_EQ(ms_readtraces(&group, (dir / "m.mseed").c_str(), 0, -1.0, -1.0, 0, 1, 1, 0), MS_NOERROR);
    const hptime_t start = 1577836800000000LL + 500000;   // 2020-01-01T00:00:00.5Z
    struct piece {
        const char* channel;
        int from, to;
    };   // samples [from, to)
    const piece expected[] = {{"LFH", 1, 10000}, {"LFH", 10010, n - 1}, {"LFZ", 0, 200000}, {"LFZ", 200001, n}};
    std::vector<MSTrace*> traces;
    for (MSTrace* t = group->traces; t; t = t->next) traces.push_back(t);
    ASSERT_EQ(traces.size(), 4u);
    std::sort(traces.begin(), traces.end(), [](MSTrace* a, MSTrace* b) {
        return std::string(a->channel) != b->channel ? std::string(a->channel) < b->channel : a->starttime < b->starttime;
    });
    for (std::size_t k = 0; k < 4; ++k) {
        MSTrace* t = traces[k];
        const piece& p = expected[k];
        EXPECT_STREQ(t->network, "US");
        EXPECT_STREQ(t->station, "BOU");
        EXPECT_STREQ(t->channel, p.channel);
        EXPECT_EQ(t->samprate, 1.0);
        EXPECT_EQ(t->starttime, start + static_cast<hptime_t>(p.from) * 1000000) << k;
        ASSERT_EQ(t->numsamples, p.to - p.from) << k;
        ASSERT_EQ(t->sampletype, 'f');
        const float* s = static_cast<const float*>(t->datasamples);
        const int c = p.channel[2] == 'H' ? 0 : 1;
        for (int i = 0; i < p.to - p.from; ++i) ASSERT_EQ(s[i], static_cast<float>(v[c][p.from + i])) << k << " " << i;
    }
    mst_freegroup(&group);
    // Start times to the microsecond, the first and those after a gap.
    const std::string micro = make(dir / "U", "1.1.2020 0:0:0.000050", 1000000, "BOU", {"H"}, {{1, 2, nan_, 4, 5}});
    ASSERT_EQ(wqftool("export " + q(micro) + " -f miniseed -o " + q(dir / "u.mseed")).status, 0);
    ASSERT_EQ(ms_readtraces(&group, (dir / "u.mseed").c_str(), 0, -1.0, -1.0, 0, 1, 1, 0), MS_NOERROR);
    ASSERT_EQ(group->numtraces, 2);
    EXPECT_EQ(group->traces->starttime, 1577836800000050LL);
    EXPECT_EQ(group->traces->next->starttime, 1577836803000050LL);
    mst_freegroup(&group);
    // One-minute samples: the rate 1/60 Hz and the band code U.
    const std::string minute = make(dir / "Min", "1.1.2020 0:0:0", 60000000, "BOU", {"Hx"}, {{1, 2, 3}});
    ASSERT_EQ(wqftool("export " + q(minute) + " -f miniseed -o " + q(dir / "min.mseed")).status, 0);
    ASSERT_EQ(ms_readtraces(&group, (dir / "min.mseed").c_str(), 0, -1.0, -1.0, 0, 1, 1, 0), MS_NOERROR);
    ASSERT_EQ(group->numtraces, 1);
    EXPECT_STREQ(group->traces->channel, "UFX");
    EXPECT_NEAR(group->traces->samprate, 1.0 / 60, 1e-12);
    EXPECT_EQ(group->traces->numsamples, 3);
    mst_freegroup(&group);
    // Without a site, the station code from the dataset's name; with neither, an error.
    const std::string named = make(dir / "LLOvsec20200106_20200107", "6.1.2020 0:0:0", 1000000, "", {"U"}, {{1, 2}});
    const command_result k = wqftool("export " + q(named) + " -f miniseed -o " + q(dir / "llo.mseed"));
    ASSERT_EQ(k.status, 0) << k.err;
    EXPECT_EQ(k.err, "wqftool: " + named + " has no site: station code LLO taken from its name (--station-code sets it)\n");
    ASSERT_EQ(ms_readtraces(&group, (dir / "llo.mseed").c_str(), 0, -1.0, -1.0, 0, 1, 1, 0), MS_NOERROR);
    EXPECT_STREQ(group->traces->station, "LLO");
    mst_freegroup(&group);
    const std::string unnamed = make(dir / "site-less", "6.1.2020 0:0:0", 1000000, "", {"U"}, {{1, 2}});
    const command_result e = wqftool("export " + q(unnamed) + " -f miniseed -o " + q(dir / "none.mseed"));
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.err, "wqftool: " + unnamed +
                         ": no station code (the dataset's site is empty and its name starts with no 3 to 5 capitals): "
                         "give --station-code\n");
    EXPECT_FALSE(fs::exists(dir / "none.mseed"));
    // A site too long for a station code is the dataset's fault; the option's, a usage error.
    const std::string long_site = make(dir / "L", "6.1.2020 0:0:0", 1000000, "LONGSITE", {"U"}, {{1, 2}});
    const command_result l = wqftool("export " + q(long_site) + " -f miniseed -o " + q(dir / "l.mseed"));
    EXPECT_EQ(l.status, 1);
    EXPECT_EQ(l.err, "wqftool: " + long_site +
                         ": the station code 'LONGSITE' has more than 5 characters (the dataset's site): give "
                         "--station-code\n");
    EXPECT_EQ(wqftool("export " + q(long_site) + " -f miniseed --station-code TOOLONG -o " + q(dir / "l.mseed")).status, 2);
    EXPECT_EQ(wqftool("export " + q(long_site) + " -f miniseed --station-code LONG -o " + q(dir / "l.mseed")).status, 0);
}
// What export writes imports back: every value as the float32 it was
// written as, missing where it was missing, at the same times.
TEST(Export, MiniseedImportsBackToTheSameValues) {
    tmpdir dir;
    const int n = 100000;
    std::vector<std::vector<double>> v(2, std::vector<double>(n));
    for (int i = 0; i < n; ++i) {
        v[0][i] = 20000 + 0.01 * (i % 977) - (i % 13) * 0.5;
        v[1][i] = i % 7 == 0 ? -1.5 : 3.25 * (i % 100);
    }
    for (int i = 10000; i < 10010; ++i) v[0][i] = nan_;
    v[1][0] = v[1][n - 1] = nan_;
    const std::string base = make(dir / "M", "1.1.2020 0:0:0.5", 1000000, "BOU", {"H", "Z"}, v);
    ASSERT_EQ(wqftool("export " + q(base) + " -f miniseed -o " + q(dir / "m.mseed")).status, 0);
    const command_result r = wqftool("convert " + q(dir / "m.mseed") + " -o " + q(dir / "back"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out)[0], dir / "m.mseed -> " + dir / "back/m" +
                                      ": 2020-01-01T00:00:00.500000Z to 2020-01-02T03:46:39.500000Z, 1s sampling, "
                                      "100000 samples of H Z, missing: H 10, Z 2");
    for (int c = 0; c < 2; ++c) {
        std::vector<double> expected(v[c]);
        for (double& x : expected) x = static_cast<float>(x);
        if (c == 1) expected.erase(expected.begin());   // the dataset starts where Z's first value is
        std::vector<double> got = channel_values(dir / "back/m", c + 1);
        if (c == 1) got.erase(got.begin());
        EXPECT_TRUE(same_values(got, expected)) << c;
    }
    iwqf d;
    ASSERT_TRUE(d.open(dir / "back/m"));
    EXPECT_EQ(d.site, "BOU");
    EXPECT_EQ(d.comment, "miniseed.codes: XX.BOU..LFH XX.BOU..LFZ");
    EXPECT_EQ(code_name(d.chans[0]->code), "f4");
}

// The SEED tools' own files: integer samples in Steim-2 and in int32, a gap
// between records, a second station, records that overlap; written by
// libmseed, read back as libmseed decodes them.
// A record whose sample count says more than it holds is refused, naming
// its offset, before any decoder reads past it; mutants of the headers
// of the counts never crash the reader (1 is their status when refused).
TEST(Export, MiniseedRecordsThatDeclareTooManySamplesAreRefused) {
    tmpdir dir;
    std::vector<std::vector<double>> v(1, std::vector<double>(20000));
    for (int i = 0; i < 20000; ++i) v[0][i] = 0.25 * (i % 400);
    const std::string base = make(dir / "M", "1.1.2020 0:0:0", 1000000, "BOU", {"H"}, v);
    ASSERT_EQ(wqftool("export " + q(base) + " -f miniseed -o " + q(dir / "m.mseed")).status, 0);
    const std::string good = file_text(dir / "m.mseed");
    const std::size_t reclen = 4096;
    ASSERT_GT(good.size(), 3 * reclen);
    for (const std::size_t record : {std::size_t(0), std::size_t(2)}) {
        std::string bad = good;
        bad[record * reclen + 30] = static_cast<char>(0xFF);
        std::ofstream(dir / "bad.mseed", std::ios::binary | std::ios::trunc) << bad;
        const command_result r = wqftool("convert " + q(dir / "bad.mseed") + " -o " + q(dir / "back"));
        EXPECT_EQ(r.status, 1) << record;
        EXPECT_NE(r.err.find("the record at byte " + std::to_string(record * reclen) + " declares "), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("which do not fit in its"), std::string::npos) << r.err;
    }
    // Codes name datasets: a station "B/U" would reach outside the output folder.
    std::string slash = good;
    slash.replace(8, 5, "../U ");
    std::ofstream(dir / "bad.mseed", std::ios::binary | std::ios::trunc) << slash;
    command_result r = wqftool("convert " + q(dir / "bad.mseed") + " -o " + q(dir / "back"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "wqftool: " + dir / "bad.mseed" +
                         ", the record at byte 0: its network, station, location or channel code holds characters "
                         "other than letters, digits, '-' and '_' (no dataset written)\n");
    std::mt19937 rng(7);
    for (int k = 0; k < 100; ++k) {   // the counts, rates, flags and blockette 1000 (a start time moved by
        std::string bad = good;       // decades is a valid record, and a dataset of decades of markers)
        for (int m = 0; m < 3; ++m) bad[(rng() % 4) * reclen + 30 + rng() % 34] = static_cast<char>(rng());
        std::ofstream(dir / "bad.mseed", std::ios::binary | std::ios::trunc) << bad;
        r = wqftool("convert -q " + q(dir / "bad.mseed") + " -o " + q(dir / "back"));
        ASSERT_TRUE(r.status == 0 || r.status == 1) << k << ": status " << r.status;
        for (const std::string& l : lines_of(r.err))   // libmseed prints nothing of its own
            EXPECT_EQ(l.compare(0, 9, "wqftool: "), 0) << k << ": " << l;
        fs::remove_all(dir / "back");
    }
}

TEST(Export, MiniseedOfOtherEncodingsGapsAndOverlaps) {
    tmpdir dir;
    struct piece {
        const char *sta, *cha;
        hptime_t start;   // microseconds since 1970
        std::vector<std::int32_t> samples;
    };
    const hptime_t t0 = 1577836800000000LL;   // 2020-01-01T00:00:00Z
    const auto file = [&](const std::string& name, const std::vector<piece>& pieces, int encoding) {
        std::ofstream out(dir / name, std::ios::binary);
        for (const piece& p : pieces) {
            MSTrace* t = mst_init(nullptr);
            std::snprintf(t->network, sizeof t->network, "IU");
            std::snprintf(t->station, sizeof t->station, "%s", p.sta);
            std::snprintf(t->channel, sizeof t->channel, "%s", p.cha);
            t->starttime = p.start;
            t->samprate = 10.0;
            t->sampletype = 'i';
            t->numsamples = t->samplecnt = static_cast<std::int64_t>(p.samples.size());
            t->datasamples = std::malloc(p.samples.size() * sizeof(std::int32_t));
            std::memcpy(t->datasamples, p.samples.data(), p.samples.size() * sizeof(std::int32_t));
            std::int64_t packed = 0;
            const auto handler = [](char* rec, int len, void* self) { static_cast<std::ofstream*>(self)->write(rec, len); };
            EXPECT_GT(mst_pack(t, handler, &out, 512, static_cast<flag>(encoding), 1, &packed, 1, 0, nullptr), 0);
            mst_free(&t);
        }
        return dir / name;
    };
    std::vector<std::int32_t> ramp(3000), more(1000);
    for (int i = 0; i < 3000; ++i) ramp[i] = i * 37 - 50000;
    for (int i = 0; i < 1000; ++i) more[i] = 123456 - i * i;
    for (int encoding : {DE_STEIM2, DE_INT32}) {
        // Two channels; the second piece of BHZ after a gap of 500 samples.
        const std::string f =
            file("e" + std::to_string(encoding) + ".mseed",
                 {{"ANMO", "BHN", t0, ramp}, {"ANMO", "BHZ", t0, ramp}, {"ANMO", "BHZ", t0 + 350000000, more}}, encoding);
        const command_result r = wqftool("convert " + q(f) + " -o " + q(dir / "out"));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string base = dir / ("out/e" + std::to_string(encoding));
        EXPECT_EQ(lines_of(r.out)[0], f + " -> " + base +
                                          ": 2020-01-01T00:00:00.000000Z to 2020-01-01T00:07:29.900000Z, .1s sampling, 4500 "
                                          "samples of N Z, missing: N 1500, Z 500");
        const std::vector<double> z = channel_values(base, 2);
        ASSERT_EQ(z.size(), 4500u);
        for (int i = 0; i < 3000; ++i) ASSERT_EQ(z[i], ramp[i]) << i;
        for (int i = 3000; i < 3500; ++i) ASSERT_TRUE(std::isnan(z[i])) << i;
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(z[3500 + i], more[i]) << i;
        iwqf d;
        ASSERT_TRUE(d.open(base));
        EXPECT_EQ(code_name(d.chans[1]->code), "u4");
    }
    // Two stations: one dataset each.
    const std::string two = file("two.mseed", {{"ANMO", "BHZ", t0, ramp}, {"COLA", "BHZ", t0, more}}, DE_STEIM2);
    const command_result r2 = wqftool("convert " + q(two) + " -o " + q(dir / "two"));
    ASSERT_EQ(r2.status, 0) << r2.err;
    EXPECT_EQ(r2.err, "wqftool: warning: " + two + ": IU.COLA..BHZ went into the dataset " + dir / "two/two_IU.COLA._.1s\n");
    EXPECT_EQ(channel_values(dir / "two/two_IU.COLA._.1s", 1).size(), 1000u);
    // Overlapping records: agreeing ones read as one, others are refused.
    const std::vector<std::int32_t> head(ramp.begin(), ramp.begin() + 2000), tail(ramp.begin() + 1000, ramp.end());
    const std::string agree =
        file("agree.mseed", {{"ANMO", "BHZ", t0, head}, {"ANMO", "BHZ", t0 + 100000000, tail}}, DE_INT32);
    ASSERT_EQ(wqftool("convert " + q(agree) + " -o " + q(dir / "o")).status, 0);
    EXPECT_EQ(channel_values(dir / "o/agree", 1), std::vector<double>(ramp.begin(), ramp.end()));
    std::vector<std::int32_t> other(tail);
    other[500] += 1;
    const std::string clash =
        file("clash.mseed", {{"ANMO", "BHZ", t0, head}, {"ANMO", "BHZ", t0 + 100000000, other}}, DE_INT32);
    const command_result c = wqftool("convert " + q(clash) + " -o " + q(dir / "o"));
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(line_starting(c.err, "wqftool: "), "wqftool: " + clash +
                                                     ", the record at byte 11264: BHZ at 2020-01-01T00:02:30.000000Z is "
                                                     "5501, an earlier record has 5500: overlapping records disagree (no "
                                                     "dataset written)");
    EXPECT_FALSE(exists(dir / "o/clash.wqf"));
    // Compressed, the same.
    ASSERT_EQ(std::system(("gzip -c " + q(agree) + " > " + q(dir / "agree2.mseed.gz")).c_str()), 0);
    ASSERT_EQ(wqftool("convert " + q(dir / "agree2.mseed.gz") + " -o " + q(dir / "o")).status, 0);
    EXPECT_TRUE(dataset_view(dir / "o/agree2") == dataset_view(dir / "o/agree"));
}

#endif

// The exporters' fast time text is DT::date::iso's, day by day across years
// (leap days, the turn of centuries, year 0 and the last valid date) and in
// runs that cross midnight, where its date is kept from call to call.
TEST(Export, TimeStamperWritesWhatIsoWrites) {
    std::vector<std::int64_t> instants;
    DT::date t;
    for (const char* text : {"1.3.0 0:0:0", "28.2.1900 23:59:59.999999", "29.2.2000 12:00:00.5", "31.12.1999 23:59:59",
                             "1.1.2024 0:0:0.001", "29.2.2024 0:0:0", "24.3.4083 2:7:59.999999"}) {
        ASSERT_TRUE(t.set(text)) << text;
        instants.push_back(t.micros);
    }
    for (std::int64_t day = 0; day < 800; ++day)   // a run of days from 1 January 1999, 6 hours apart
        instants.push_back(instants[3] + 1 + day * 21600000000 + day % 7 * 1234567);
    formats::time_stamper stamp;
    for (const std::int64_t at : instants)
        for (int digits : {0, 3, 6}) {
            t.micros = at;
            std::string got;
            stamp.put(t, 'T', digits, got);
            EXPECT_EQ(got + "Z", t.iso(digits)) << at;
            int f[DT::fld::count];
            t.getnc(f);
            EXPECT_EQ(stamp.day_of_year(), DT::absDay(f) - DT::absDay(1, 1, f[DT::fld::year]) + 1) << got;
            EXPECT_EQ(stamp.ymd(), got.substr(0, 4) + got.substr(5, 2) + got.substr(8, 2));
        }
}

// IAGA-2002 values: the fast two-decimal text is std::to_chars's, for ties
// (k/8), signs and zeros, float-born values, the edge of the fast range and
// a million random doubles of every magnitude.
TEST(Export, TwoDecimalTextIsToCharsText) {
    std::vector<double> values = {0.0,        -0.0,
                                  0.005,      -0.005,
                                  0.015,      0.025,
                                  2.675,      1.005,
                                  99999.0,    88888.0,
                                  0x1p46,     -0x1p46,
                                  0x1p46 - 1, std::nextafter(0x1p46, 0.0),
                                  1e300,      -1e-300,
                                  5e-324,     std::numeric_limits<double>::infinity(),
                                  nan_};
    for (int k = -4000; k <= 4000; ++k) values.push_back(k / 8.0);   // every tie of the third decimal
    for (int k = 0; k < 100000; ++k) values.push_back(static_cast<float>(-20000 + k * 0.4321));
    std::uint64_t state = 88172645463325252ull;   // xorshift: random bit patterns
    for (int k = 0; k < 1000000; ++k) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        double v;
        std::uint64_t bits = state;
        if (k % 2)
            bits = (bits & 0x800fffffffffffffull) | (static_cast<std::uint64_t>(990 + k % 90) << 52);   // |v| 2^-33 .. 2^56
        std::memcpy(&v, &bits, sizeof v);
        values.push_back(v);
    }
    char want[formats::fixed2_room], got[formats::fixed2_room];
    for (const double v : values) {
        const auto w = std::to_chars(want, want + sizeof want, v, std::chars_format::fixed, 2);
        const std::size_t n = formats::fixed2_text(v, got);
        ASSERT_EQ(std::string(got, n), std::string(want, w.ptr)) << v;
    }
}

namespace {

// The temporary files an output to path may leave: ".NAME.part-XXXXXX".
std::vector<std::string> temporaries(const std::string& dir, const std::string& name) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("." + name + ".part-", 0) == 0) found.push_back(e.path().string());
    return found;
}

}   // namespace

// An export killed part-way leaves no file under its name, and no temporary
// file once the next export to the same place ran; SIGTERM and SIGINT remove
// it at once. Both with and without unnamed temporary files.
TEST(Export, KilledExportsLeaveNoTemporaryFile) {
    tmpdir dir;
    std::vector<double> v(400000);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i % 1000) + 0.25;
    const std::string base = make(dir / "K", "1.1.2020 0:0:0", 1000000, "KRV", {"H", "Z"}, {v, v});
    const std::string paused = dir / "paused";
    // Runs the export paused before its n-th write; whether it got there
    // (then it is left paused, for the caller to end).
    const auto paused_at = [&](background& run) {
        while (!exists(paused) && ::waitpid(run.pid, nullptr, WNOHANG) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (exists(paused)) return true;
        run.pid = -1;   // it ended before that write
        return false;
    };
    for (const std::string env : {"", "FAIL_TMPFILE=1 "}) {
        const std::string export_cmd = std::string(WQFTOOL_BIN) + " export " + q(base) + " -f csv -o ";
        const std::string cmd = with_fail_io(FAIL_IO) + env + export_cmd + q(dir / "k.csv");
        ASSERT_EQ(run_command(cmd).status, 0);
        const std::string complete = file_text(dir / "k.csv");
        int killed = 0;
        for (int n = 1;; ++n) {   // killed before the n-th write, from the first to the last
            fs::remove(paused);
            background run(with_fail_io(FAIL_IO) + env + "PAUSE_BEFORE=write:" + std::to_string(n) +
                           " PAUSE_FILE=" + q(paused) + " " + export_cmd + q(dir / "k.csv"));
            if (!paused_at(run)) break;
            run.kill();
            ++killed;
            EXPECT_TRUE(file_text(dir / "k.csv") == complete) << env << n << ": the older file stays whole";
            if (env.empty()) { EXPECT_TRUE(temporaries(dir.path, "k.csv").empty()) << "unnamed: nothing is ever left"; }
        }
        EXPECT_GT(killed, 3) << env;
        ASSERT_EQ(run_command(cmd).status, 0);
        EXPECT_TRUE(temporaries(dir.path, "k.csv").empty()) << env << "the next export removes what kills left";
        for (int signal : {SIGTERM, SIGINT}) {
            fs::remove(paused);
            background run(with_fail_io(FAIL_IO) + env + "PAUSE_BEFORE=write:3 PAUSE_FILE=" + q(paused) + " " + export_cmd +
                           q(dir / "s.csv"));
            ASSERT_TRUE(paused_at(run));
            ::kill(run.pid, signal);
            EXPECT_EQ(run.wait(), -1) << "ended by the signal";
            EXPECT_TRUE(temporaries(dir.path, "s.csv").empty()) << env << " signal " << signal;
            EXPECT_FALSE(exists(dir / "s.csv"));
        }
    }
}

// A FIFO, a character device and "-" are written as streams, also behind a
// link, which stays; a link to a file is replaced, never written through;
// plot follows the same rule.
TEST(Export, OutputsThatAreNoFilesAreStreams) {
    tmpdir dir;
    const std::string base = make(dir / "O", "1.1.2020 0:0:0", 1000000, "KRV", {"H"}, {{1, 2, 3}});
    const std::string csv = "time,H [nT]\n2020-01-01T00:00:00Z,1\n2020-01-01T00:00:01Z,2\n2020-01-01T00:00:02Z,3\n";
    fs::create_symlink("/dev/null", dir / "null");
    fs::create_symlink("/proc/self/fd/1", dir / "stdout");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::ofstream(dir / "target") << "keep";
    fs::create_symlink(dir / "target", dir / "link.csv");
    fs::create_symlink(dir / "target", dir / "link.png");
    EXPECT_EQ(wqftool("export " + q(base) + " -f csv -o " + q(dir / "null")).status, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "null")) << "the link to a device stays";
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    // Standard output a pipe: the link leads to it.
    const command_result out = run_command(
        "sh -c " + q(std::string(WQFTOOL_BIN) + " export " + q(base) + " -f csv -o " + q(dir / "stdout") + " | cat"));
    EXPECT_EQ(out.out, csv) << "a link to standard output writes to it";
    EXPECT_TRUE(fs::is_symlink(dir / "stdout"));
    EXPECT_EQ(wqftool("export " + q(base) + " -f csv -o -").out, csv);
    {
        // Run once (run_command runs twice): the FIFO has one reader.
        background reader("sh -c " + q("cat " + q(dir / "fifo") + " > " + q(dir / "from-fifo")));
        EXPECT_EQ(std::system((std::string(WQFTOOL_BIN) + " export " + q(base) + " -f csv -o " + q(dir / "fifo")).c_str()),
                  0);
        EXPECT_EQ(reader.wait(), 0);
    }
    EXPECT_EQ(file_text(dir / "from-fifo"), csv);
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    EXPECT_EQ(wqftool("export " + q(base) + " -f csv -o " + q(dir / "link.csv")).status, 0);
    EXPECT_EQ(wqftool("plot " + q(base) + " -o " + q(dir / "link.png")).status, 0);
    EXPECT_EQ(file_text(dir / "target"), "keep") << "a link's target is never written";
    EXPECT_FALSE(fs::is_symlink(dir / "link.csv"));
    EXPECT_EQ(file_text(dir / "link.csv"), csv);
    EXPECT_EQ(file_text(dir / "link.png").substr(1, 3), "PNG");
}

// Every write error names the output and its cause.
TEST(Export, WriteErrorsNameTheOutput) {
    if (!exists("/dev/full")) GTEST_SKIP();
    tmpdir dir;
    const std::string base = make(dir / "W", "1.1.2020 0:0:0", 1000000, "KRV", {"H"}, {{1, 2, 3}});
    struct {
        std::string cmd;
        std::string says;
    } rows[] = {
        {std::string(WQFTOOL_BIN) + " export " + q(base) + " -f csv -o - >/dev/full",
         "wqftool: standard output: cannot be written: No space left on device\n"},
        {std::string(WQFTOOL_BIN) + " dump --csv " + q(base) + " >/dev/full",
         "wqftool: standard output: No space left on device\n"},
        {std::string(WQFTOOL_BIN) + " dump " + q(base) + " >/dev/full",
         "wqftool: standard output: No space left on device\n"},
        // the unnamed temporary file is "#N (deleted)" in /proc
        {with_fail_io(FAIL_IO) + "FAIL_WRITE_SUFFIX=" + q(" (deleted)") + " " + WQFTOOL_BIN + " export " + q(base) +
             " -f csv -o " + q(dir / "w.csv"),
         "wqftool: " + dir / "w.csv" + ": cannot be written: No space left on device\n"},
        {std::string(WQFTOOL_BIN) + " export " + q(base) + " -f csv -o /dev/full",
         "wqftool: /dev/full: cannot be written: No space left on device\n"},
    };
    for (const auto& row : rows) {
        const command_result r = run_command("sh -c " + q(row.cmd));
        EXPECT_EQ(r.status, 1) << row.cmd;
        EXPECT_EQ(r.err, row.says) << row.cmd;
    }
}
