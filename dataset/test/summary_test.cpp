// The extremes of a window's columns, read from the records (no summaries):
// a window long enough to be cut in parts for threads gives what each
// column's values give, across members and the gap between them.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "dataset/series.h"
#include "dataset/summary.h"
#include "test/support.h"

TEST(Summary, ColumnsOfALongWindowAreThoseOfTheirValues) {
    tmpdir dir;
    const int n = 3 << 20;   // three members: 9 M samples, with a gap of 1000 seconds
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::string> paths;
    for (int m = 0; m < 3; ++m) {
        std::vector<double> v(n);
        for (int i = 0; i < n; ++i) v[i] = std::sin((m * n + i) / 7919.0) * 1000 + (i % 65521 == 0 ? 5000 : 0);
        v[12345] = nan;
        const std::int64_t start = static_cast<std::int64_t>(m) * (n + 1000);
        DT::date d;
        ASSERT_TRUE(d.set("1.1.2020 0:0:0"));
        d.micros += start * 1000000;
        paths.push_back(make_dataset(dir / ("D" + std::to_string(m)), d.getstr(0).c_str(), 1000000, "BOU", {"X"}, {v}));
    }
    series s;
    std::string why;
    ASSERT_TRUE(s.open(paths, why)) << why;
    summary_store store(s, false);
    const std::int64_t first = 17, last = s.length() - 5;
    for (const int cols : {1500, 7}) {
        std::vector<extremes> got;
        ASSERT_TRUE(store.columns(0, first, last, cols, got, why)) << why;
        ASSERT_EQ(got.size(), static_cast<std::size_t>(cols));
        const std::int64_t count = last - first + 1;
        std::vector<double> values;
        for (int k = 0; k < cols; ++k) {
            const std::int64_t a = first + (k * count + cols - 1) / cols, b = first + ((k + 1) * count + cols - 1) / cols;
            ASSERT_TRUE(store.values(0, a, static_cast<int>(b - a), values, why)) << why;
            extremes want;
            for (double x : values) want.add(x);
            ASSERT_EQ(got[k].any, want.any) << cols << " " << k;
            if (want.any) {
                EXPECT_EQ(got[k].min, want.min) << cols << " " << k;
                EXPECT_EQ(got[k].max, want.max) << cols << " " << k;
            }
        }
    }
}
