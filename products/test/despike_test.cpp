// The spike test by counts of steps against the test by the sorted window:
// the same spans, deviations and scaled deviations, bit for bit, over walks
// that reach every path of the counted test (bounds passed, exact tests
// from the counts, windows sorted, stretches handed back, chunks refused).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "products/despike.h"

namespace {

struct walk {
    std::string name;
    double sigma;       // of a step, nT
    int holes;          // one hole in so many samples
    int hole_length;    // samples
    bool plateaus;      // runs of 200 equal values now and then
    double off_steps;   // the most added to a value, at random (0: on the 0.01 nT steps)
    double ulp_twins;   // added to every other value (one key, two values)
};

std::vector<double> make(const walk& w, unsigned seed, int n) {
    std::mt19937_64 g(seed);
    std::normal_distribution<double> step(0, w.sigma);
    std::uniform_int_distribution<int> pick(0, 3999), hole(0, w.holes), flat(0, 20000);
    std::uniform_real_distribution<double> off(-w.off_steps, w.off_steps);
    std::vector<double> v(static_cast<std::size_t>(n));
    double x = 20000;
    int flat_left = 0;
    for (int i = 0; i < n; ++i) {
        if (flat_left > 0) --flat_left;
        else x += step(g);
        if (w.plateaus && flat(g) == 0) flat_left = 200;
        double y = std::round(x * 100) / 100;
        if (pick(g) == 0) y = std::round((y + (pick(g) % 2 ? 30 : -0.07)) * 100) / 100;   // spikes, large and small
        v[static_cast<std::size_t>(i)] = y + off(g) + (i % 2 ? w.ulp_twins : 0);
    }
    for (int i = 0; i < n; ++i)
        if (hole(g) == 0)
            for (int k = 0; k < w.hole_length && i + k < n; ++k) v[static_cast<std::size_t>(i + k)] = NAN;
    return v;
}

TEST(Despike, CountedStepsGiveWhatTheSortedWindowGives) {
    const std::vector<walk> walks = {
        {"quiet, single holes", 0.05, 500, 1, true, 0, 0},
        {"slow, long holes", 0.002, 500, 40, true, 0, 0},
        {"wide steps (stretches sorted)", 0.6, 500, 40, false, 0, 0},
        {"storm (wider than the bins)", 5.0, 2000, 1, false, 0, 0},
        {"off the steps (chunks refused)", 0.05, 500, 1, false, 0.003, 0},
        {"near the steps (within a 64th of one)", 0.05, 500, 1, true, 0.00012, 0},
        {"two values a key (windows sorted)", 0.05, 500, 1, true, 0, 1e-9},
    };
    int counted_spans = 0;
    for (const walk& w : walks)
        for (unsigned seed : {1u, 2u})
            for (int window : {3, 7, 61, 201, 241})
                for (double threshold : {3.0, 5.0}) {
                    const std::vector<double> v = make(w, seed, 60000);
                    const auto a = products::spikes_in(v, window, threshold, 0.01, true);
                    const auto b = products::spikes_in(v, window, threshold, 0.01, false);
                    const std::string what = w.name + ", seed " + std::to_string(seed) + ", window " +
                                             std::to_string(window) + ", threshold " + std::to_string(threshold);
                    ASSERT_EQ(a.size(), b.size()) << what;
                    for (std::size_t k = 0; k < a.size(); ++k) {
                        ASSERT_EQ(a[k].first, b[k].first) << what << ", span " << k;
                        ASSERT_EQ(a[k].last, b[k].last) << what << ", span " << k;
                        ASSERT_EQ(a[k].deviation, b[k].deviation) << what << ", span " << k;
                        ASSERT_EQ(a[k].scaled, b[k].scaled) << what << ", span " << k;
                    }
                    counted_spans += static_cast<int>(a.size());
                }
    EXPECT_GT(counted_spans, 4000);   // the walks have spikes to find
}

}   // namespace
