// The table of formats: every row whole, names unique, and inputs told
// apart as the front end sees them (by header, by name, or not at all).
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "formats/format.h"
#include "test/support.h"

namespace {

std::string iaga_head() {
    return " Format                 IAGA-2002                                    |\n"
           " IAGA CODE              TST                                          |\n";
}

}   // namespace

TEST(Formats, TheTableIsWhole) {
    std::set<std::string> names;
    for (const auto& f : formats::all_formats()) {
        EXPECT_TRUE(names.insert(f.name).second) << f.name;
        EXPECT_NE(std::string(f.summary), "") << f.name;
        EXPECT_EQ(formats::format_named(f.name), &f);
        // A format that imports says what it is and where its dataset goes.
        EXPECT_EQ(f.import != nullptr, f.detect != nullptr) << f.name;
        EXPECT_EQ(f.import != nullptr, f.dataset_name != nullptr) << f.name;
        EXPECT_EQ(f.import != nullptr, f.is_current != nullptr) << f.name;
        EXPECT_TRUE(f.import || f.export_samples) << f.name;
    }
    for (const char* expected : {"iaga2002", "text", "miniseed", "csv"}) EXPECT_TRUE(names.count(expected)) << expected;
    EXPECT_EQ(formats::format_named("IAGA2002"), nullptr);
}

TEST(Formats, InputsAreToldApart) {
    tmpdir dir;
    const std::string text_name = "abcdefg20230605_20230606.txt";
    // A miniSEED record and an ImagCDF file, as the writers make them.
    make_dataset(dir / "d", "1.1.2020 0:0:0", 1000000, "BOU", {"H", "Z"}, {{1, 2, 3}, {4, 5, 6}});
    ASSERT_EQ(wqftool("export " + q(dir / "d") + " -f miniseed -o " + q(dir / "d.mseed")).status, 0);
    ASSERT_EQ(wqftool("export " + q(dir / "d") + " -f imagcdf -o " + q(dir / "cdf")).status, 0);
    const std::string mseed = file_text(dir / "d.mseed"), cdf = file_text(dir / "cdf/bou_20200101_000000_1.cdf");
    ASSERT_GE(mseed.size(), 512u);
    ASSERT_GE(cdf.size(), 8u);
    struct {
        std::string name, content;
        const char* format;
        std::string dataset;
    } rows[] = {
        {"BOU20200101vsec.sec", iaga_head(), "iaga2002", "BOU20200101vsec"},
        // The header tells, whatever the name: also one that a text input would have.
        {"day.txt", iaga_head(), "iaga2002", "day"},
        {text_name, iaga_head(), "iaga2002", "abcdefg20230605_20230606"},
        {text_name, "Hx Hy Hz\n1 2 3\n", "text", "abcdefg20230605_20230606"},
        {"abcdefg20230605_20230606.TXT", "", "text", "abcdefg20230605_20230606"},
        {"abcdefgX0230605_20230606.txt", "1 2 3\n", nullptr, ""},
        {"notes.txt", " Format  something else |\n", nullptr, ""},
        {"US.BOU..LFH.mseed", mseed, "miniseed", "US.BOU..LFH"},
        {text_name, mseed, "miniseed", "abcdefg20230605_20230606"},
        {"record", mseed.substr(0, 40), nullptr, ""},   // shorter than a fixed header
        {"bou_20200101_000000_1.cdf", cdf, "imagcdf", "bou_20200101_000000_1"},
        {text_name, cdf, "imagcdf", "abcdefg20230605_20230606"},
        {"old.cdf", "\xCD\xF2\x60\x02" + cdf.substr(4), nullptr, ""},   // CDF 2.6's magic number
        {"empty", "", nullptr, ""},
    };
    for (const auto& r : rows) {
        const std::string path = dir / "input";
        std::ofstream(path, std::ios::binary) << r.content;
        const input_file in = open_input_file(path, r.name);
        const formats::format* f = formats::format_of(in);
        ASSERT_STREQ(f ? f->name : "(none)", r.format ? r.format : "(none)") << r.name;
        if (f) { EXPECT_EQ(f->dataset_name(r.name), r.dataset) << r.name; }
    }
    // A text input is known by its name even when it cannot be read, so that
    // its conversion says why.
    const input_file missing = open_input_file(dir / "gone", text_name);
    ASSERT_NE(formats::format_of(missing), nullptr);
    EXPECT_STREQ(formats::format_of(missing)->name, "text");
}
