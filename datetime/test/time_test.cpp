// The interval type: unit notation accepted and refused, both text forms,
// the stream reader and set(get(x)) == x.
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "datetime/dts.h"

namespace {

// A number without a unit counts as seconds, units may repeat or come in any order, and the parts
// are summed: "1m2" is 60 + 2 seconds and "4s 1d" is 86404. The seventh decimal rounds the sixth,
// so 1.1234567 gives 1123457 micros and 1.9999995 carries into a full 2 seconds. The last row adds
// up to exactly INT64_MAX, the largest count the type can hold.
TEST(Time, Accepted) {
    // clang-format off
    struct { const char* text; std::int64_t micros; } rows[] = {
        {"1s", 1000000},           {"1", 1000000},             {"1 s", 1000000},
        {"0s", 0},                 {"0", 0},                   {"1.5", 1500000},
        {"1.5s", 1500000},         {".5", 500000},             {".5s", 500000},
        {"1.", 1000000},           {"1.s", 1000000},           {"1m", 60000000},
        {"1h", 3600000000},        {"1d", 86400000000},        {"1h 30m", 5400000000},
        {"1h30m", 5400000000},     {"1d 2h 3m 4s", 93784000000}, {"1d2h3m4s", 93784000000},
        {"1m .25s", 60250000},     {"1m 2.5", 62500000},       {"1 2 3", 6000000},
        {" 1s ", 1000000},         {"1m2", 62000000},          {"1h 1h", 7200000000},
        {"4s 1d", 86404000000},    {"1.1234567s", 1123457},    {"1.12345678s", 1123457},
        {"1.9999995s", 2000000},   {"2147483647s", 2147483647000000},
        {"2147483647h", 2147483647LL * 3600000000},
        {"106751991d 4h 0m 54.775807s", INT64_MAX},
    };
    // clang-format on
    for (auto r : rows) {
        DT::time t;
        EXPECT_TRUE(t.set(r.text)) << r.text;
        EXPECT_EQ(t.micros, r.micros) << r.text;
    }
}

// Only seconds may have a point, so "1.5m" and even "1.m" fail, as do signs, capitals and tabs.
// Two limits apply: each number may reach 2147483647, and the sum must fit in 64 bits. 2147483647d
// meets the first and breaks the second, and the row ending in 54.775808s is one micro above
// INT64_MAX.
TEST(Time, Refused) {
    // clang-format off
    const char* rows[] = {
        "", " ", ".", "s", "1x", "-1s", "+1s", "1S", "1M", "1.5m", "1.5h", "1.5d", "1.m",
        "1.5m 2s", "1ms", "1w", "00:01", "1s,", "1\ts", "\t1s", "1s\t", "..5", "1..5",
        "2147483648s",              // integer part above 2147483647
        "4294967296s",              // would wrap to 0
        "2147483647d",              // beyond the signed 64-bit count
        "106751991d 4h 0m 54.775808s",
        "1e3s",
    };
    // clang-format on
    for (const char* r : rows) {
        DT::time t;
        // The non-zero start shows that a refused text sets the value to 0 and does not leave the
        // old one standing.
        t.micros = 77;
        EXPECT_FALSE(t.set(r)) << '"' << r << '"';
        EXPECT_EQ(t.micros, 0) << r;
    }
}

// Parts that are zero are left out, though a zero interval still gives "0s", and a fraction below
// one second has no 0 before its point. A negative interval is a minus, two blanks and the text of
// its magnitude. The magnitude of INT64_MIN does not fit in a signed 64-bit count, so a plain
// negation would overflow on that row.
TEST(Time, UnitText) {
    // clang-format off
    struct { std::int64_t micros; const char* text; } rows[] = {
        {0, "0s"},                   {1000000, "1s"},           {1500000, "1.5s"},
        {500000, ".5s"},             {60000000, "1m"},          {60250000, "1m .25s"},
        {3600000000, "1h"},          {86400000000, "1d"},       {5, ".000005s"},
        {90000000, "1m 30s"},        {93784000000, "1d 2h 3m 4s"}, {3600000001, "1h .000001s"},
        {7200050000, "2h .05s"},     {259201000000, "3d 1s"},   {4500000, "4.5s"},
        {-1000000, "-  1s"},         {-500000, "-  .5s"},       {-4500000, "-  4.5s"},
        {-3600000000, "-  1h"},      {5000, ".005s"},
        {INT64_MAX, "106751991d 4h 54.775807s"},
        {INT64_MIN, "-  106751991d 4h 54.775808s"},
    };
    // clang-format on
    for (auto r : rows) {
        DT::time t;
        t.micros = r.micros;
        EXPECT_EQ(t.get(), r.text) << r.micros;
        std::ostringstream s;
        s << t;
        EXPECT_EQ(s.str(), r.text);
    }
}

TEST(Time, SetOfGetGivesTheIntervalBack) {
    // The fixed seed gives the same values on each run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    std::vector<std::int64_t> xs = {0,        1,           999999,      1000000,   59999999,
                                    60000000, 86399999999, 86400000000, INT64_MAX, INT64_MAX - 1};
    for (int i = 0; i < 100000; ++i) {
        // With bits at 0 the shift is 63 and leaves 0 or 1; with 62 it is 1 and leaves 63 bits.
        // The shift thus stays below 64, and x is not negative.
        const int bits = static_cast<int>(rng() % 63);
        xs.push_back(static_cast<std::int64_t>(rng() >> (64 - bits - 1)));   // every magnitude
    }
    for (std::int64_t x : xs) {
        DT::time t, u;
        t.micros = x;
        // ASSERT ends the test at the first mismatch, which spares the log up to 100000 similar
        // failures.
        ASSERT_TRUE(u.set(t.get())) << x << " " << t.get();
        ASSERT_EQ(u.micros, x) << t.get();
        // setSigned reads back every text of get(), negative ones included.
        for (const std::int64_t y : {x, -x, x == INT64_MAX ? INT64_MIN : -x - 1}) {
            // Since x is at least 0, -x cannot overflow; INT64_MIN, which no -x reaches, comes in
            // through the third value.
            t.micros = y;
            ASSERT_TRUE(u.setSigned(t.get())) << y << " " << t.get();
            ASSERT_EQ(u.micros, y) << t.get();
        }
    }
}

// One minus may come first, with blanks on either side of it, but not a tab, a plus or a second
// minus. The negative range is one micro longer: 54.775808s at the end is accepted with the sign
// and refused without it.
TEST(Time, SignedTexts) {
    // clang-format off
    struct { const char* text; bool ok; std::int64_t micros; } rows[] = {
        {"-  4.5s", true, -4500000}, {"-1h", true, -3600000000}, {"  -  1d 2h", true, -93600000000},
        {"-  0s", true, 0}, {"1s", true, 1000000},
        {"-  106751991d 4h 54.775808s", true, INT64_MIN},
        {"-  106751991d 4h 54.775809s", false, 0}, {"106751991d 4h 54.775808s", false, 0},
        {"-", false, 0}, {"- ", false, 0}, {"--1s", false, 0}, {"-\t1s", false, 0}, {"\t-1s", false, 0},
        {"1s -", false, 0}, {"-x", false, 0}, {"+1s", false, 0}, {"- -1s", false, 0},
    };
    // clang-format on
    for (auto r : rows) {
        DT::time t;
        t.micros = 77;
        EXPECT_EQ(t.setSigned(r.text), r.ok) << r.text;
        EXPECT_EQ(t.micros, r.micros) << r.text;
        DT::time u;
        // The same text with a minus must fail in set(), even where setSigned() takes it.
        if (std::string(r.text).find('-') != std::string::npos) {
            EXPECT_FALSE(u.set(r.text)) << "set keeps refusing signs: " << r.text;
        }
    }
}

// The fields are not padded, and the digits argument also picks the rounding: 30.5 seconds gives
// 31 at 0 and 30 at -1, and 9 digits are cut to 6. Rounding carries, as 1.999999 at 5 digits gives
// 2.00000. INT64_MAX at 0 must give 55, though half a second added to that count would overflow.
TEST(Time, ClockText) {
    // clang-format off
    struct { std::int64_t micros; int digits; const char* text; } rows[] = {
        {90500000, 1, "0 0:1:30.5"},   {90500000, 0, "0 0:1:31"},   {93784000000, 0, "1 2:3:4"},
        {90500000, -1, "0 0:1:30"},    {90500000, 6, "0 0:1:30.500000"},
        {90500000, 9, "0 0:1:30.500000"}, {1999999, 5, "0 0:0:2.00000"},
        {5, 6, "0 0:0:0.000005"},      {-90000000, 0, "0 0:-1:-29"},
        {INT64_MAX, 0, "106751991 4:0:55"}, {INT64_MAX, 6, "106751991 4:0:54.775807"},
        {3LL * 365 * 86400000000 * 3000, 0, "3285000 0:0:0"},
    };
    // clang-format on
    for (auto r : rows) {
        DT::time t;
        t.micros = r.micros;
        EXPECT_EQ(t.rgetstr(r.digits), r.text) << r.micros << " " << r.digits;
    }
}

// The reader takes the text up to a closing brace and leaves the brace in the stream for its
// caller.
TEST(Time, StreamReader) {
    DT::time t;
    std::istringstream ok("1s}");
    ok >> t;
    EXPECT_TRUE(ok.good());
    EXPECT_EQ(t.micros, 1000000);
    EXPECT_EQ(ok.peek(), '}');

    std::istringstream bad("x}");
    bad >> t;
    EXPECT_EQ(t.micros, 0);
    EXPECT_EQ(bad.rdstate(), std::ios::badbit);

    std::istringstream open("1s");
    // Without a brace the text is refused although "1s" itself is valid: the old 5 becomes 0, and
    // badbit alone is set, without eofbit or failbit.
    t.micros = 5;
    open >> t;
    EXPECT_EQ(t.micros, 0);
    EXPECT_EQ(open.rdstate(), std::ios::badbit);
}

}   // namespace
