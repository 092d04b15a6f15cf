// The date type: counts, formatting plain and rounded, the stream reader.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "datetime/dts.h"

namespace {

// Parses text with set() and hands back the date. EXPECT_TRUE reports a refused text but does not
// stop, so the caller goes on with whatever count set() left; ASSERT_TRUE would not compile in a
// function that returns a value.
DT::date at(const char* text) {
    DT::date d;
    EXPECT_TRUE(d.set(text)) << text;
    return d;
}

// Counts are microseconds since 1 March 0000: 1 January 2000 is day 730425, times 86400000000. A
// day past the month's end runs on, so 31.2.2001 equals 3.3.2001, and the fraction .9999995 rounds
// to a whole second that carries into the next day.
TEST(Date, Counts) {
    struct {
        const char* text;
        std::int64_t micros;
    } rows[] = {
        {"1 jan 2000 0:0:0", 63108720000000000},
        {"1.3.0 0:0:0", 0},
        {"3.3.2001 0:0:0", 63145612800000000},
        {"31.2.2001 0:0:0", 63145612800000000},
        {"1.1.2000 23:59:59.9999995", 63108720000000000 + 86400000000},
        {"24.3.4083 2:7:59.999999", 128849018879999999},
        {"1.1.1970 0:0:0", 719468LL * 86400000000},
    };
    for (auto r : rows) EXPECT_EQ(at(r.text).micros, r.micros) << r.text;
    // Pins the constant to a literal, the same count as the 24.3.4083 row: 1491308 days and
    // 7679.999999 seconds. The tests below use date_max as the end of the range.
    EXPECT_EQ(DT::date_max, 128849018879999999);
}

// The count left behind is part of the contract. 1.1.0 lies 60 days before the epoch and keeps its
// -5184000000000, while the last microsecond before the epoch is -1 by plain arithmetic, the same
// value that marks an invalid date.
TEST(Date, RefusedTexts) {
    struct {
        const char* text;
        std::int64_t micros;
    } rows[] = {
        {"", -1},
        {"1.1.2000", -1},
        {"garbage", -1},
        {"1.1.0 0:0:0", -5184000000000},   // before the epoch: kept, but false
        {"29.2.0 23:59:59.999999", -1},
        {"24.3.4083 2:7:59.9999995", -1},   // one microsecond past the last valid date
        {"24.3.4083 2:8:0", -1},
        {"1.1.2147483647 0:0:0", -1},   // far beyond: refused, no overflow
    };
    for (auto r : rows) {
        DT::date d;
        // A value that no row expects, so the check on micros fails if set() returns false without
        // writing the count.
        d.micros = 12345;
        EXPECT_FALSE(d.set(r.text)) << r.text;
        EXPECT_EQ(d.micros, r.micros) << r.text;
        EXPECT_EQ(d.getstr(6), "") << r.text;
    }
}

TEST(Date, FieldsRoundTrip) {
    const int f[7] = {24, 3, 4083, 2, 7, 59, 999999};
    DT::date d;
    d.setnc(f);
    EXPECT_EQ(d.micros, DT::date_max);
    int g[7];
    d.getnc(g);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(g[i], f[i]);
    // The invalid count comes back as the epoch's own date with -1 in the microsecond field, so
    // the fields still add up to -1.
    d.micros = -1;
    d.getnc(g);
    const int invalid[7] = {1, 3, 0, 0, 0, 0, -1};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(g[i], invalid[i]) << i;
    // Every count, even one no text produces, converts without undefined behaviour.
    for (std::int64_t m : {INT64_MIN, INT64_MAX, DT::date_max + 1, std::int64_t{-2}}) {
        d.micros = m;
        d.getnc(g);
        (void)d.getstr(6);
        (void)d.rgetstr(0);
    }
    // There is no expectation on the result: the exact count for this year would be near 6.8e22,
    // far beyond 64 bits. The call is here to run the arithmetic on overflowing fields.
    const int wild[7] = {INT32_MAX, 12, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
    d.setnc(wild);
}

// The calendar text of a count, computed with std::chrono's civil calendar
// (an independent oracle), with digits fraction digits cut.
std::string oracle_text(std::int64_t micros, int digits) {
    using namespace std::chrono;
    // Needs a count of zero or more, because / and % truncate toward zero and a negative count
    // would give negative clock fields. Counts above date_max are fine, which the rounding checks
    // rely on.
    const std::int64_t day = micros / 86400000000, rest = micros % 86400000000;
    const year_month_day ymd{sys_days{year{0} / March / 1} + days{day}};
    char buf[64];
    // The returned length n is where the fraction is appended, over the terminating null.
    int n = std::snprintf(buf, sizeof buf, "%02u.%02u.%04d %02d:%02d:%02d", unsigned(ymd.day()), unsigned(ymd.month()),
                          int(ymd.year()), int(rest / 3600000000), int(rest / 60000000 % 60), int(rest / 1000000 % 60));
    if (digits > 0) {
        const int p = digits < 6 ? digits : 6;
        int frac = int(rest % 1000000);
        // Drops the digits beyond p without rounding, and the field width p then restores leading
        // zeros: 50000 microseconds at two digits become 5, printed as ".05".
        for (int i = p; i < 6; ++i) frac /= 10;
        std::snprintf(buf + n, sizeof buf - n, ".%0*d", p, frac);
    }
    return buf;
}

// Every accepted date formats to a well-formed calendar text at every
// precision: cut by getstr (and read back to the cut count), correctly
// rounded by rgetstr, also where the rounded instant lies past the range.
TEST(Date, EveryPrecisionAcrossTheRange) {
    // Pairs on both sides of a rounding step. date_max ends in .999999, so date_max - 499999 ends
    // in .500000 and rounds up at no digits, while date_max - 500000 ends in .499999 and rounds
    // down; the offsets 4 and 5 do the same for five digits.
    std::vector<std::int64_t> counts = {0,
                                        1,
                                        499999,
                                        500000,
                                        999999,
                                        DT::date_max,
                                        DT::date_max - 1,
                                        DT::date_max - 499999,
                                        DT::date_max - 500000,
                                        DT::date_max - 4,
                                        DT::date_max - 5,
                                        63108720000000000 - 1};
    // The fixed seed gives the same counts on each run, so a reported failure can be repeated.
    std::mt19937_64 rng(9);
    for (int i = 0; i < 3000; ++i) counts.push_back(static_cast<std::int64_t>(rng() % (DT::date_max + 1)));
    for (const std::int64_t m : counts) {
        DT::date d;
        d.micros = m;
        // Goes one step outside 0 to 6 at both ends: -1 must act as no fraction and 7 as six
        // digits.
        for (int digits = -1; digits <= 7; ++digits) {
            const int p = digits < 0 ? 0 : digits > 6 ? 6 : digits;
            // Ends as the microseconds in one step of the last digit shown: 1000000 for no digits,
            // 10000 for two, 1 for six.
            std::int64_t unit = 1000000;
            for (int i = 0; i < p; ++i) unit /= 10;
            const std::string cut = d.getstr(digits);
            ASSERT_EQ(cut, oracle_text(m, digits)) << m << " digits " << digits;
            DT::date back;
            ASSERT_TRUE(back.set(cut)) << cut;
            EXPECT_EQ(back.micros, m - m % unit) << cut;
            // Rounds half up at 0 to 5 digits and cuts otherwise. With m = 500000, digits 0 gives
            // 1000000, one full second, but digits -1 gives 0, although both show no fraction.
            const std::int64_t rounded = digits >= 0 && digits <= 5 ? (m + unit / 2) / unit * unit : m - m % unit;
            std::string r;
            ASSERT_TRUE(d.rget(r, digits));
            EXPECT_EQ(r, oracle_text(rounded, digits)) << m << " digits " << digits;
            EXPECT_EQ(d.rgetstr(digits), r);
        }
    }
    DT::date top;
    top.micros = DT::date_max;
    // The rounded instant is one microsecond past date_max. It is still written out, though set()
    // refuses this text, which is why the loop above reads back the cut text and not the rounded
    // one.
    EXPECT_EQ(top.rgetstr(0), "24.03.4083 02:08:00");
    EXPECT_EQ(top.rgetstr(5), "24.03.4083 02:08:00.00000");
    EXPECT_EQ(top.rgetstr(6), "24.03.4083 02:07:59.999999");
}

TEST(Date, Formatting) {
    const DT::date d = at("1 jan 2000 0:0:0");
    EXPECT_EQ(d.getstr(6), "01.01.2000 00:00:00.000000");
    EXPECT_EQ(d.getstr(2), "01.01.2000 00:00:00.00");
    EXPECT_EQ(at("31.2.2001 0:0:0").getstr(0), "03.03.2001 00:00:00");

    const DT::date h = at("31.12.1999 23:59:59.5");
    EXPECT_EQ(h.getstr(0), "31.12.1999 23:59:59");
    EXPECT_EQ(h.rgetstr(0), "01.01.2000 00:00:00");
    EXPECT_EQ(h.rgetstr(6), h.getstr(6));
    EXPECT_EQ(h.rgetstr(-1), "31.12.1999 23:59:59");
    EXPECT_EQ(h.micros, at("31.12.1999 23:59:59.5").micros) << "rounding leaves the count";
    // Rounding adds half a step before cutting: 994999 + 5000 = 999999 stays at .99, while 995000
    // + 5000 in the next line reaches 1000000 and carries into the seconds.
    EXPECT_EQ(at("1.1.2000 0:0:0.994999").rgetstr(2), "01.01.2000 00:00:00.99");
    EXPECT_EQ(at("1.1.2000 0:0:0.995").rgetstr(2), "01.01.2000 00:00:01.00");
    EXPECT_EQ(at("1.1.2000 0:0:0.999995").rgetstr(5), "01.01.2000 00:00:01.00000");

    std::string out = "kept";
    EXPECT_TRUE(h.get(out, 1));
    EXPECT_EQ(out, "31.12.1999 23:59:59.5");
    EXPECT_TRUE(h.rget(out, 0));
    EXPECT_EQ(out, "01.01.2000 00:00:00");

    // A default-constructed date is invalid. getstr() and rgetstr() then return an empty string,
    // while get() and rget() return false and leave the caller's string as it was.
    const DT::date none;
    out = "kept";
    EXPECT_EQ(none.micros, -1);
    EXPECT_EQ(none.getstr(6), "");
    EXPECT_EQ(none.rgetstr(0), "");
    EXPECT_FALSE(none.get(out, 6));
    EXPECT_FALSE(none.rget(out, 6));
    EXPECT_EQ(out, "kept");
    std::ostringstream s;
    s << none << '|' << d;
    EXPECT_EQ(s.str(), "|01.01.2000 00:00:00.000000");
}

TEST(Date, StreamReader) {
    std::istringstream ok("01.01.2000 00:00:00.000000}rest");
    DT::date d;
    ok >> d;
    EXPECT_TRUE(ok.good());
    EXPECT_EQ(d.micros, 63108720000000000);
    EXPECT_EQ(ok.peek(), '}');

    std::istringstream lines("\n 1 jan\n2000 0:0:0 \n}");
    lines >> d;
    EXPECT_TRUE(lines.good()) << "line breaks belong to the value";
    EXPECT_EQ(d.micros, 63108720000000000);

    std::istringstream bad("garbage}");
    bad >> d;
    EXPECT_EQ(d.micros, -1);
    // Compares the whole state, so no other bit may be set beside badbit. The refused text has
    // been consumed up to the brace, and after clear() reading can go on from there.
    EXPECT_EQ(bad.rdstate(), std::ios::badbit);
    bad.clear();
    EXPECT_EQ(bad.peek(), '}');

    std::istringstream open("01.01.2000 00:00:00");
    // The previous read left -1 in d; without this reset the next check would pass even if the
    // reader did not touch the date.
    d.micros = 0;
    open >> d;
    EXPECT_EQ(d.micros, -1) << "a value not closed by } is refused";
    EXPECT_EQ(open.rdstate(), std::ios::badbit);

    std::istringstream failed("01.01.2000 00:00:00}");
    failed.setstate(std::ios::failbit);
    failed >> d;
    EXPECT_EQ(d.micros, -1);
    EXPECT_EQ(failed.rdstate(), std::ios::badbit);
    failed.clear();
    EXPECT_EQ(failed.peek(), '0') << "a failed stream is not read";
}

TEST(Date, SelfTest) {
    // Redirects standard output until GetCapturedStdout() ends the capture and returns the text,
    // so the two calls must stay paired around date_test().
    testing::internal::CaptureStdout();
    date_test();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "-ta\n-ta\n-tc\n-tc\n8 8\n");
}

}   // namespace

// ISO 8601 text against the C library's gmtime for instants across the range.
TEST(Date, IsoTextMatchesGmtime) {
    const std::int64_t unix_epoch = 719468LL * 86400000000;   // 1.1.1970 00:00:00
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<std::int64_t> pick(0, DT::date_max);
    for (int i = 0; i < 20000; ++i) {
        DT::date d;
        // The first three rounds take the fixed points, both ends of the range and the Unix epoch,
        // and the rest are random.
        d.micros = i == 0 ? 0 : i == 1 ? DT::date_max : i == 2 ? unix_epoch : pick(rng);
        const std::int64_t us = d.micros - unix_epoch;
        // Rounds down for instants before 1970, where plain division would round toward zero. For
        // us = -1 this gives second -1 and leaves a fraction of 999999, not second 0 with a
        // fraction of -1.
        const std::int64_t secs = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
        // The range starts near -62 billion seconds, so this needs a time_t wider than 32 bits.
        const std::time_t t = static_cast<std::time_t>(secs);
        std::tm tm{};
        ASSERT_TRUE(gmtime_r(&t, &tm));
        char expect[64];
        std::strftime(expect, sizeof expect, "%Y-%m-%dT%H:%M:%S", &tm);
        std::string want = expect;
        // The position of the first dash is the length of the year, at most 4 in this range, so
        // the subtraction cannot wrap.
        want.insert(0, 4 - want.find('-'), '0');   // %Y does not pad years below 1000
        EXPECT_EQ(d.iso(0), want + "Z") << d.micros;
        char frac[32];
        std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(us - secs * 1000000));
        EXPECT_EQ(d.iso(6), want + frac + "Z") << d.micros;
        // The first four characters are the point and three digits, so iso() is expected to cut
        // and not to round.
        EXPECT_EQ(d.iso(3), want + std::string(frac, 4) + "Z") << d.micros;
    }
    DT::date none;
    EXPECT_EQ(none.iso(0), "");
}

// ISO 8601 texts: what is accepted gives the instant of the day-first text;
// what is refused is listed as carefully.
TEST(Date, IsoTextIsRead) {
    struct {
        const char* iso;
        const char* day_first;
    } accepted[] = {
        {"2024-03-01", "1.3.2024 0:0:0"},
        {"2024-03-01T03:00", "1.3.2024 3:0:0"},
        {"2024-03-01T03:00:00", "1.3.2024 3:0:0"},
        {"2024-03-01 03:00:07", "1.3.2024 3:0:7"},
        {"2024-03-01T03:00:00Z", "1.3.2024 3:0:0"},
        {"2024-03-01T03:00:00+00:00", "1.3.2024 3:0:0"},
        {"2024-03-01T03:00:00.5", "1.3.2024 3:0:0.5"},
        {"2024-03-01T03:00:00.123456Z", "1.3.2024 3:0:0.123456"},
        {"2024-02-29T23:59:59.999999", "29.2.2024 23:59:59.999999"},
        {"0000-03-01", "1.3.0 0:0:0"},
        {"4083-03-24T02:07:59.999999", "24.3.4083 2:7:59.999999"},
    };
    for (const auto& row : accepted) {
        DT::date a, b;
        EXPECT_TRUE(a.set_iso(row.iso)) << row.iso;
        ASSERT_TRUE(b.set(row.day_first)) << row.day_first;
        EXPECT_EQ(a.micros, b.micros) << row.iso;
    }
    // clang-format off
    const char* refused[] = {
        "", "2024", "2024-03", "2024-3-01", "24-03-01", "20240301", "2024-03-01T", "2024-03-01T03",
        "2024-03-01T0300", "2024-03-01T03:00:", "2024-03-01T03:00:00.", "2024-03-01T03:00:00.1234567",
        "2024-03-01t03:00", "2024-03-01T03:00z", "2024-03-01T03:00:00+01:00", "2024-03-01T03:00:00-00:00",
        "2024-03-01Z", " 2024-03-01", "2024-03-01 ", "2024-03-01T03:00 ", "2024-02-30", "2023-02-29",
        "2024-13-01", "2024-00-10", "2024-03-00", "2024-03-01T24:00", "2024-03-01T23:60", "2024-03-01T23:59:60",
        "0000-02-29", "4083-03-24T02:08", "2024-W09-5", "2024-061", "01.03.2024", "2024-03-01T03:00:00ZZ",
        "+2024-03-01", "2024-03-01T3:00",
    };
    // clang-format on
    for (const char* text : refused) {
        DT::date d;
        // Stricter than set(): a day past the month's end such as 2024-02-30 is refused here and
        // does not run on into March.
        EXPECT_FALSE(d.set_iso(text)) << "'" << text << "'";
        // This holds for dates before the epoch too: 0000-02-29 must give -1, where set() keeps
        // the negative count.
        EXPECT_EQ(d.micros, -1) << text;
    }
    // What iso() writes reads back.
    DT::date d;
    ASSERT_TRUE(d.set("17.8.1987 13:14:15.161718"));
    DT::date back;
    // Six digits are needed to get the same count back, since the fraction .161718 uses all of
    // them.
    EXPECT_TRUE(back.set_iso(d.iso(6)));
    EXPECT_EQ(back.micros, d.micros);
}
