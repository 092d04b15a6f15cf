// The text and file utilities, as tables.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <random>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "converter/test/internal.h"
#include "corvane/corvane.h"
#include "corvane/program.h"
#include "datetime/dts.h"
#include "test/support.h"

namespace {

// Only a trailing forward slash counts as already present, so a backslash path still gets one, and
// an empty string stays empty instead of turning into the root.
TEST(Utils, Slash) {
    // clang-format off
    struct { const char* in; const char* out; } rows[] = {
        {"data", "data/"}, {"data/", "data/"}, {"/", "/"}, {"in\\data", "in\\data/"},
        {"", ""}, {"a//", "a//"}, {" x ", " x /"},
    };
    // clang-format on
    for (auto r : rows) EXPECT_EQ(slash(r.in), r.out) << r.in;
}

TEST(Utils, ReadDirKeepsCandidateFilesInDirectoryOrder) {
    tmpdir dir;
    // The names pin down the filter: the ending is txt or TXT but no mixed case, the dot is not
    // required, and a name of 26 characters passes where one of 25 fails.
    const char* listed[] = {"abcdefg20230605_20230606.txt", "abcdefg20230605_20230606.TXT", "abcdefghijklmnopqrstuvwtxt",
                            ".bcdefg20230605_20230606.txt", "x2345678901234567890123456789txt"};
    const char* skipped[] = {"readme.txt", "abcdefg20230605_20230606.Txt", "abcdefghijklmnopqrstuvwxtxt ",
                             "abcdefghijklmnopqrstuvtxt", "abcdefg20230605_20230606.tXT"};
    // Each temporary stream closes at the end of its statement and leaves an empty file, so names
    // alone decide here.
    for (const char* n : listed) std::ofstream(dir / n);
    for (const char* n : skipped) std::ofstream(dir / n);
    // This directory and the link to a directory below bear names that would pass; they are absent
    // from the expected list because a directory is not a candidate, even through a link.
    std::filesystem::create_directory(dir / "adirectory20230605_20230606.txt");
    std::filesystem::create_directory_symlink(dir.path, dir / "alinktodir20230605_20230606.txt");
    // A link without a target is still listed, as it does not lead to a directory.
    std::filesystem::create_symlink(dir / "nothing", dir / "dangling20230605_20230606.txt");

    std::vector<std::string> got = read_dir(dir.path);
    std::vector<std::string> expected;   // the system's own order, filtered
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
        const std::string n = e.path().filename().string();
        for (const char* l : listed)
            if (n == l) expected.push_back(n);
        if (n == "dangling20230605_20230606.txt") expected.push_back(n);
    }
    // Five listed names plus the dangling link; the fixed count keeps two equally short lists from
    // passing as equal.
    EXPECT_EQ(got.size(), 6u);
    // directory_iterator skips "." and ".." but otherwise reads in the same order.
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(read_dir(dir / "missing").empty());
    EXPECT_TRUE(read_dir("").empty());
}

// Lines are cut at \n alone, so a \r stays on its line. What follows the last \n is a line even
// when empty: three terminated lines give four entries, and an empty file gives one.
TEST(Utils, ReadGivesLinesAsWritten) {
    tmpdir dir;
    struct {
        const char* content;
        std::vector<std::string> lines;
    } rows[] = {
        {"a\nb\nc\n", {"a", "b", "c", ""}},
        {"a\r\nb\r\n", {"a\r", "b\r", ""}},
        {"", {""}},
        {"last", {"last"}},
        {"\n\n", {"", "", ""}},
    };
    for (const auto& r : rows) {
        std::ofstream(dir / "f", std::ios::binary) << r.content;
        EXPECT_EQ(read((dir / "f").c_str()), r.lines) << r.content;
    }
}

TEST(UtilsDeathTest, ReadOfAMissingFileEndsTheRun) {
    // The exit status is 0 although the file is missing, so only the message tells a caller of the
    // failure. The read runs in a child process, which lets the test outlive the exit.
    EXPECT_EXIT(read("/nonexistent/file.txt"), testing::ExitedWithCode(0), "^\n  Error opening txt file \n$");
}

// A run of whitespace is one separator and yields no empty fields, so a blank line has none at
// all. Commas and quotes are ordinary characters.
TEST(Utils, Spliter) {
    struct {
        const char* line;
        std::vector<std::string> fields;
    } rows[] = {
        {" 12.5\t-3\r", {"12.5", "-3"}},
        {"", {}},
        {" \t\v\f\r", {}},
        {"1.5,2.5", {"1.5,2.5"}},
        {"a  b   c d", {"a", "b", "c", "d"}},
        {"\"x y\"", {"\"x", "y\""}},
    };
    for (const auto& r : rows) EXPECT_EQ(spliter(r.line), r.fields) << r.line;
}

// The empty text passes, so a caller that needs a digit has to check the length as well.
TEST(Utils, IsDigits) {
    // clang-format off
    struct { const char* text; bool digits; } rows[] = {
        {"20230605", true}, {"", true}, {"2023-06-05", false}, {"2023O605", false},
        {"+1", false}, {" 1", false}, {"0123456789", true}, {"12\xb3", false},
    };
    // clang-format on
    for (auto r : rows) EXPECT_EQ(is_digits(r.text), r.digits) << r.text;
}

// Characters are taken by position, with no range check: 20231399 becomes day 99 of month 13. A
// missing position becomes a question mark, so 2023061 gives day 1?, and anything after the eighth
// character is ignored.
TEST(Utils, DateTexts) {
    // clang-format off
    struct { const char* in; const char* out; } rows[] = {
        {"20230605", "05.06.2023 00:00:00"}, {"20230605xyz", "05.06.2023 00:00:00"},
        {"20231399", "99.13.2023 00:00:00"}, {"2023061", "1?.06.2023 00:00:00"},
        {"", "??.??.???? 00:00:00"},
    };
    // clang-format on
    for (auto r : rows) EXPECT_EQ(filename_to_dt_wqf(r.in), r.out) << r.in;
    // Every text shorter than eight characters is refused by the date parser.
    for (const std::string& full : {std::string("20230615"), std::string("19991231")})
        for (std::size_t n = 0; n < 8; ++n) {
            DT::date d;
            EXPECT_FALSE(d.set(filename_to_dt_wqf(full.substr(0, n)))) << full.substr(0, n);
        }
    EXPECT_EQ(to_dt_wqf("2023", "6", "5", "7", "8", "9"), "5.6.2023 7:8:9");
    EXPECT_EQ(merges("", ""), " ");
    EXPECT_EQ(merges("a b", "c"), "a b c");
}

// The samples of a text by the rule itself: the lines after the first with
// three fields or more, str2double of the first three.
std::vector<std::array<double, 3>> samples_by_rule(const std::string& text) {
    std::vector<std::array<double, 3>> out;
    std::size_t at = 0;
    // The bound includes text.size() so that an empty last line is visited too; it has no fields
    // and adds nothing. For "h\n1 2 3", at goes 0, 2, 8 and the loop ends past size 7.
    for (bool first = true; at <= text.size(); first = false) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        const auto f = spliter(text.substr(at, nl - at));
        if (!first && f.size() >= 3) out.push_back({str2double(f[0]), str2double(f[1]), str2double(f[2])});
        at = nl + 1;
    }
    return out;
}

std::vector<std::array<double, 3>> samples_by_reader(const std::string& path, std::size_t block) {
    const int fd = open_input(path);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function returns
    // one.
    EXPECT_GE(fd, 0);
    sample_reader r(fd, block);
    std::vector<double> v[3];
    // Room for five samples per call, so longer texts need several calls to next.
    for (auto& b : v) b.resize(5);
    double* const x[3] = {v[0].data(), v[1].data(), v[2].data()};
    std::vector<std::array<double, 3>> out;
    while (const int n = r.next(x, 5))
        for (int k = 0; k < n; ++k) out.push_back({x[0][k], x[1][k], x[2][k]});
    EXPECT_EQ(r.failed(), 0);
    ::close(fd);
    return out;
}

// Lines longer than the reader's block are streamed past it: the same samples
// as the rule gives, for blocks from a few bytes up.
TEST(Utils, SampleReaderStreamsLongLines) {
    tmpdir dir;
    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 rng(5);
    // The long pieces, 46 and 60 characters, straddle the small blocks; the blank ones add no
    // field, leaving some lines short of three.
    const std::string pieces[] = {"1",  "-2.5", "1e3",  "x", "0." + std::string(40, '0') + "3e45",
                                  "  ", "\t",   "\r",   "7", std::string(60, '9'),
                                  "1e", "+.5",  "1.5.3"};
    for (int round = 0; round < 40; ++round) {
        std::string text;
        const int lines = static_cast<int>(rng() % 12);
        for (int l = 0; l < lines; ++l) {
            const int fields = static_cast<int>(rng() % 7);
            for (int f = 0; f < fields; ++f) text += pieces[rng() % std::size(pieces)] + (rng() % 3 ? " " : "\t  ");
            if (l + 1 < lines || rng() % 2) text += "\n";
        }
        std::ofstream(dir / "t", std::ios::binary) << text;
        const auto want = samples_by_rule(text);
        // The largest block holds any text built here whole, while a block of one byte splits
        // every longer number.
        for (std::size_t block : {std::size_t{1} << 20, std::size_t{64}, std::size_t{7}, std::size_t{1}}) {
            const auto got = samples_by_reader(dir / "t", block);
            ASSERT_EQ(got.size(), want.size()) << "block " << block << " text:\n" << text;
            // Comparing bytes demands the same double to the last bit, tells 0 from -0 and lets a
            // NaN match itself.
            for (std::size_t i = 0; i < got.size(); ++i)
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(std::memcmp(&got[i][c], &want[i][c], 8), 0)
                        << "block " << block << " sample " << i << " text:\n"
                        << text;
        }
    }
}

TEST(Utils, OnlyRegularFilesAreInputs) {
    tmpdir dir;
    std::ofstream(dir / "file") << "x";
    // Nobody writes to this fifo, so a plain blocking open for reading would hang here instead of
    // returning -1.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Links are judged by their target: this one leads to a device and is refused, the one to a
    // regular file is accepted.
    std::filesystem::create_symlink("/dev/zero", dir / "zero");
    std::filesystem::create_symlink(dir / "file", dir / "link");
    std::filesystem::create_directory(dir / "dir");
    for (const char* name : {"fifo", "zero", "dir", "missing"}) EXPECT_EQ(open_input(dir / name), -1) << name;
    for (const char* name : {"file", "link"}) {
        const int fd = open_input(dir / name);
        EXPECT_GE(fd, 0) << name;
        char c;
        EXPECT_EQ(::read(fd, &c, 1), 1) << "a blocking descriptor that reads";
        ::close(fd);
    }
}

}   // namespace
