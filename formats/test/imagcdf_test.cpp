// ImagCDF out and in, the built binary on the real IAGA-2002 files: every
// value and stamp read back by the independent Java readers in Debian (jcdf
// under java -ea, STIL), an export imported back to the same values and
// exported again to the same bytes, file names, and the files refused.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cdf/cdf.h"
#include "dataset/wqf.h"
#include "test/support.h"

namespace {

namespace fs = std::filesystem;

bool have_java_readers() {
    return fs::exists("/usr/bin/java") && fs::exists("/usr/share/java/jcdf.jar") &&
           fs::exists("/usr/share/java/starlink-cdf.jar");
}

struct Imagcdf : testing::Test {
    tmpdir dir;
    std::string seconds = dir / "d/BOU20200101vsec", minutes = dir / "d/bou20141101vmin";
    void SetUp() override { ASSERT_EQ(wqftool("convert -q " + q(IAGA_DATA) + " -o " + q(dir / "d")).status, 0); }
};

}   // namespace

TEST_F(Imagcdf, ExportImportExportGivesTheSameValuesAndBytes) {
    command_result r = wqftool("export " + q(seconds) + " --format imagcdf -o " + q(dir / "out"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string file = dir / "out/bou_20200101_000000_1.cdf";
    ASSERT_TRUE(exists(file)) << r.out;
    r = wqftool("convert -q " + q(file) + " -o " + q(dir / "back"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string back = dir / "back/bou_20200101_000000_1";
    const command_result a = wqftool("dump --csv " + q(seconds)), b = wqftool("dump --csv " + q(back));
    EXPECT_TRUE(a.out == b.out);   // names, units and every value
    r = wqftool("export " + q(back) + " --format imagcdf -o " + q(dir / "again"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(file_bytes(file) == file_bytes(dir / "again/bou_20200101_000000_1.cdf"));
    // D of the minute file in degrees of arc, as ImagCDF holds it.
    ASSERT_EQ(wqftool("export " + q(minutes) + " --format imagcdf -o " + q(dir / "min")).status, 0);
    cdf::reader in;
    std::string why;
    ASSERT_TRUE(in.open(dir / "min/bou_20141101_0000_1.cdf", why)) << why;
    const int d = in.contents().variable_number("GeomagneticFieldD");
    ASSERT_GE(d, 0);
    double first;
    ASSERT_TRUE(in.values(static_cast<std::size_t>(d), 0, 1, reinterpret_cast<unsigned char*>(&first), why));
    EXPECT_DOUBLE_EQ(first, -9.99 / 60);
    EXPECT_EQ(in.contents().find("ElementsRecorded")->entries.at(0).text, "HDZF");
    EXPECT_EQ(in.contents().find("DataIntervalType")->entries.at(0).text, "filtered 1-minute (00:15-01:45)");
    // Imported back, D is in minutes of arc as the IAGA-2002 import has it:
    // the same values, the same ImagCDF bytes again, and the source's D
    // column and Data Interval Type in IAGA-2002.
    ASSERT_EQ(wqftool("convert -q " + q(dir / "min/bou_20141101_0000_1.cdf") + " -o " + q(dir / "minback")).status, 0);
    const std::string minback = dir / "minback/bou_20141101_0000_1";
    EXPECT_EQ(wqftool("dump --csv " + q(minback)).out, wqftool("dump --csv " + q(minutes)).out);
    ASSERT_EQ(wqftool("export " + q(minback) + " --format imagcdf -o " + q(dir / "min2")).status, 0);
    EXPECT_TRUE(file_bytes(dir / "min/bou_20141101_0000_1.cdf") == file_bytes(dir / "min2/bou_20141101_0000_1.cdf"));
    ASSERT_EQ(wqftool("export " + q(minback) + " --format iaga2002 -o " + q(dir / "iaga")).status, 0);
    const auto data_lines = [](const std::string& text) {
        std::string lines;
        for (std::string l : lines_of(text)) {
            if (!l.empty() && l.back() == '\r') l.pop_back();
            if (l.rfind("2014-", 0) == 0 || l.rfind(" Data Interval Type", 0) == 0) lines += l + "\n";
        }
        return lines;
    };
    EXPECT_TRUE(data_lines(file_text(dir / "iaga/bou20141101vmin.min")) ==
                data_lines(file_text(std::string(IAGA_DATA) + "/bou20141101vmin.min")));
    EXPECT_EQ(in.contents().find("ObservatoryName")->entries.at(0).text, "Boulder");
}

TEST_F(Imagcdf, TheJavaReadersReadEveryValueStampAndAttribute) {
    if (!have_java_readers())
        GTEST_SKIP()
            << "no java, jcdf or starlink-cdf (apt-get install openjdk-17-jre-headless libjcdf-java starlink-cdf-java)";
    for (const std::string& ds : {seconds, minutes}) {
        const std::string out = dir / ("j" + std::to_string(ds.size()));
        ASSERT_EQ(wqftool("export " + q(ds) + " --format imagcdf -o " + q(out)).status, 0);
        const std::string file = (*fs::directory_iterator(out)).path().string();
        // jcdf walks every record and field; under -ea a format warning fails.
        command_result r =
            run_command("java -ea -cp /usr/share/java/jcdf.jar uk.ac.bristol.star.cdf.util.CdfDump -fields " + q(file));
        EXPECT_EQ(r.status, 0) << r.err;
        r = run_command("java -ea -cp /usr/share/java/jcdf.jar uk.ac.bristol.star.cdf.util.CdfList -data " + q(file));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(line_containing(r.out, "INTERMAGNET CDF Format"), "");
        EXPECT_NE(line_containing(r.out, "Geomagnetic Field Element H"), "");
        // STIL as a table: every stamp and value against the dataset.
        r = run_command(
            "java -cp /usr/share/java/starlink-table.jar:/usr/share/java/starlink-cdf.jar:/usr/share/java/jcdf.jar "
            "uk.ac.starlink.table.TableCopy -ifmt cdf -ofmt csv " +
            q(file) + " -");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> rows = lines_of(r.out);
        const command_result dump = wqftool("dump --csv " + q(ds));
        const std::vector<std::string> want = lines_of(dump.out);
        ASSERT_EQ(rows.size(), want.size());
        for (std::size_t k = 1; k < rows.size(); ++k) {
            std::vector<std::string> got, exp;
            for (std::istringstream s(rows[k]); s.good();) got.emplace_back(), std::getline(s, got.back(), ',');
            for (std::istringstream s(want[k]); s.good();) exp.emplace_back(), std::getline(s, exp.back(), ',');
            ASSERT_EQ(got.size(), exp.size()) << rows[k];
            DT::date t;
            ASSERT_TRUE(t.set(exp[0].substr(8, 2) + "." + exp[0].substr(5, 2) + "." + exp[0].substr(0, 4) + " " +
                              exp[0].substr(11, 8)));
            EXPECT_EQ(std::stoll(got[0]), cdf::tt2000_of(t)) << k;
            for (std::size_t c = 1; c < got.size(); ++c) {
                const double factor = ds == minutes && c == 2 ? 1.0 / 60 : 1.0;   // D in degrees
                EXPECT_DOUBLE_EQ(std::stod(got[c]), std::stod(exp[c]) * factor) << rows[k];
            }
        }
    }
}

TEST_F(Imagcdf, FileNamesAndPeriods) {
    struct row {
        std::string dataset, options, name;
    };
    const std::vector<row> rows = {
        {seconds, "", "bou_20200101_000000_1.cdf"},
        {minutes, "", "bou_20141101_0000_1.cdf"},
        {minutes, "--period month --publication-level 4", "bou_20141101_0000_4.cdf"},
        {seconds, "--name-version 1.3", "bou_20200101_pt1s_1.cdf"},
        {minutes, "--name-version 1.3 --period month", "bou_201411_pt1m_1.cdf"},
    };
    for (const row& r : rows) {
        fs::remove_all(dir / "n");
        const command_result got =
            wqftool("export " + q(r.dataset) + " --format imagcdf -o " + q(dir / "n") + " " + r.options);
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_TRUE(exists(dir / ("n/" + r.name))) << r.options << ": " << got.out;
    }
    EXPECT_EQ(wqftool("export " + q(seconds) + " --format imagcdf -o " + q(dir / "n") + " --period week").status, 2);
    EXPECT_EQ(wqftool("export " + q(seconds) + " --format imagcdf -o " + q(dir / "n") + " --publication-level 5").status, 2);
}

TEST_F(Imagcdf, FilesThatAreNoImagcdfOrDamagedAreRefused) {
    ASSERT_EQ(wqftool("export " + q(seconds) + " --format imagcdf -o " + q(dir / "out")).status, 0);
    const std::string good = file_text(dir / "out/bou_20200101_000000_1.cdf");
    fs::create_directory(dir / "bad");
    std::ofstream(dir / "bad/cut.cdf", std::ios::binary) << good.substr(0, good.size() / 2);
    std::string other = good;
    const std::size_t at = other.find("INTERMAGNET CDF Format");
    other.replace(at, 11, "SOMETHINGEL");
    std::ofstream(dir / "bad/other.cdf", std::ios::binary) << other;
    // A count of variables one short: the last element would go without a word.
    std::string fewer = good;
    const std::size_t gdr = static_cast<std::size_t>(static_cast<unsigned char>(fewer[26])) << 8 |
                            static_cast<unsigned char>(fewer[27]);   // CDR's GDRoffset, big-endian (a small file)
    fewer[gdr + 63] = static_cast<char>(fewer[gdr + 63] - 1);        // NzVars
    std::ofstream(dir / "bad/fewer.cdf", std::ios::binary) << fewer;
    EXPECT_EQ(wqftool("convert -q " + q(dir / "bad/fewer.cdf") + " -o " + q(dir / "none")).err,
              "wqftool: " + dir / "bad/fewer.cdf" +
                  ": its ElementsRecorded is HEZF, and the elements of its GeomagneticField variables are HEZ (no "
                  "dataset written)\n");
    for (const char* name : {"cut.cdf", "other.cdf", "fewer.cdf"}) {
        const command_result r = wqftool("convert -q " + q(dir / "bad/" + std::string(name)) + " -o " + q(dir / "none"));
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_NE(line_containing(r.err, dir / "bad/" + std::string(name)), "") << r.err;
    }
    EXPECT_NE(
        line_containing(wqftool("convert -q " + q(dir / "bad/other.cdf") + " -o " + q(dir / "none")).err, "not ImagCDF"),
        "");
    EXPECT_FALSE(exists(dir / "none/other.wqf"));
}

// A year of one-second data goes out in bounded memory: the export streams
// each file's records, and its peak resident memory stays far below the
// 252 MB of values it writes.
TEST(ImagcdfYear, AYearOfSecondsInBoundedMemory) {
    tmpdir dir;
    {
        wqf w;
        ASSERT_TRUE(w.create(dir / "year"));
        w.date.set("1.1.2023 0:0:0");
        w.sampling.micros = 1000000;
        w.site = "BNC";
        chan* c = w.add(1, code_f4, 0);
        c->name = "H";
        c->unit = "nT";
        std::vector<double> v(86400);
        for (int day = 0; day < 365; ++day) {
            for (int k = 0; k < 86400; ++k) v[static_cast<std::size_t>(k)] = 20000 + (k % 600) * 0.01 + day;
            ASSERT_EQ(w.write(1, 86400, v.data()), 0);
        }
        w.length = 365 * 86400;
    }
    const long peak_kb = peak_rss_kb(std::string(WQFTOOL_BIN) + " export " + q(dir / "year") + " --format imagcdf -o " +
                                     q(dir / "cdf") + " >/dev/null");
    ASSERT_GT(peak_kb, 0);
#ifndef __SANITIZE_ADDRESS__   // AddressSanitizer's shadow memory is not the program's
    EXPECT_LT(peak_kb, 64 * 1024) << "peak resident memory in KiB";
#endif
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "cdf"), {}), 365);
    cdf::reader in;
    std::string why;
    ASSERT_TRUE(in.open(dir / "cdf/bnc_20231231_000000_1.cdf", why)) << why;
    double last;
    ASSERT_TRUE(in.values(1, 86399, 1, reinterpret_cast<unsigned char*>(&last), why)) << why;
    EXPECT_DOUBLE_EQ(last, static_cast<float>(20000 + 599 * 0.01 + 364));
}
