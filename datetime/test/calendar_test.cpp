// Calendar arithmetic against fixed points and against std::chrono's civil
// calendar, an independent implementation of the same proleptic Gregorian rules.
#include <chrono>

#include <gtest/gtest.h>

#include "datetime/dts.h"

namespace {

using namespace std::chrono;

// Day number of a date by the standard library: days since 1 March 0000.
int oracle_day(int d, int m, int y) {
    const sys_days epoch = year{0} / March / 1;
    const sys_days t = year{y} / month(static_cast<unsigned>(m)) / day(static_cast<unsigned>(d));
    return static_cast<int>((t - epoch).count());
}

TEST(Calendar, FixedPoints) {
    // clang-format off
    struct { int d, m, y, n; } rows[] = {
        {1, 3, 0, 0},          {1, 1, 0, -60},        {29, 2, 0, -1},
        {1, 1, 2000, 730425},  {31, 12, 1999, 730424}, {29, 2, 2000, 730484},
        {1, 3, 2000, 730485},  {3, 3, 2001, 730852},   {31, 12, 0, 305},
        {1, 1, 1, 306},        {29, 2, 400, 146096},   {1, 3, 400, 146097},
        {1, 1, 1970, 719468},  {24, 3, 4083, 1491308},
    };
    // clang-format on
    for (auto r : rows) {
        SCOPED_TRACE(testing::Message() << r.d << '.' << r.m << '.' << r.y);
        EXPECT_EQ(DT::absDay(r.d, r.m, r.y), r.n);
        const int f[3] = {r.d, r.m, r.y};
        EXPECT_EQ(DT::absDay(f), r.n);
        EXPECT_EQ(oracle_day(r.d, r.m, r.y), r.n);
        if (r.n < 0) continue;   // dmyDate's domain starts at 1 March 0000
        int g[7] = {0, 0, 0, 7, 7, 7, 7};
        DT::dmyDate(g, r.n);
        EXPECT_EQ(g[0], r.d);
        EXPECT_EQ(g[1], r.m);
        EXPECT_EQ(g[2], r.y);
        EXPECT_EQ(g[3] + g[4] + g[5] + g[6], 28) << "time fields must stay untouched";
    }
}

TEST(Calendar, DayEntersLinearly) {
    EXPECT_EQ(DT::absDay(0, 3, 2000), DT::absDay(29, 2, 2000));
    EXPECT_EQ(DT::absDay(31, 2, 2001), 730852);
    EXPECT_EQ(DT::absDay(31, 4, 2001), DT::absDay(1, 5, 2001));
    const int f[3] = {31, 2, 2001};
    EXPECT_EQ(DT::absDay(f), 730852);
}

TEST(Calendar, RelDayAndMonthLength) {
    EXPECT_EQ(DT::relDay(1, 1, 1999), 1);
    EXPECT_EQ(DT::relDay(31, 12, 2000), 366);
    EXPECT_EQ(DT::relDay(31, 12, 1900), 365);
    EXPECT_EQ(DT::relDay(1, 3, 2000), 61);
    EXPECT_EQ(DT::relDay(1, 3, 2100), 60);
    struct {
        int m, y, n;
    } rows[] = {{2, 2000, 29}, {2, 1900, 28}, {2, 2024, 29}, {2, 2023, 28},
                {4, 2023, 30}, {1, 2023, 31}, {12, 0, 31},   {2, 0, 29}};
    for (auto r : rows) EXPECT_EQ(DT::lMonth(r.m, r.y), r.n) << r.m << '/' << r.y;
}

TEST(Calendar, DmDateWraps) {
    // clang-format off
    struct { int yd, y, d, m; } rows[] = {
        {60, 2000, 29, 2}, {60, 2001, 1, 3}, {0, 2001, 31, 12}, {0, 2000, 31, 12},
        {366, 2001, 1, 1}, {1, 2001, 1, 1},  {365, 2001, 31, 12}, {366, 2000, 31, 12},
    };
    // clang-format on
    for (auto r : rows) {
        int d = 0, m = 0;
        DT::dmDate(r.yd, r.y, d, m);
        EXPECT_EQ(d, r.d) << r.yd << ' ' << r.y;
        EXPECT_EQ(m, r.m) << r.yd << ' ' << r.y;
    }
}

// Every day from 1 March 0000 to 31 December 9999: consecutive day numbers,
// both formulas and the standard library agree, and every conversion returns.
TEST(Calendar, EveryDayRoundTrips) {
    year_month_day ymd = year{0} / March / 1;
    const year_month_day last = year{9999} / December / 31;
    int expected = 0;
    for (sys_days t = ymd;; t += days{1}, ++expected) {
        ymd = year_month_day{t};
        const int d = static_cast<int>(unsigned(ymd.day()));
        const int m = static_cast<int>(unsigned(ymd.month()));
        const int y = static_cast<int>(ymd.year());
        const int f[3] = {d, m, y};
        const int n = DT::absDay(d, m, y);
        if (n != expected || DT::absDay(f) != n) {
            FAIL() << d << '.' << m << '.' << y << " gives " << n << ", expected " << expected;
        }
        int g[7] = {};
        DT::dmyDate(g, n);
        if (g[0] != d || g[1] != m || g[2] != y) { FAIL() << n << " gives " << g[0] << '.' << g[1] << '.' << g[2]; }
        const int yd = DT::relDay(d, m, y);
        const int jan1 = static_cast<int>((t - sys_days{ymd.year() / January / 1}).count()) + 1;
        int dd = 0, mm = 0;
        DT::dmDate(yd, y, dd, mm);
        if (yd != jan1 || dd != d || mm != m) FAIL() << "day of year of " << d << '.' << m << '.' << y;
        if (d == 1 && DT::lMonth(m, y) !=
                          static_cast<int>(unsigned(year_month_day_last(ymd.year(), month_day_last(ymd.month())).day())))
            FAIL() << "length of " << m << '/' << y;
        if (ymd == last) break;
    }
    EXPECT_EQ(expected, DT::absDay(31, 12, 9999));
}

// Inputs outside the domain give meaningless numbers, but never undefined
// behaviour (the sanitizer build checks that).
TEST(Calendar, ExtremeInputsAreDefined) {
    const int xs[] = {INT32_MIN, -1, 0, 13, 14, INT32_MAX};
    unsigned sink = 0;   // keeps the calls from being optimised away
    for (int a : xs)
        for (int b : xs) {
            const int f[3] = {a, b, a};
            sink += unsigned(DT::absDay(a, b, a)) + unsigned(DT::absDay(f)) + unsigned(DT::relDay(a, b, b)) +
                    unsigned(DT::lMonth(b, a));
            int d = 0, m = 0, g[7] = {};
            DT::dmDate(a, b, d, m);
            DT::dmyDate(g, a);
            sink += unsigned(d + m + g[0]);
        }
    (void)sink;   // the sanitizer build turns any overflow above into a failure
}

}   // namespace
