// Date-time text: the parser's accepted and refused texts, one row per case,
// the number readers and the formatter.
#include <algorithm>
#include <iomanip>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "datetime/dts.h"

namespace {

struct Accepted {
    const char* text;
    int f[7];
};

TEST(SetDate, Accepted) {
    const Accepted rows[] = {
        {"1 jan 2000 0:0:0", {1, 1, 2000, 0, 0, 0, 0}},
        {"01.01.2000 00:00:00.000000", {1, 1, 2000, 0, 0, 0, 0}},
        {" 5 Feb 2001 12:34:56.1234567", {5, 2, 2001, 12, 34, 56, 123457}},
        {"31.12.1999 23:59:59.5", {31, 12, 1999, 23, 59, 59, 500000}},
        {"1.1.2000 23:59:59.9999995", {1, 1, 2000, 23, 59, 59, 1000000}},
        {"1.1.2000 23:59:59.", {1, 1, 2000, 23, 59, 59, 0}},
        {"1 JAN2000 0:0:0", {1, 1, 2000, 0, 0, 0, 0}},
        {"1 mAy 2000 0:0:0", {1, 5, 2000, 0, 0, 0, 0}},
        {"1  jan 2000 0:0:0", {1, 1, 2000, 0, 0, 0, 0}},
        {"1 jan\t2000\t0:0:0", {1, 1, 2000, 0, 0, 0, 0}},
        {"29.02.2001 1:2:3", {29, 2, 2001, 1, 2, 3, 0}},
        {"31.2.2001 0:0:0", {31, 2, 2001, 0, 0, 0, 0}},
        {"1 Dec 99 1:2:3\n", {1, 12, 99, 1, 2, 3, 0}},
        {"1.1.0 0:0:0", {1, 1, 0, 0, 0, 0, 0}},
        {"1.1.2000 1:2:3 ", {1, 1, 2000, 1, 2, 3, 0}},
        {"\t\r\n\v\f 1.1.2000 1:2:3\t\r\n\v\f ", {1, 1, 2000, 1, 2, 3, 0}},
        {"1.1.2147483647 1:2:3", {1, 1, 2147483647, 1, 2, 3, 0}},
        {"1.1.2000 1:2:3.12345678999", {1, 1, 2000, 1, 2, 3, 123457}},
        {"0001.0012.02000 00023:00059:00059", {1, 12, 2000, 23, 59, 59, 0}},
        {"24 Mar 4083 2:7:59.999999", {24, 3, 4083, 2, 7, 59, 999999}},
    };
    for (const auto& r : rows) {
        int f[7] = {-9, -9, -9, -9, -9, -9, -9};
        EXPECT_TRUE(DT::setDate(f, r.text)) << r.text;
        for (int i = 0; i < 7; ++i) EXPECT_EQ(f[i], r.f[i]) << r.text << " field " << i;
    }
}

TEST(SetDate, Refused) {
    const char* rows[] = {
        "",                       // empty
        " \t\n",                  // blanks only
        "1 January 2000 0:0:0",   // month name longer than three letters
        "1 xyz 2000 0:0:0",       // no such month
        "1\tjan 2000 0:0:0",      // tab right after the day
        "1.1.2000",               // no time
        "1 jan 2000 1:2",         // no seconds
        "1.1.2000 1:2:",          // seconds missing after the colon
        "0.1.2000 0:0:0",         // day 0
        "32.1.2000 0:0:0",        // day 32
        "1.0.2000 0:0:0",         // month 0
        "1.13.2000 0:0:0",        // month 13
        "1.1.2000 24:0:0",        // hour 24
        "1.1.2000 23:60:0",       // minute 60
        "1.1.2000 23:59:60",      // no leap second
        "1. 1.2000 0:0:0",        // blank inside the numeric date
        "1.1. 2000 0:0:0",
        "1.1.2000 1 :2:3",   // blank inside the time
        "1.1.2000 1: 2:3",
        "1.1.2000 1:2:3 x",   // trailing text
        "1.1.2000 1:2:3.5x",
        "1-1-2000 0:0:0",   // other separator
        "1/jan/2000 0:0:0",
        "+1.1.2000 0:0:0",   // signs are not digits
        "1.-1.2000 0:0:0",
        "1.1.-2000 0:0:0",
        "1.1.2147483648 0:0:0",      // year above 2147483647
        "1.1.4294967297 0:0:0",      // would wrap to a positive year
        "1.1.2000 4294967296:0:0",   // hour that wraps to 0
        "4294967297.1.2000 0:0:0",   // day that wraps to 1
        "1.1.2000 0:0:4294967296",   // second that wraps to 0
        "1 ja",                      // text ends inside the month name
        "1 jan",                     // text ends before the year
        "1.1",                       // text ends before the year
        "1.1.2000 0",                // text ends inside the time
        "1.1.2000 0:0:0:0",          // extra field
        "1 jan 2000, 0:0:0",
        "1.1.2000T0:0:0",
    };
    for (const char* r : rows) {
        int f[7] = {};
        EXPECT_FALSE(DT::setDate(f, r)) << '"' << r << '"';
    }
}

TEST(SetDate, MissingDigitsMarkTheirField) {
    int f[7] = {5, 5, 5, 5, 5, 5, 5};
    EXPECT_FALSE(DT::setDate(f, "x"));
    EXPECT_EQ(f[0], -1);
    EXPECT_EQ(f[1], 5) << "fields after the failing one stay unchanged";
    EXPECT_FALSE(DT::setDate(f, "1.1.2000 :0:0"));
    EXPECT_EQ(f[3], -1);
}

TEST(NumberReaders, Ird) {
    // clang-format off
    struct { const char* text; bool skip; int value, pos; } rows[] = {
        {"123x", false, 123, 3},  {"  42 ", true, 42, 4},      {"  42", false, -1, 0},
        {"  x", true, -1, 2},     {"", false, -1, 0},          {"0", false, 0, 1},
        {"2147483647", false, 2147483647, 10},                 {"2147483648!", false, -2, 10},
        {"99999999999999999999", false, -2, 20},
    };
    // clang-format on
    for (auto r : rows) {
        int pos = 0;
        EXPECT_EQ(DT::ird(pos, r.text, r.skip), r.value) << r.text;
        EXPECT_EQ(pos, r.pos) << r.text;
    }
}

TEST(NumberReaders, Frd) {
    // clang-format off
    struct { const char* text; int value, pos; } rows[] = {
        {".5", 500000, 2},         {".05", 50000, 3},       {".1234567", 123457, 8},
        {".12345678", 123457, 9},  {".0000005", 1, 8},      {".0000004", 0, 8},
        {".9999995", 1000000, 8},  {".", 0, 1},             {".x", 0, 1},
        {".999999499999", 999999, 13},
    };
    // clang-format on
    for (auto r : rows) {
        int pos = 0;
        EXPECT_EQ(DT::frd(pos, r.text), r.value) << r.text;
        EXPECT_EQ(pos, r.pos) << r.text;
    }
}

TEST(GetDate, Forms) {
    const int f[7] = {1, 1, 2000, 0, 0, 0, 0};
    EXPECT_EQ(DT::getDate(f, 6), "01.01.2000 00:00:00.000000");
    EXPECT_EQ(DT::getDate(f, 0), "01.01.2000 00:00:00");
    EXPECT_EQ(DT::getDate(f, -3), "01.01.2000 00:00:00");
    EXPECT_EQ(DT::getDate(f, 9), "01.01.2000 00:00:00.000000");
    const int g[7] = {5, 12, 99, 3, 4, 5, 123456};
    EXPECT_EQ(DT::getDate(g, 1), "05.12.0099 03:04:05.1");
    EXPECT_EQ(DT::getDate(g, 2), "05.12.0099 03:04:05.12");
    EXPECT_EQ(DT::getDate(g, 3), "05.12.0099 03:04:05.123");
    EXPECT_EQ(DT::getDate(g, 6), "05.12.0099 03:04:05.123456");
    const int h[7] = {31, 12, 12345, 23, 59, 59, 999999};
    EXPECT_EQ(DT::getDate(h, 2), "31.12.12345 23:59:59.99") << "cut, not rounded; wide year in full";
    const int k[7] = {1, 1, 2000, 0, 0, 0, 5};
    EXPECT_EQ(DT::getDate(k, 6), "01.01.2000 00:00:00.000005");
}

// The formatter against a string stream with fill "0" and field widths, on
// fields of every size and sign.
TEST(GetDate, AsAPaddedStreamWritesIt) {
    const int values[] = {0, 1, 9, 10, 99, 100, 999, 1000, 12345, 999999, 1000000, -1, -10, -12345, INT32_MAX, INT32_MIN};
    int k = 0;
    for (int v : values)
        for (int digits : {-1, 0, 1, 3, 6, 7}) {
            int f[7];
            for (int i = 0; i < 7; ++i) f[i] = values[(k + i * 3) % std::size(values)];
            f[k % 7] = v;
            ++k;
            std::ostringstream s;
            s << std::setfill('0') << std::setw(2) << f[0] << '.' << std::setw(2) << f[1] << '.' << std::setw(4) << f[2]
              << ' ' << std::setw(2) << f[3] << ':' << std::setw(2) << f[4] << ':' << std::setw(2) << f[5];
            if (digits > 0) {
                const int p = std::min(digits, 6);
                s << '.' << std::setw(p) << f[6] / DT::pwd[p - 1];
            }
            EXPECT_EQ(DT::getDate(f, digits), s.str());
        }
}

}   // namespace
