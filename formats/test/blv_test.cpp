// INTERMAGNET baseline files: a year's file read and written back to the
// same bytes (CR LF and LF), the values as the file gives them (missing and
// not available kept apart), and every refusal naming its line.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "formats/blv.h"
#include "test/support.h"

namespace {

// A year of adopted values after two observed ones, as the facts sheet's example.
std::string year_file(const char* eol) {
    std::string t = std::string("HDZF  20000 49000 SYN 2021") + eol + "  5     10.04      0.50    -29.98      2.00" + eol +
                    " 20     10.16      0.49    -29.92      2.01" + eol + " 20     10.18  88888.00    -29.93  99999.00" +
                    eol + "*" + eol;
    for (int d = 1; d <= 365; ++d) {
        char line[80];
        // The width is 3 + 4 * 10 + 8 + 2 = 53 characters. The last two days carry the delta F
        // markers 888.00 and 999.00, and day 182 alone has the flag d.
        std::snprintf(line, sizeof line, "%3d %9.2f %9.2f %9.2f %9.2f %7.2f %c", d, 10 + d * 0.00271, 0.5 - d * 0.0002,
                      -30 + d * 0.0041, 2.0,
                      d == 365   ? 999.0
                      : d == 364 ? 888.0
                                 : 0.12,
                      d == 182 ? 'd' : 'c');
        t += std::string(line) + eol;
    }
    // The second asterisk ends the adopted values; the two lines after it are the comments.
    return t + "*" + eol + "Adopted by a polynomial of degree 2 fitted by least" + eol +
           "squares to the observed values of the year." + eol;
}

}   // namespace

// Compares the parsed fields with what year_file put in, then writes the same struct back, so a
// loss on either side shows up as differing bytes.
TEST(Blv, AYearReadAndWrittenBackIsTheSameBytes) {
    for (const char* eol : {"\r\n", "\n"}) {
        const std::string text = year_file(eol);
        blv::file f;
        std::string why;
        ASSERT_TRUE(blv::read(text, "syn2021.blv", f, why)) << why;
        EXPECT_EQ(f.components, "HDZF");
        EXPECT_EQ(f.code, "SYN");
        EXPECT_EQ(f.year, 2021);
        EXPECT_EQ(f.mean_h, 20000);
        EXPECT_EQ(f.mean_f, 49000);
        ASSERT_EQ(f.observations.size(), 3u);
        EXPECT_EQ(f.observations[1].day, 20);
        EXPECT_EQ(f.observations[2].day, 20);   // a day may repeat
        EXPECT_EQ(f.observations[1].values[0], 10.16);
        // 88888.00 in the text.
        EXPECT_EQ(f.observations[2].values[1], blv::not_available);
        // 99999.00 in the text.
        EXPECT_EQ(f.observations[2].values[3], blv::missing);
        ASSERT_EQ(f.baseline.size(), 365u);
        // The baseline is indexed from 0, so day 182 is element 181.
        EXPECT_EQ(f.baseline[181].flag, 'd');
        EXPECT_EQ(f.baseline[364].delta_f, blv::delta_f_missing);
        EXPECT_EQ(f.baseline[363].delta_f, blv::delta_f_not_computed);
        EXPECT_EQ(f.comments.size(), 2u);
        // The line ending has to be kept in the struct, since write gets nothing else to tell CR
        // LF from LF.
        EXPECT_EQ(f.crlf, std::string(eol) == "\r\n");
        std::string written;
        ASSERT_TRUE(blv::write(f, written, why)) << why;
        // A plain comparison prints only the line ending on failure, not two whole year files.
        EXPECT_TRUE(written == text) << eol;
        EXPECT_EQ(blv::file_name(f), "syn2021.blv");
        // The same through the disk, and a header made anew when a field changed.
        tmpdir dir;
        ASSERT_TRUE(blv::write_file(dir / "syn2021.blv", f, why)) << why;
        EXPECT_TRUE(file_text(dir / "syn2021.blv") == text);
        f.mean_h = 20001;
        ASSERT_TRUE(blv::write(f, written, why));
        // The first 26 characters are the whole header without its line ending.
        EXPECT_EQ(written.substr(0, 26), "HDZF  20001 49000 SYN 2021");
    }
}

TEST(Blv, WhatIsRefusedNamesItsLine) {
    const std::string good = year_file("\n");
    // Returns the good file with one line replaced, counting from 1 and leaving its line ending in
    // place. The number must be that of an existing line: past the end, npos + 1 wraps to 0 and
    // the search starts over at the top.
    const auto with_line = [&](int number, const std::string& replacement) {
        std::string t = good;
        std::size_t at = 0;
        for (int k = 1; k < number; ++k) at = t.find('\n', at) + 1;
        return t.replace(at, t.find('\n', at) - at, replacement);
    };
    // Each row breaks one rule, and says is a part of the expected message, not all of it. The
    // last text gives its length, 32, because it contains a NUL at which the conversion from a
    // plain literal would stop.
    struct {
        std::string text, says;
    } rows[] = {
        {with_line(1, "HDZ   20000 49000 SYN 2021"), "syn.blv, line 1: not a baseline file's header"},
        {with_line(1, "HDZF  20000 49000 SYN 21"), "line 1: not a baseline file's header"},
        {with_line(2, "  5     10.04      0.50    -29.98     2.00"),
         "line 2: a line of 42 characters, and an observed value's line has 43"},
        {with_line(3, "HDZF  20000 49000 SYN 2021"), "line 3: a second header: a baseline file holds one year"},
        {with_line(2, "367     10.04      0.50    -29.98      2.00"), "line 2: '367' is no day of 2021"},
        {with_line(2, "  0     10.04      0.50    -29.98      2.00"), "line 2: '  0' is no day of 2021"},
        {with_line(2, "  5     10.0       0.50    -29.98      2.00"),
         "line 2: value 1 ('    10.0 ') is no number with two decimals"},
        {with_line(2, "  5     10,04      0.50    -29.98      2.00"), "line 2: value 1"},
        {with_line(6, "  1     10.00      0.50    -30.00      2.00    0.12 x"), "line 6: the flag 'x' is neither c"},
        {with_line(6, "  1     10.00      0.50    -30.00      2.00    0.12"),
         "line 6: a line of 51 characters, and an adopted value's line has 53"},
        {with_line(7, "  1     10.00      0.50    -30.00      2.00    0.12 c"),
         "line 7: day 1 after day 1: the adopted values are one line a day"},
        {with_line(6, "  1     10.00      0.50    -30.00      2.00   0.1 2 c"), "line 6: delta F"},
        {"HDZF  20000 49000 SYN 2021\n  5     10.04      0.50    -29.98      2.00\n",
         "syn.blv: the observed values do not end"},
        {"HDZF  20000 49000 SYN 2021\n*\n  1     10.00      0.50    -30.00      2.00    0.12 c\n",
         "syn.blv: the adopted values do not end"},
        {"", "syn.blv: empty"},
        {std::string("HDZF  20000 49000 SYN 2021\n*\0\n*\n", 32), "line 2: a control character"},
    };
    for (const auto& row : rows) {
        // A new struct for each row, so nothing read from one text carries over to the next.
        blv::file f;
        std::string why;
        EXPECT_FALSE(blv::read(row.text, "syn.blv", f, why)) << row.says;
        EXPECT_NE(why.find(row.says), std::string::npos) << why;
    }
    // What cannot be written.
    blv::file f;
    std::string why, text;
    // The good file is read once, and each case below spoils one field in its own copy.
    ASSERT_TRUE(blv::read(good, "syn.blv", f, why));
    blv::file wide = f;
    // With two decimals this is 1234567.89, 10 characters, which leaves no blank before it in a
    // 10-character column.
    wide.baseline[0].values[0] = 1234567.891;
    EXPECT_FALSE(blv::write(wide, text, why));
    EXPECT_NE(why.find("day 1: the value"), std::string::npos) << why;
    blv::file talkative = f;
    // One character more than the longest comment line allowed.
    talkative.comments.push_back(std::string(54, 'c'));
    EXPECT_FALSE(blv::write(talkative, text, why));
    EXPECT_NE(why.find("longer than the 53 characters"), std::string::npos) << why;
    blv::file leap = f;
    // 2021 has 365 days, so 366 would be a day only in a leap year.
    leap.observations[0].day = 366;
    EXPECT_FALSE(blv::write(leap, text, why));
    EXPECT_NE(why.find("day 366 is no day of 2021"), std::string::npos) << why;
    // A file that is not a regular one, or too large, is named.
    tmpdir dir;
    // The temporary directory itself is the path that is no regular file.
    EXPECT_FALSE(blv::read_file(dir.path, f, why));
    EXPECT_NE(why.find("not a regular file"), std::string::npos) << why;
}
