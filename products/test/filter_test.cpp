// The steps over values in memory: what a constant, gaps and the edges of
// the data give, the times of each product, the chains, and a grid the
// steps cannot start on. (The coefficients against scipy and the gains of
// sines are in the Python package's tests.)
#include "products/filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "datetime/dts.h"
#include "test/support.h"

using namespace products;

namespace {

constexpr std::int64_t second = 1000000, minute = 60 * second;
constexpr double missing = std::numeric_limits<double>::quiet_NaN();

// Midnight of 2024-03-01, in microseconds from year 0.
std::int64_t midnight() {
    DT::date d;
    d.set("01.03.2024 00:00:00");
    return d.micros;
}

std::vector<std::vector<double>> product_of(std::int64_t first, std::int64_t sampling, std::vector<double> values,
                                            const char* name, std::int64_t& out_first, std::string& why) {
    memory_source in(first, sampling, {std::move(values)});
    std::vector<std::vector<double>> out;
    if (!compute(in, *find_step(name), 1, 0, out_first, out, why)) out.clear();
    return out;
}

}   // namespace

TEST(Filter, WeightsSumToOneAndAreSymmetric) {
    for (const step& s : steps) {
        const std::vector<double> w = s.weights();
        ASSERT_EQ(w.size(), static_cast<std::size_t>(s.taps)) << s.name;
        EXPECT_NEAR(std::accumulate(w.begin(), w.end(), 0.0), 1.0, 1e-14) << s.name;
        for (std::size_t k = 0; k < w.size(); ++k) EXPECT_DOUBLE_EQ(w[k], w[w.size() - 1 - k]) << s.name << " " << k;
    }
    // The Gaussian's middle coefficient is its largest: the minute itself.
    const std::vector<double> g = gaussian_weights();
    EXPECT_EQ(std::max_element(g.begin(), g.end()) - g.begin(), 45);
}

// A constant gives the constant at every step and through every chain, and
// the products are stamped as they are published.
TEST(Filter, AConstantGivesTheConstantAtTheProductsTimes) {
    struct row {
        const char* name;
        std::int64_t sampling, length;
        std::int64_t first_after_midnight;   // the first value's time
    };
    const row rows[] = {{"1s", second / 10, 36000, 7 * second},
                        {"1min", second, 7200, minute},
                        {"1h", minute, 1440 * 2, 29 * minute + 30 * second},
                        {"1d", minute, 1440 * 3, 11 * 60 * minute + 59 * minute + 30 * second},
                        {"1min", second / 10, 72000, minute},
                        {"1h", second, 3 * 3600 + 200, 29 * minute + 30 * second}};
    for (const row& r : rows) {
        std::int64_t first = 0;
        std::string why;
        const auto out = product_of(midnight(), r.sampling,
                                    std::vector<double>(static_cast<std::size_t>(r.length), 46874.25), r.name, first, why);
        ASSERT_EQ(out.size(), 1u) << r.name << ": " << why;
        ASSERT_FALSE(out[0].empty()) << r.name;
        EXPECT_EQ(first - midnight(), r.first_after_midnight) << r.name << " from " << r.sampling;
        for (double v : out[0]) EXPECT_NEAR(v, 46874.25, 1e-9) << r.name;
    }
}

// More than a tenth of the weight missing makes a value missing; a tenth
// exactly does not, and the rest are weighed as they are.
TEST(Filter, TheTenthRuleAtAndBesideItsBoundary) {
    for (int gaps : {0, 1, 6, 7, 12}) {
        std::vector<double> minutes(180);
        for (std::size_t k = 0; k < minutes.size(); ++k) minutes[k] = static_cast<double>(k);
        for (int k = 0; k < gaps; ++k) minutes[static_cast<std::size_t>(60 + 5 * k)] = missing;   // in the second hour
        std::int64_t first = 0;
        std::string why;
        const auto out = product_of(midnight(), minute, minutes, "1h", first, why);
        ASSERT_EQ(out.size(), 1u) << why;
        ASSERT_EQ(out[0].size(), 3u);
        EXPECT_DOUBLE_EQ(out[0][0], 29.5);
        double sum = 0;
        int n = 0;
        for (int k = 60; k < 120; ++k)
            if (!std::isnan(minutes[static_cast<std::size_t>(k)])) sum += minutes[static_cast<std::size_t>(k)], ++n;
        if (gaps <= 6) EXPECT_DOUBLE_EQ(out[0][1], sum / n) << gaps;
        else EXPECT_TRUE(std::isnan(out[0][1])) << gaps;
    }
    // The Gaussian: missing seconds at its edges weigh little, at its middle much.
    std::vector<double> seconds(400, 1.0);
    for (int k = 0; k < 12; ++k) seconds[static_cast<std::size_t>(60 + k)] = missing;    // 01:00 to 01:11
    for (int k = 0; k < 12; ++k) seconds[static_cast<std::size_t>(174 + k)] = missing;   // 02:54 to 03:05
    std::int64_t first = 0;
    std::string why;
    const auto out = product_of(midnight(), second, seconds, "1min", first, why);
    ASSERT_EQ(out.size(), 1u) << why;
    ASSERT_EQ(first - midnight(), minute);
    // 01:00 weighs 00:15 to 01:45: the gap 01:00 to 01:11 is at its middle.
    const std::vector<double> g = gaussian_weights();
    const auto lost = [&](int from) {   // the weight on the gap [from, from + 12) for the minute at 60 s
        double w = 0;
        for (int k = from; k < from + 12; ++k)
            if (k - 15 >= 0 && k - 15 < 91) w += g[static_cast<std::size_t>(k - 15)];
        return w;
    };
    EXPECT_GT(lost(60), 0.1);
    EXPECT_TRUE(std::isnan(out[0][0]));
    EXPECT_TRUE(std::isnan(out[0][2]));   // 03:00, the other gap at its middle
    EXPECT_DOUBLE_EQ(out[0][1], 1.0);     // 02:00: 01:15 to 02:45, no gap
}

// Values whose windows reach past the first or last sample held are
// missing, never extrapolated; a dataset too short for one is refused.
TEST(Filter, WindowsPastTheDataAreMissing) {
    std::vector<double> seconds(600, missing);
    for (int k = 100; k < 500; ++k) seconds[static_cast<std::size_t>(k)] = 5.0;
    std::int64_t first = 0;
    std::string why;
    const auto out = product_of(midnight(), second, seconds, "1min", first, why);
    ASSERT_EQ(out.size(), 1u) << why;
    // held 01:40 to 08:19: 03:00 (02:15 to 03:45) to 07:00 (06:15 to 07:45)
    EXPECT_EQ(first - midnight(), 3 * minute);
    ASSERT_EQ(out[0].size(), 5u);
    for (double v : out[0]) EXPECT_NEAR(v, 5.0, 1e-12);
    EXPECT_TRUE(product_of(midnight(), second, std::vector<double>(90, 1.0), "1min", first, why).empty());
    EXPECT_EQ(why, "it holds no stretch long enough for a 1min value");
}

TEST(Filter, ChainsAndGridsTheStepsNeed) {
    std::string why;
    const auto names = [&](std::int64_t sampling, const char* product) {
        std::string text;
        for (const step* s : chain(sampling, *find_step(product), why)) text += std::string(s->name) + " ";
        return text;
    };
    EXPECT_EQ(names(second / 10, "1d"), "1s 1min 1d ");
    EXPECT_EQ(names(second, "1h"), "1min 1h ");
    EXPECT_EQ(names(minute, "1min"), "");
    EXPECT_EQ(why, "the input is at that sampling already (from it: 1h, 1d)");
    EXPECT_EQ(names(2 * second, "1min"), "");
    EXPECT_EQ(find_step("1m"), nullptr);
    // Samples at hh:mm:ss.5 are on no grid of whole seconds.
    std::int64_t first = 0;
    EXPECT_TRUE(product_of(midnight() + second / 2, second, std::vector<double>(300, 1.0), "1min", first, why).empty());
    EXPECT_EQ(why,
              "its samples are not on the grid of whole seconds the 1min step needs (they are 500000 microseconds off)");
}

// A product written by several threads in small chunks is the dataset one
// thread writes in one: the chunks go to their places, in order.
TEST(Filter, ThreadsAndChunksWriteTheSameDataset) {
    tmpdir dir;
    {
        wqf w;
        ASSERT_TRUE(w.create(dir / "in"));
        w.date.micros = midnight();
        w.sampling.micros = second;
        w.site = "TST";
        for (int c = 1; c <= 2; ++c) {
            chan* ch = w.add(c, code_f4, 0);
            ch->name = c == 1 ? "H" : "Z";
            ch->unit = "nT";
            std::vector<double> v(4 * 3600);
            for (std::size_t k = 0; k < v.size(); ++k) v[k] = 20000 + c * std::sin(static_cast<double>(k) / 300);
            for (std::size_t k = 5000; k < 5100; ++k) v[k] = missing;
            ASSERT_EQ(w.write(c, static_cast<int>(v.size()), v.data()), 0);
        }
        w.length = 4 * 3600;
    }
    write_settings one, many;
    many.threads = 3;
    many.chunk = 7;
    write_result a, b;
    std::string why;
    std::filesystem::create_directory(dir / "one");
    std::filesystem::create_directory(dir / "many");
    ASSERT_TRUE(write_product({dir / "in"}, *find_step("1min"), dir / "one/p", one, a, why)) << why;
    ASSERT_TRUE(write_product({dir / "in"}, *find_step("1min"), dir / "many/p", many, b, why)) << why;
    EXPECT_EQ(a.length, 239);
    EXPECT_EQ(a.missing, b.missing);
    EXPECT_GT(a.missing, 0);
    EXPECT_TRUE(dataset_bytes(dir / "one/p", 2) == dataset_bytes(dir / "many/p", 2));
}
