// CSV out, the built wqftool: its text, and what pandas reads of it.
#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "test/support.h"

namespace {

const double nan_ = std::numeric_limits<double>::quiet_NaN();

}   // namespace

// CSV: names with units, ISO 8601 times with the fraction digits the
// sampling needs, empty fields for missing samples; dump --csv is the same.
TEST(Csv, Text) {
    tmpdir dir;
    const std::string base =
        make_dataset(dir / "C", "1.3.2024 3:0:0", 250000, "", {"H", "a,\"b\""}, {{1, nan_, 2.5}, {0.1f, 3, nan_}});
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
TEST(Csv, ReadByPandas) {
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
