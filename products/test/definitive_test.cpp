// From variation to definitive data: the frames' formulas against a direct
// computation and round trips, missing components, dB/dt, the matrix on a
// known case, a day's baseline, and baselines fitted through noisy
// observations of a known curve.
#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "products/adjust.h"
#include "products/baseline_fit.h"
#include "products/elements.h"

namespace {

constexpr double missing = std::numeric_limits<double>::quiet_NaN();
using products::frame;

std::vector<double> read_all(products::source& s, std::size_t c, int n) {
    std::vector<double> v(static_cast<std::size_t>(n));
    std::string why;
    EXPECT_TRUE(s.read(c, 0, n, v.data(), why)) << why;
    return v;
}

}   // namespace

TEST(Elements, FramesAgainstTheFormulasAndBack) {
    const double d0 = 552.7;   // minutes of arc
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> h(15000, 30000), e(-2000, 2000);
    for (int k = 0; k < 1000; ++k) {
        const double hv = h(rng), ev = e(rng);
        double hh, d;
        products::to_frame(frame::hez, frame::hdz, d0, hv, ev, hh, d);
        EXPECT_NEAR(hh, std::sqrt(hv * hv + ev * ev), 1e-9);
        EXPECT_NEAR(d, d0 + std::atan2(ev, hv) * 180 / std::numbers::pi * 60, 1e-9);
        double x, y;
        products::to_frame(frame::hdz, frame::xyz, d0, hh, d, x, y);
        EXPECT_NEAR(x, hh * std::cos(d / 60 * std::numbers::pi / 180), 1e-9);
        EXPECT_NEAR(y, hh * std::sin(d / 60 * std::numbers::pi / 180), 1e-9);
        // Every way back, and the two-step ways in one.
        double a, b;
        products::to_frame(frame::xyz, frame::hez, d0, x, y, a, b);
        EXPECT_NEAR(a, hv, 1e-8);
        EXPECT_NEAR(b, ev, 1e-8);
        products::to_frame(frame::hez, frame::xyz, d0, hv, ev, a, b);
        EXPECT_NEAR(a, x, 1e-8);
        EXPECT_NEAR(b, y, 1e-8);
    }
    frame f;
    EXPECT_TRUE(products::frame_named("xyzf", f));
    EXPECT_EQ(f, frame::xyz);
    EXPECT_FALSE(products::frame_named("HDF", f));
}

TEST(Elements, MissingComponentsAndThePlan) {
    // H E Z F with a sample missing in E and one in F.
    products::memory_source in(0, 1000000,
                               {{20000, 20001, 20002}, {-80, missing, -82}, {46000, 46001, 46002}, {51000, 51001, missing}});
    iwqf head;
    for (const char* name : {"H", "E", "Z", "F"}) {
        head.chans.push_back(std::make_unique<chan>());
        head.chans.back()->name = name;
    }
    products::transform_request r;
    r.to = frame::xyz;
    r.delta_f = true;
    products::transform_plan plan;
    std::string why;
    EXPECT_FALSE(products::plan_transform(head, {}, r, "give D0", plan, why));
    EXPECT_NE(why.find("HEZ data need the declination baseline D0 to give XYZ: give D0"), std::string::npos) << why;
    r.has_d0 = true;
    r.d0 = 600;
    ASSERT_TRUE(products::plan_transform(head, {}, r, "", plan, why)) << why;
    EXPECT_EQ(plan.names, (std::vector<std::string>{"X", "Y", "Z", "F", "G"}));
    products::transformed t(in, plan);
    const auto x = read_all(t, 0, 3), y = read_all(t, 1, 3), z = read_all(t, 2, 3), g = read_all(t, 4, 3);
    EXPECT_TRUE(std::isnan(x[1]) && std::isnan(y[1]));   // E missing: X and Y
    EXPECT_EQ(z[1], 46001);                              // Z does not depend on E
    EXPECT_TRUE(std::isnan(g[1]) && std::isnan(g[2]));   // G needs the vector and F
    EXPECT_NEAR(g[0], std::sqrt(20000.0 * 20000 + 80 * 80 + 46000.0 * 46000) - 51000, 1e-9);
    // Refusals: two channels of one element; no vector; delta F without F.
    head.chans.back()->name = "h";   // a second H
    EXPECT_FALSE(products::plan_transform(head, {}, r, "", plan, why));
    EXPECT_NE(why.find("two channels give the element H (H and h)"), std::string::npos) << why;
    EXPECT_FALSE(products::plan_transform(head, {0, 2}, r, "", plan, why));
    EXPECT_NE(why.find("give no vector"), std::string::npos) << why;
    EXPECT_FALSE(products::plan_transform(head, {0, 1, 2}, r, "", plan, why));
    EXPECT_NE(why.find("--delta-f needs a scalar F"), std::string::npos) << why;
}

TEST(Elements, DbdtIsTheDifferenceFromThePreviousSample) {
    products::memory_source in(0, 60000000, {{1, 3, 2, missing, 7, 7.5}});
    products::differenced d(in);
    const auto v = read_all(d, 0, 6);
    EXPECT_TRUE(std::isnan(v[0]));   // no previous sample
    EXPECT_EQ(v[1], 2);
    EXPECT_EQ(v[2], -1);
    EXPECT_TRUE(std::isnan(v[3]) && std::isnan(v[4]));
    EXPECT_EQ(v[5], 0.5);
    EXPECT_EQ(products::per_sampling("nT", 60000000), "nT/min");
    EXPECT_EQ(products::per_sampling("nT", 1000000), "nT/s");
    EXPECT_EQ(products::per_sampling("", 300000000), "nT/5min");
}

TEST(Adjust, AMatrixOnAKnownCaseAndADaysBaseline) {
    // A rotation by 90 degrees, an offset and a pier correction.
    products::affine a;
    const double m[4][4] = {{0, -1, 0, 10}, {1, 0, 0, -5}, {0, 0, 2, 0}, {0, 0, 0, 1}};
    std::copy(&m[0][0], &m[0][0] + 16, &a.m[0][0]);
    a.pier_correction = -3.5;
    products::memory_source in(0, 1000000, {{100, missing}, {20, 1}, {30, 2}, {50000, 50001}});
    products::matrix_adjusted adj(in, a, 0, 1, 2, 3);
    EXPECT_EQ(read_all(adj, 0, 2)[0], -20 + 10);
    EXPECT_EQ(read_all(adj, 1, 2)[0], 100 - 5);
    EXPECT_EQ(read_all(adj, 2, 2)[0], 60);
    EXPECT_EQ(read_all(adj, 3, 2)[0], 49996.5);
    EXPECT_TRUE(std::isnan(read_all(adj, 0, 2)[1]));   // H missing: the whole vector
    // A baseline per UTC day: samples each side of a midnight get their own day's.
    const std::int64_t day = 738000, t0 = day * 86400000000 + 86399000000;   // a second before midnight
    products::daily_baseline b;
    b.days[day] = {1, 2, 3, 4};
    b.days[day + 1] = {10, 20, 30, 40};
    products::memory_source v(t0, 1000000, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
    products::baselined with(v, b, true);
    EXPECT_EQ(read_all(with, 0, 3), (std::vector<double>{1, 10, 10}));
    EXPECT_EQ(read_all(with, 3, 3), (std::vector<double>{4, 40, 40}));
    EXPECT_EQ(products::day_without_baseline(b, t0, 1000000, 0, 2), -1);
    EXPECT_EQ(products::day_without_baseline(b, t0, 86400000000, 0, 2), day + 2);
}

TEST(Adjust, HEZStraightToXYZIsTheChainThroughHDZ) {
    // Samples each side of two midnights, at r = 0, and with H, E, Z, F or
    // the day's D baseline missing: the one-step source gives what the chain
    // HEZ -> HDZ, + baseline, HDZ -> XYZ does.
    const std::int64_t day = 738000, t0 = day * 86400000000 + 86398000000;
    products::daily_baseline b;
    b.days[day] = {10, 3.5, -30, 2};
    b.days[day + 1] = {-4, missing, 12, 1};
    b.days[day + 2] = {0.5, -20, 0, 0};
    std::vector<std::vector<double>> v(4);
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> h(15000, 30000), e(-2000, 2000);
    for (int k = 0; k < 40; ++k) {
        v[0].push_back(h(rng)), v[1].push_back(e(rng)), v[2].push_back(46000 + k), v[3].push_back(51000 + k);
    }
    v[0][0] = v[1][0] = 0;   // r = 0
    v[0][1] = missing, v[1][5] = missing, v[2][6] = missing, v[3][7] = missing;
    const int n = 40;
    const std::int64_t step = 43200000000 / 10;   // ten samples a half day
    for (const int f : {3, -1}) {
        products::memory_source in(t0, step, v);
        products::transform_plan first = products::plan_between(frame::hez, frame::hdz, 552.7, f >= 0);
        products::transformed to_hdz(in, first);
        products::baselined with(to_hdz, b, f >= 0);
        products::transformed chain(with, products::plan_between(frame::hdz, frame::xyz, 552.7, f >= 0));
        products::baselined_to_xyz direct(in, first, b);
        ASSERT_EQ(direct.extent, chain.extent);
        for (std::size_t c = 0; c < (f >= 0 ? 4u : 3u); ++c) {
            const auto want = read_all(chain, c, n), got = read_all(direct, c, n);
            for (int k = 0; k < n; ++k) {
                const auto i = static_cast<std::size_t>(k);
                ASSERT_EQ(std::isnan(want[i]), std::isnan(got[i])) << "channel " << c << " sample " << k;
                if (!std::isnan(want[i])) { EXPECT_NEAR(got[i], want[i], 1e-9) << "channel " << c << " sample " << k; }
            }
        }
    }
}

TEST(BaselineFit, AKnownPolynomialThroughNoiseIsRecovered) {
    const auto truth = [](double d) { return 10 + 0.01 * d - 2e-5 * d * d; };
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0, 0.05);
    std::vector<products::observation> obs;
    for (int d = 3; d <= 363; d += 6) obs.push_back({static_cast<double>(d), truth(d) + noise(rng)});
    products::fit_request r;
    r.days = 365;
    products::fitted out;
    std::string why;
    ASSERT_TRUE(products::fit_component(obs, r, out, why)) << why;
    for (int d = 1; d <= 365; ++d) EXPECT_NEAR(out.adopted[static_cast<std::size_t>(d - 1)], truth(d), 0.05) << d;
    EXPECT_NEAR(out.rms, 0.05, 0.015);
    EXPECT_EQ(out.used, static_cast<int>(obs.size()));
    // The splines follow it too.
    for (products::fit_method m : {products::fit_method::spline, products::fit_method::linear}) {
        r.method = m;
        r.knot_days = 60;
        ASSERT_TRUE(products::fit_component(obs, r, out, why)) << why;
        for (int d = 10; d <= 355; ++d) EXPECT_NEAR(out.adopted[static_cast<std::size_t>(d - 1)], truth(d), 0.08) << d;
    }
}

TEST(BaselineFit, BreaksStartNewPiecesAndTheYearsAroundHoldTheEnds) {
    // A jump of 5 nT on day 100.
    std::vector<products::observation> obs;
    for (int d = -20; d <= 385; d += 5) obs.push_back({static_cast<double>(d), d < 100 ? 1.0 + 0.001 * d : 6.0});
    products::fit_request r;
    r.days = 365;
    r.degree = 1;
    r.breaks = {100};
    products::fitted out;
    std::string why;
    ASSERT_TRUE(products::fit_component(obs, r, out, why)) << why;
    EXPECT_NEAR(out.adopted[98], 1.099, 1e-9);   // day 99, the first piece
    EXPECT_NEAR(out.adopted[99], 6.0, 1e-9);     // day 100, the second
    EXPECT_NEAR(out.adopted[0], 1.001, 1e-9);    // the previous December fixed the start
    EXPECT_NEAR(out.rms, 0, 1e-9);
    // Without the break, the jump is smoothed over.
    r.breaks.clear();
    ASSERT_TRUE(products::fit_component(obs, r, out, why));
    EXPECT_GT(std::fabs(out.adopted[99] - 6.0), 0.5);
    // Refusals: too few observations for a piece, a break outside the year.
    r.breaks = {200};
    r.degree = 2;
    const std::vector<products::observation> few = {{10, 1}, {20, 1}, {250, 2}, {260, 2}, {270, 2}};
    EXPECT_FALSE(products::fit_component(few, r, out, why));
    EXPECT_NE(why.find("days 1 to 199: 2 observations, and a polynomial of degree 2 has 3 coefficients"), std::string::npos)
        << why;
    r.breaks = {366};
    EXPECT_FALSE(products::fit_component(obs, r, out, why));
    EXPECT_NE(why.find("a break on day 366"), std::string::npos) << why;
    // A spline whose knots leave an interval without observations.
    std::vector<products::observation> sparse;
    for (int d = 1; d <= 30; ++d) sparse.push_back({static_cast<double>(d), 1}), sparse.push_back({d + 300.0, 2});
    r.breaks.clear();
    r.method = products::fit_method::spline;
    r.knot_days = 30;
    EXPECT_FALSE(products::fit_component(sparse, r, out, why));
    EXPECT_NE(why.find("do not fix a cubic spline with knots every 30 days"), std::string::npos) << why;
}
