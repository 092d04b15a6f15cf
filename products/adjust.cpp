/*
 * Builds chains of sources that turn variation samples into corrected ones, block by block on
 * demand. A reader asks the last source of the chain, which reads the one before it, down to the
 * input; missing samples travel as NaN and come out as NaN. plan_adjust has to succeed before
 * build_adjusted, which takes the plan's channel positions and frames without checking them.
 * Sources that mix channels compute their outputs together and keep the last block, so reading one
 * channel after another over the same block costs one pass.
 */
#include "products/adjust.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace products {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t us_per_day = 86400000000;

// The span that covers the extents of all the channels listed. An extent with first after second
// is empty, and one empty channel makes the result empty too ({1, 0}), since no sample could then
// have every component.
std::pair<std::int64_t, std::int64_t> joined(const std::vector<std::pair<std::int64_t, std::int64_t>>& extent,
                                             std::initializer_list<std::size_t> channels) {
    std::pair<std::int64_t, std::int64_t> s{std::numeric_limits<std::int64_t>::max(),
                                            std::numeric_limits<std::int64_t>::min()};
    for (std::size_t c : channels) {
        if (extent[c].first > extent[c].second) return {1, 0};
        s.first = std::min(s.first, extent[c].first);
        s.second = std::max(s.second, extent[c].second);
    }
    return s;
}

// Calls visit(k0, k1, add) for each UTC day's run [k0, k1) of the n
// samples from index on (time of index i: first + i * sampling), add the
// day's baseline (NaN for a day without one).
template <typename visit_fn>
void for_each_day(const daily_baseline& b, std::int64_t first, std::int64_t sampling, std::int64_t index, int n,
                  visit_fn visit) {
    // Stands for a day the map has no entry for: adding it turns the day's samples into NaN
    // instead of passing them on uncorrected.
    constexpr std::array<double, 4> none{nan, nan, nan, nan};
    for (int k = 0; k < n;) {
        const std::int64_t t = first + (index + k) * sampling;
        // Rounds down, also before day 0: t = -1 gives -1, where plain division would give 0 and
        // put the sample in the wrong day.
        const std::int64_t day = t >= 0 ? t / us_per_day : -((-t + us_per_day - 1) / us_per_day);
        // The first sample of the next day: its time at or after (day + 1) days.
        const std::int64_t next_t = (day + 1) * us_per_day - first;
        // Rounds up, so that a sample exactly at midnight opens the new day. With first = 30 s and
        // a sampling of 60 s, day 0 leaves 86370 s, and 86370 / 60 rounds up to index 1440, at
        // 86430 s. For a negative next_t the truncating division already rounds up. The sampling
        // must be positive.
        const std::int64_t next = next_t >= 0 ? (next_t + sampling - 1) / sampling : -(-next_t / sampling);
        // next counts from the grid's start and k from the block's, hence next - index. The lower
        // bound k + 1 makes the loop advance on each turn, the upper bound n keeps the run inside
        // the block.
        const int k1 = static_cast<int>(std::min<std::int64_t>(n, std::max<std::int64_t>(next - index, k + 1)));
        const auto it = b.days.find(day);
        visit(k, k1, it == b.days.end() ? none : it->second);
        k = k1;
    }
}

}   // namespace

// ---- the matrix ----

matrix_adjusted::matrix_adjusted(source& in, const affine& a, std::size_t h, std::size_t e, std::size_t z, int f)
    : in_(in), a_(a), channels_{h, e, z, static_cast<std::size_t>(std::max(f, 0))}, inputs_(f >= 0 ? 4 : 3) {
    // The output keeps the input's time grid; X, Y and Z share one extent because each of them
    // mixes H, E and Z. Without F (f < 0) the fourth channel slot holds 0 and is not read, as
    // inputs_ is 3.
    first = in.first;
    sampling = in.sampling;
    const auto vector = joined(in.extent, {h, e, z});
    extent = {vector, vector, vector};
    if (f >= 0) extent.push_back(in.extent[static_cast<std::size_t>(f)]);
}

bool matrix_adjusted::fill(std::int64_t index, int n, std::string& why) {
    // n_ is -1 before the first block and after a failed read, so no real request matches a block
    // that was never completed.
    if (index == at_ && n == n_) return true;
    in_values_.resize(static_cast<std::size_t>(inputs_));
    for (int k = 0; k < inputs_; ++k) {
        in_values_[static_cast<std::size_t>(k)].resize(static_cast<std::size_t>(n));
        if (!in_.read(channels_[k], index, n, in_values_[static_cast<std::size_t>(k)].data(), why)) return n_ = -1, false;
    }
    out_values_.assign(static_cast<std::size_t>(inputs_), std::vector<double>(static_cast<std::size_t>(n)));
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        // The constant 1 makes the matrix's fourth column an offset: a row {1, 0, 0, 20} gives H +
        // 20. The fourth row of the matrix is not used.
        const double v[4] = {in_values_[0][i], in_values_[1][i], in_values_[2][i], 1.0};
        // One missing component voids all three outputs of that sample; F below does not depend on
        // them.
        const bool present = !std::isnan(v[0]) && !std::isnan(v[1]) && !std::isnan(v[2]);
        for (int r = 0; r < 3; ++r) {
            double sum = 0;
            for (int c = 0; c < 4; ++c) sum += a_.m[r][c] * v[c];
            out_values_[static_cast<std::size_t>(r)][i] = present ? sum : nan;
        }
        if (inputs_ == 4) out_values_[3][i] = in_values_[3][i] + a_.pier_correction;
    }
    at_ = index;
    n_ = n;
    return true;
}

// c counts the outputs: 0 to 2 for X, Y, Z, and 3 for F, which exists when f was given. out needs
// room for n values.
bool matrix_adjusted::read(std::size_t c, std::int64_t index, int n, double* out, std::string& why) {
    if (!fill(index, n, why)) return false;
    std::copy(out_values_[c].begin(), out_values_[c].end(), out);
    return true;
}

// ---- the baseline ----

baselined::baselined(source& in, const daily_baseline& b, bool has_f) : in_(in), b_(b) {
    // The input must already have its channels in the baseline's order, since channel c gets the
    // day's value c. The extents are taken over unchanged, although days without a baseline read
    // as NaN.
    first = in.first;
    sampling = in.sampling;
    extent.assign(in.extent.begin(), in.extent.begin() + (has_f ? 4 : 3));
}

bool baselined::read(std::size_t c, std::int64_t index, int n, double* out, std::string& why) {
    // No block is kept here: each output depends on one input channel, so the values are read
    // straight into out and corrected in place.
    if (!in_.read(c, index, n, out, why)) return false;
    for_each_day(b_, first, sampling, index, n, [&](int k0, int k1, const std::array<double, 4>& add) {
        for (int k = k0; k < k1; ++k) out[k] += add[c];
    });
    return true;
}

baselined_to_xyz::baselined_to_xyz(source& in, const transform_plan& plan, const daily_baseline& b)
    : in_(in), plan_(plan), b_(b) {
    first = in.first;
    sampling = in.sampling;
    const auto vector = joined(in.extent, {plan.a, plan.b});
    extent = {vector, vector, in.extent[plan.z]};
    if (plan.f >= 0) extent.push_back(in.extent[static_cast<std::size_t>(plan.f)]);
}

bool baselined_to_xyz::fill(std::int64_t index, int n, std::string& why) {
    // X and Y both need H and E, so the whole block is worked out once and serves the reads of the
    // other channels.
    if (index == at_ && n == n_) return true;
    const std::size_t inputs = plan_.f >= 0 ? 4 : 3;
    const std::size_t channels[4] = {plan_.a, plan_.b, plan_.z, static_cast<std::size_t>(std::max(plan_.f, 0))};
    in_values_.resize(inputs);
    out_values_.resize(inputs);
    for (std::size_t k = 0; k < inputs; ++k) {
        in_values_[k].resize(static_cast<std::size_t>(n));
        out_values_[k].resize(static_cast<std::size_t>(n));
        if (!in_.read(channels[k], index, n, in_values_[k].data(), why)) return n_ = -1, false;
    }
    const double *h = in_values_[0].data(), *e = in_values_[1].data();
    double *x = out_values_[0].data(), *y = out_values_[1].data();
    for_each_day(b_, first, sampling, index, n, [&](int k0, int k1, const std::array<double, 4>& add) {
        // D0 and the day's declination baseline are in minutes of arc. The angle is the same for
        // the whole day, so one cosine and one sine serve the run.
        const double phi = (plan_.d0 + add[1]) / arcmin_per_radian;
        const double c = std::cos(phi), s = std::sin(phi);
        for (int k = k0; k < k1; ++k) {
            // Turns the vector by phi after lengthening it by the day's H baseline. With h = 3, e
            // = 4, a baseline of 5 and phi = 0: r = 5, u = 0.6, v = 0.8, scaled = 10, giving x = 6
            // and y = 8.
            const double r = std::sqrt(h[k] * h[k] + e[k] * e[k]);
            // cos and sin of the sample's angle from D0; none for r = 0.
            const double u = r > 0 ? h[k] / r : 1, v = r > 0 ? e[k] / r : 0;
            const double scaled = std::isnan(r) ? nan : r + add[0];
            x[k] = scaled * (u * c - v * s);
            y[k] = scaled * (u * s + v * c);
        }
        // Z, and F when there is one, are not touched by the rotation and just get their own
        // baseline values.
        for (std::size_t j = 2; j < inputs; ++j)
            for (int k = k0; k < k1; ++k)
                out_values_[j][static_cast<std::size_t>(k)] = in_values_[j][static_cast<std::size_t>(k)] + add[j];
    });
    at_ = index;
    n_ = n;
    return true;
}

bool baselined_to_xyz::read(std::size_t c, std::int64_t index, int n, double* out, std::string& why) {
    if (!fill(index, n, why)) return false;
    std::copy(out_values_[c].begin(), out_values_[c].end(), out);
    return true;
}

std::int64_t day_without_baseline(const daily_baseline& b, std::int64_t t0, std::int64_t sampling, std::int64_t first,
                                  std::int64_t last) {
    // An empty range has no day to miss. A day counts as covered when the map has an entry for it,
    // even one whose values are NaN.
    if (last < first || sampling <= 0) return -1;
    const std::int64_t d0 = (t0 + first * sampling) / us_per_day, d1 = (t0 + last * sampling) / us_per_day;
    for (std::int64_t d = d0; d <= d1; ++d)
        if (b.days.count(d) == 0) return d;
    return -1;
}

transform_plan plan_between(frame from, frame to, double d0, bool has_f) {
    transform_plan p;
    p.from = from;
    p.to = to;
    p.d0 = d0;
    // The source this plan reads puts out its components in frame order, so the positions are
    // fixed and not looked up in a file's head.
    p.a = 0, p.b = 1, p.z = 2;
    p.f = has_f ? 3 : -1;
    const char* out = letters(to);
    for (int k = 0; k < 3; ++k) {
        p.names.emplace_back(1, out[k]);
        p.units.push_back(out[k] == 'D' ? "arcmin" : "nT");
    }
    if (has_f) p.names.push_back("F"), p.units.push_back("nT");
    return p;
}

bool plan_adjust(const iwqf& head, const std::vector<std::size_t>& positions, const adjust_request& request,
                 const std::string& needs_d0, adjust_plan& plan, std::string& why) {
    plan.by_matrix = request.by_matrix;
    transform_request into;
    // The first step leads to the frame the correction is defined in, which need not be the frame
    // asked for.
    into.to = request.by_matrix ? frame::hez : request.baseline.components;
    into.has_d0 = request.has_d0 || request.by_matrix;   // the matrix takes the channels as they are
    into.d0 = request.d0;
    if (!plan_transform(head, positions, into, needs_d0, plan.first, why)) return false;
    if (request.by_matrix && plan.first.from != frame::hez)
        return why = std::string("the matrix turns a variometer's H E Z, and the channels give ") + letters(plan.first.from),
               false;
    // The frame the data is in after the correction. D0 matters from here when exactly one side is
    // HEZ; between HDZ and XYZ, or with no change of frame, it is not needed.
    const frame made = request.by_matrix ? frame::xyz : request.baseline.components;
    if (made != request.to && (made == frame::hez || request.to == frame::hez) && !request.has_d0)
        return why = "HEZ output needs the declination baseline D0: " + needs_d0, false;
    plan.last = plan_between(made, request.to, request.d0, plan.first.f >= 0);
    return true;
}

void build_adjusted(source& in, const adjust_plan& plan, const adjust_request& request,
                    std::vector<std::unique_ptr<source>>& parts) {
    if (plan.by_matrix) {
        // The matrix reads the input's channels directly at the plan's positions, with no
        // transforming source before it.
        parts.push_back(
            std::make_unique<matrix_adjusted>(in, request.matrix, plan.first.a, plan.first.b, plan.first.z, plan.first.f));
    } else {
        // The common case of HEZ data, an HDZ baseline and XYZ output goes through one source
        // instead of three. It does not handle an F that has to be computed or is given as a
        // difference, so those plans take the long way.
        if (plan.first.from == frame::hez && plan.first.to == frame::hdz && plan.last.to == frame::xyz &&
            !plan.first.compute_f && !plan.first.delta_f) {
            parts.push_back(std::make_unique<baselined_to_xyz>(in, plan.first, request.baseline));
            return;
        }
        parts.push_back(std::make_unique<transformed>(in, plan.first));
        // Each part refers to the one before it. The parts are held by pointer, so growing the
        // vector does not move them and the references stay good.
        parts.push_back(std::make_unique<baselined>(*parts.back(), request.baseline, plan.first.f >= 0));
    }
    if (plan.last.from != plan.last.to) parts.push_back(std::make_unique<transformed>(*parts.back(), plan.last));
}

}   // namespace products
