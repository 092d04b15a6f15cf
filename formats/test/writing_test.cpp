// What every writer shares: the fast time text and two-decimal values,
// against DT::date::iso and std::to_chars.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "test/support.h"

#include "formats/writing.h"

namespace {

const double nan_ = std::numeric_limits<double>::quiet_NaN();

}   // namespace

// The exporters' fast time text is DT::date::iso's, day by day across years
// (leap days, the turn of centuries, year 0 and the last valid date) and in
// runs that cross midnight, where its date is kept from call to call.
TEST(Writing, TimeStamperWritesWhatIsoWrites) {
    std::vector<std::int64_t> instants;
    DT::date t;
    for (const char* text : {"1.3.0 0:0:0", "28.2.1900 23:59:59.999999", "29.2.2000 12:00:00.5", "31.12.1999 23:59:59",
                             "1.1.2024 0:0:0.001", "29.2.2024 0:0:0", "24.3.4083 2:7:59.999999"}) {
        ASSERT_TRUE(t.set(text)) << text;
        instants.push_back(t.micros);
    }
    for (std::int64_t day = 0; day < 800; ++day)   // a run of days from 1 January 1999, 6 hours apart
        instants.push_back(instants[3] + 1 + day * 21600000000 + day % 7 * 1234567);
    formats::time_stamper stamp;
    for (const std::int64_t at : instants)
        for (int digits : {0, 3, 6}) {
            t.micros = at;
            std::string got;
            stamp.put(t, 'T', digits, got);
            EXPECT_EQ(got + "Z", t.iso(digits)) << at;
            int f[DT::fld::count];
            t.getnc(f);
            EXPECT_EQ(stamp.day_of_year(), DT::absDay(f) - DT::absDay(1, 1, f[DT::fld::year]) + 1) << got;
            EXPECT_EQ(stamp.ymd(), got.substr(0, 4) + got.substr(5, 2) + got.substr(8, 2));
        }
}

// IAGA-2002 values: the fast two-decimal text is std::to_chars's, for ties
// (k/8), signs and zeros, float-born values, the edge of the fast range and
// a million random doubles of every magnitude.
TEST(Writing, TwoDecimalTextIsToCharsText) {
    std::vector<double> values = {0.0,        -0.0,
                                  0.005,      -0.005,
                                  0.015,      0.025,
                                  2.675,      1.005,
                                  99999.0,    88888.0,
                                  0x1p46,     -0x1p46,
                                  0x1p46 - 1, std::nextafter(0x1p46, 0.0),
                                  1e300,      -1e-300,
                                  5e-324,     std::numeric_limits<double>::infinity(),
                                  nan_};
    for (int k = -4000; k <= 4000; ++k) values.push_back(k / 8.0);   // every tie of the third decimal
    for (int k = 0; k < 100000; ++k) values.push_back(static_cast<float>(-20000 + k * 0.4321));
    std::uint64_t state = 88172645463325252ull;   // xorshift: random bit patterns
    for (int k = 0; k < 1000000; ++k) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        double v;
        std::uint64_t bits = state;
        if (k % 2)
            bits = (bits & 0x800fffffffffffffull) | (static_cast<std::uint64_t>(990 + k % 90) << 52);   // |v| 2^-33 .. 2^56
        std::memcpy(&v, &bits, sizeof v);
        values.push_back(v);
    }
    char want[formats::fixed2_room], got[formats::fixed2_room];
    for (const double v : values) {
        const auto w = std::to_chars(want, want + sizeof want, v, std::chars_format::fixed, 2);
        const std::size_t n = formats::fixed2_text(v, got);
        ASSERT_EQ(std::string(got, n), std::string(want, w.ptr)) << v;
    }
}
