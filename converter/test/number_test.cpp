// str2double and str2flo against formatted stream input in the classic locale,
// the definition they follow: bit-identical results on a table and on a large
// set of generated strings.
#include <cstring>
#include <limits>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "converter/test/internal.h"
#include "converter/test/stream_oracle.h"
#include "converter/text.h"

namespace {

// Checks the number parsers against each other and against stream extraction, comparing bits so
// that a wrong last digit or a lost sign of zero shows. Fixed tables pin the grammar and the
// rounding limits, and seeded generators then cover strings nobody listed. Most tests go through
// this helper, which parses one text as double and as float and compares both with the stream. The
// scanner test instead compares three routes with each other: number_scanner fed in pieces,
// str2double and parse_field.
void expect_like_stream(const std::string& text) {
    const double d = str2double(text), ds = by_stream<double>(text);
    const float f = str2flo(text), fs = by_stream<float>(text);
    EXPECT_TRUE(same_bits(d, ds)) << '"' << text << "\" gives " << d << ", the stream " << ds;
    EXPECT_TRUE(same_bits(f, fs)) << '"' << text << "\" gives " << f << ", the stream " << fs;
}

// The first rows state their values outright, so the grammar is pinned without relying on the
// stream. An exponent mark without digits voids the number ("1.5e" gives 0, not 1.5), while text
// after a complete number is ignored ("12e3abc" gives 12000). The second list sits on rounding
// limits: 9007199254740993 is 2^53 + 1, midway between two doubles, and goes to the even one,
// 9007199254740992; 16777217 is 2^24 + 1 and does the same for a float.
TEST(Numbers, Table) {
    // clang-format off
    struct { const char* text; double value; } rows[] = {
        {"12.5", 12.5},    {"12abc", 12},   {".5", 0.5},        {"1,5", 1},      {"-3e2", -300},
        {"abc", 0},        {"nan", 0},      {"inf", 0},         {"1e", 0},       {"1.5e", 0},
        {"12e3abc", 12000}, {"0x1A", 0},    {"1e-400", 0},      {"", 0},         {"  7", 7},
        {"+", 0},          {"-", 0},        {".", 0},           {"5.", 5},       {"1e+", 0},
        {"e5", 0},         {".e5", 0},      {"00012.5", 12.5},  {"1e5e3", 1e5},  {"1.5.3", 1.5},
        {"+.5", 0.5},      {"-.5e1", -5},   {"1E2", 100},       {"1e+2x", 100},  {"--1", 0},
        {"\t\r\v\f 3", 3}, {"3 4", 3},
        {"1e999", std::numeric_limits<double>::max()},
        {"-1e999", -std::numeric_limits<double>::max()},
    };
    // clang-format on
    for (auto r : rows) {
        EXPECT_EQ(str2double(r.text), r.value) << r.text;
        expect_like_stream(r.text);
    }
    // 1e39 is an ordinary double but exceeds the largest float, about 3.4e38. Overflow gives the
    // largest finite value of that sign, not infinity.
    EXPECT_EQ(str2flo("1e39"), std::numeric_limits<float>::max());
    EXPECT_EQ(str2flo("-1e39"), -std::numeric_limits<float>::max());
    // EXPECT_EQ treats -0 and 0 as equal, so the sign needs a check of its own.
    EXPECT_TRUE(std::signbit(str2double("-0")));
    // clang-format off
    const char* hard[] = {
        "1e-310", "4.9e-324", "2e-324", "2.4703282292062327e-324", "2.4703282292062328e-324",
        "1e-45", "7e-46", "7.1e-46", "1.1754942e-38", "3.4028235e38", "3.40282356e38",
        "3.4028236e38", "1.7976931348623157e308", "1.7976931348623158e308",
        "1.7976931348623159e308", "9007199254740993", "9007199254740992.5",
        "123456789012345678901234567890", "0.000000000000000000000000000001",
        "1e22", "1e23", "8.589973e9", "4294967295.5", "16777217", "1.00000005960464477539",
        "00000000000000000000000000000000000000001", "1.000000000000000000000000000000000001",
        "2.2250738585072011e-308", "2.2250738585072012e-308", "0e999999999999", "1e-999999999999",
        "20123.456", "-18968.24", "46874.62", "99999999999999999999e-20",
    };
    // clang-format on
    for (const char* h : hard) expect_like_stream(h);
}

// A field is a number when the number's text is the whole field.
TEST(Numbers, WholeFieldsAreNumbers) {
    // clang-format off
    struct { const char* field; bool number; } rows[] = {
        {"12.5", true}, {"-3e2", true}, {".5", true}, {"5.", true}, {"+.5", true}, {"1E+2", true},
        {"12abc", false}, {"1,5", false}, {"abc", false}, {"nan", false}, {"1e", false}, {"1e+", false},
        {"-", false}, {".", false}, {"1.5.3", false}, {"1e5e3", false}, {"0x1A", false}, {"--1", false},
    };
    // clang-format on
    for (auto r : rows) {
        // Left unset on purpose of the check: parse_field has to write both, even for a field such
        // as "abc" that holds no number.
        double v;
        bool number;
        const char* end = r.field + std::strlen(r.field);
        // The return value is the end of the field, not of the number: "12abc" gives the value 12
        // and number false, yet the returned pointer is past the "c".
        EXPECT_EQ(parse_field(r.field, end, v, number), end) << r.field;
        EXPECT_EQ(number, r.number) << r.field;
        EXPECT_TRUE(same_bits(v, str2double(r.field))) << r.field;
    }
    double v;
    bool number;
    const std::string line = "7x 8";
    // The number stops at index 1, before the "x", but the field runs to the blank at index 2, and
    // that is what comes back.
    EXPECT_EQ(parse_field(line.data(), line.data() + line.size(), v, number), line.data() + 2) << "a blank ends it";
}

// Fields of any length: the digits' position and the exponent together,
// whatever the count of either.
TEST(Numbers, LongFieldsMatchTheStream) {
    const std::string zeros(99999, '0');
    // A hundred thousand nines are just under 1e100000. With e-100000 they round to 1; with
    // e-100308 they come to about 1e-308, below the smallest normal double, so the subnormal range
    // is reached from a long field too.
    const std::string many(100000, '9');
    const std::string rows[] = {
        "0." + zeros + "1e1000000",    // 1e900000: the largest double
        "0." + zeros + "1e100000",     // 1e-1 (the digits' position brings it back)
        "0." + zeros + "1e99999",      // 1e-2
        "1" + zeros + "e-100000",      // 1e-1
        "1" + zeros + "e-99690",       // 1e309: the largest double
        "0." + zeros + "1e-1000000",   // underflow to 0
        many,
        "0." + many,
        many + "e-100000",
        "-" + many + "e-100308",
        "1." + zeros + "1",
        "9007199254740993" + zeros + "e-99999",
        "4.9e-324" + zeros,
        "1e" + zeros + "5",
        "1e-" + zeros + "400",
        "0.0000000000000000000000000000000000000000000000000000000000000000000000000000000001e40",
    };
    for (const auto& r : rows) expect_like_stream(r);
}

// The scanner fed in pieces gives what the whole field gives.
TEST(Numbers, ScannerInPiecesMatchesTheWholeText) {
    const std::string alphabet = "0123456789+-.eE x";
    std::mt19937 rng(77);
    // Long digit runs whose exponent cancels them. The first is 17e-3002 times 1e3005, so 17000;
    // the third is 1 plus 1e-901, which rounds to 1. Cutting off the digits or the exponent too
    // early would show here.
    std::vector<std::string> texts = {"0." + std::string(3000, '0') + "17e3005",
                                      std::string(2000, '3') + "." + std::string(2000, '7') + "e-4300",
                                      "1" + std::string(900, '0') + "1e-901",
                                      "1e",
                                      "1e+",
                                      "-",
                                      ".",
                                      "-0"};
    for (int i = 0; i < 100000; ++i) {
        std::string s;
        const int n = 1 + static_cast<int>(rng() % 30);
        for (int k = 0; k < n; ++k)
            s += rng() % 100 < 60 ? static_cast<char>('0' + rng() % 10) : alphabet[rng() % alphabet.size()];
        texts.push_back(s);
    }
    for (const auto& t : texts) {
        // Without a blank, find gives npos and the whole text is kept. A text that starts with a
        // blank gives an empty field.
        const std::string field = t.substr(0, t.find(' '));   // a field has no blanks
        number_scanner scan;
        for (std::size_t at = 0; at < field.size();) {
            // Pieces of 1 to 7 bytes, so that cuts also fall between a sign, a point or an
            // exponent mark and its digits.
            const std::size_t piece = 1 + rng() % 7;
            const std::size_t m = std::min(piece, field.size() - at);
            // Once the scanner is no longer open, the rest of the field is passed over but still
            // counted in at, or the loop would not end. sample_reader::stream_line feeds it under
            // the same condition.
            if (scan.open()) scan.feed(field.data() + at, field.data() + at + m);
            at += m;
        }
        const double a = scan.value(), b = str2double(field);
        ASSERT_TRUE(same_bits(a, b)) << field.substr(0, 80) << ": " << a << " against " << b;
        // The scanner that was fed nothing has been compared by now; only the parse_field checks
        // are skipped.
        if (field.empty()) continue;
        double v;
        bool number;
        ASSERT_EQ(parse_field(field.data(), field.data() + field.size(), v, number), field.data() + field.size());
        ASSERT_TRUE(same_bits(v, b)) << field;
        // complete() has to agree with parse_field on whether the number fills the whole field,
        // also when feeding stopped early.
        ASSERT_EQ(scan.complete(), number) << field.substr(0, 80);
    }
}

TEST(Numbers, GeneratedStringsMatchTheStream) {
    // The letters can spell "nan", "inf" and "0x", words that other number parsers may accept.
    const std::string alphabet = "0123456789+-.eExanif \t";
    std::mt19937 rng(20230605);
    for (int i = 0; i < 300000; ++i) {
        std::string s;
        const int n = 1 + static_cast<int>(rng() % 24);
        for (int k = 0; k < n; ++k) {
            // Digits more often, so that many strings are numbers.
            const unsigned r = rng() % 100;
            // 55 in 100 characters are digits outright, and 10 of the 22 in the alphabet are
            // digits too, so about three quarters are digits in the end.
            s += r < 55 ? static_cast<char>('0' + rng() % 10) : alphabet[rng() % alphabet.size()];
        }
        expect_like_stream(s);
        // EXPECT_TRUE does not end the test, so this stops at the first string that differs
        // instead of printing thousands.
        if (HasFailure()) break;
    }
}

TEST(Numbers, GeneratedNumbersMatchTheStream) {
    // Well-formed numbers over the whole range, exponents near both ends.
    std::mt19937_64 rng(86401);
    for (int i = 0; i < 200000; ++i) {
        std::string s;
        if (rng() % 2) s += rng() % 2 ? '-' : '+';
        const int digits = 1 + static_cast<int>(rng() % 25);
        // Ranges from 0 to digits. 0 puts the point before the first digit; digits is never
        // reached by k, so the number is written without a point.
        const int point = static_cast<int>(rng() % (digits + 1));
        for (int k = 0; k < digits; ++k) {
            if (k == point) s += '.';
            s += static_cast<char>('0' + rng() % 10);
        }
        if (rng() % 3 == 0) {
            s += rng() % 2 ? 'e' : 'E';
            if (rng() % 2) s += rng() % 2 ? '-' : '+';
            // Exponents up to 329, with up to 25 digits on either side of the point, go past both
            // ends of the double range, so overflow and underflow are met as well.
            s += std::to_string(rng() % 330);
        }
        expect_like_stream(s);
        if (HasFailure()) break;
    }
}

}   // namespace
