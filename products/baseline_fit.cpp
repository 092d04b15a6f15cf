/*
 * Fits a smooth baseline curve through scattered observations of one component and reads it off
 * for each day of the year. fit_component cuts the year at the breaks and fits each piece alone:
 * it gathers the piece's observations, sets up a curve, fills a matrix with one row of basis
 * values per observation, and lets least_squares find the coefficients. The curve then gives the
 * adopted values and the residuals. Days of a piece without observations stay NaN, while a piece
 * with too few or badly spread ones fails the whole fit with a reason.
 */
#include "products/baseline_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace products {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The curve of one piece: its basis over [lo, hi] and its coefficients.
struct curve {
    fit_method method;
    int degree;
    // For a polynomial the range that is scaled to -1 to 1, for a spline the range outside which
    // the curve stays constant.
    double lo, hi;
    std::vector<double> knots;   // splines: the clamped knot vector
    std::vector<double> coefficients;

    // The number of coefficients. A cubic over 0 to 100 with one inner knot at 50 has the nine
    // knots 0 0 0 0 50 100 100 100 100, so 9 - 3 - 1 = 5.
    std::size_t size() const {
        return method == fit_method::polynomial ? static_cast<std::size_t>(degree) + 1
                                                : knots.size() - static_cast<std::size_t>(degree) - 1;
    }
    // The basis functions at t.
    void basis(double t, std::vector<double>& out) const {
        out.assign(size(), 0.0);
        if (method == fit_method::polynomial) {
            // Powers of raw day numbers would differ by many orders of magnitude and make the
            // columns look dependent. Over days 1 to 365, day 274 becomes (274 - 183) / 182 = 0.5.
            // A range of zero length gives u = 0.
            const double half = (hi - lo) / 2, u = half > 0 ? (t - (lo + hi) / 2) / half : 0;
            double p = 1;
            for (double& b : out) b = p, p *= u;
            return;
        }
        // Cox-de Boor, degree 0 up; the last interval closed at hi.
        const int k = degree;
        const std::size_t m = knots.size() - 1;
        std::vector<double> n(m, 0.0);
        const double x = std::clamp(t, lo, hi);
        // The intervals are half open, so a day on an inner knot belongs to one interval alone;
        // without the case for hi the whole basis would be zero at the last observation.
        for (std::size_t i = 0; i < m; ++i)
            n[i] = (x >= knots[i] && x < knots[i + 1]) || (x == hi && knots[i] < hi && knots[i + 1] == hi) ? 1 : 0;
        // Works in place: the new n[i] needs the old n[i] and n[i + 1], so i has to run upwards.
        for (int d = 1; d <= k; ++d)
            for (std::size_t i = 0; i + static_cast<std::size_t>(d) < m; ++i) {
                // Repeated end knots make these widths zero; such a term counts as 0 instead of
                // dividing by zero.
                const double a = knots[i + static_cast<std::size_t>(d)] - knots[i];
                const double b = knots[i + static_cast<std::size_t>(d) + 1] - knots[i + 1];
                n[i] = (a > 0 ? (x - knots[i]) / a * n[i] : 0) +
                       (b > 0 ? (knots[i + static_cast<std::size_t>(d) + 1] - x) / b * n[i + 1] : 0);
            }
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = n[i];
    }
    double at(double t) const {
        std::vector<double> b;
        basis(t, b);
        double sum = 0;
        for (std::size_t i = 0; i < b.size(); ++i) sum += b[i] * coefficients[i];
        return sum;
    }
};

// Least squares by Householder QR: the x minimising |A x - y| for A of m
// rows and n columns (row-major); false when A's columns are dependent.
bool least_squares(std::vector<double> a, std::vector<double> y, std::size_t m, std::size_t n, std::vector<double>& x) {
    // The matrix and y are taken by value because the reduction overwrites them.
    if (m < n) return false;
    const auto at = [&](std::size_t r, std::size_t c) -> double& { return a[r * n + c]; };
    double scale = 0;
    for (double v : a) scale = std::max(scale, std::fabs(v));
    for (std::size_t k = 0; k < n; ++k) {
        // What is left of column k after the earlier reflections is the part the earlier columns
        // cannot express. Almost nothing left, measured against the largest entry, means the
        // column is dependent; a spline function with no observation under it gives such a column.
        double norm = 0;
        for (std::size_t r = k; r < m; ++r) norm += at(r, k) * at(r, k);
        norm = std::sqrt(norm);
        if (norm <= 1e-10 * std::max(scale, 1.0)) return false;
        // The sign opposite to the diagonal avoids cancellation in v[0]. For a column (3, 4): norm
        // 5, alpha -5, v = (8, 4), vv = 80, and the reflection turns the column into (-5, 0).
        const double alpha = at(k, k) > 0 ? -norm : norm;
        std::vector<double> v(m - k);
        for (std::size_t r = k; r < m; ++r) v[r - k] = at(r, k);
        v[0] -= alpha;
        double vv = 0;
        for (double e : v) vv += e * e;
        if (vv == 0) continue;
        for (std::size_t c = k; c < n; ++c) {
            double dot = 0;
            for (std::size_t r = k; r < m; ++r) dot += v[r - k] * at(r, c);
            const double f = 2 * dot / vv;
            for (std::size_t r = k; r < m; ++r) at(r, c) -= f * v[r - k];
        }
        // y gets the same reflection as the matrix, which leaves the length of A x - y, and so the
        // minimum, unchanged.
        double dot = 0;
        for (std::size_t r = k; r < m; ++r) dot += v[r - k] * y[r];
        const double f = 2 * dot / vv;
        for (std::size_t r = k; r < m; ++r) y[r] -= f * v[r - k];
    }
    x.assign(n, 0.0);
    // Solves the triangular system from the last unknown up. The diagonal holds the alphas, which
    // the norm test above has kept away from zero.
    for (std::size_t k = n; k-- > 0;) {
        double sum = y[k];
        for (std::size_t c = k + 1; c < n; ++c) sum -= at(k, c) * x[c];
        x[k] = sum / at(k, k);
    }
    return true;
}

std::string day_text(double d) { return std::to_string(static_cast<long>(std::lround(d))); }

}   // namespace

std::string method_text(const fit_request& r) {
    // A spacing within 1e-9 of a whole number prints without decimals: 90 and not 90.000000.
    const auto days = [](double k) {
        const long whole = std::lround(k);
        return std::fabs(k - static_cast<double>(whole)) < 1e-9 ? std::to_string(whole) : std::to_string(k);
    };
    switch (r.method) {
    case fit_method::polynomial: return "a polynomial of degree " + std::to_string(r.degree);
    case fit_method::spline: return "a cubic spline with knots every " + days(r.knot_days) + " days";
    case fit_method::linear: return "a piecewise-linear spline with knots every " + days(r.knot_days) + " days";
    }
    return "";
}

bool fit_component(const std::vector<observation>& observations, const fit_request& r, fitted& out, std::string& why) {
    // Starts from a clean result, with NaN for whatever no piece fills in. If a later piece fails,
    // the values of earlier ones remain in out, so the return value has to be checked before using
    // it.
    out = fitted();
    out.adopted.assign(static_cast<std::size_t>(std::max(r.days, 0)), nan);
    out.residuals.assign(observations.size(), nan);
    if (r.days < 1) return why = "a year of no days", false;
    if (r.method == fit_method::polynomial && (r.degree < 0 || r.degree > 10))
        return why = "the degree " + std::to_string(r.degree) + " is not from 0 to 10", false;
    // Written as a negated range so that a NaN spacing is refused too.
    if (r.method != fit_method::polynomial && !(r.knot_days >= 1 && r.knot_days <= 10000))
        return why = "knots every " + std::to_string(r.knot_days) + " days: the spacing is from 1 to 10000 days", false;
    // Each entry is the first day of a piece. Breaks may come unsorted and repeated: with 365
    // days, breaks 200, 100, 200 give the pieces 1 to 99, 100 to 199 and 200 to 365. Day 1 is
    // refused as a break because a piece begins there anyway.
    std::vector<int> starts{1};
    for (int b : r.breaks) {
        if (b < 2 || b > r.days) return why = "a break on day " + std::to_string(b) + ", which no piece can begin", false;
        starts.push_back(b);
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    double squares = 0;
    for (std::size_t p = 0; p < starts.size(); ++p) {
        const int s = starts[p], e = p + 1 < starts.size() ? starts[p + 1] - 1 : r.days;
        const bool first = p == 0, last = p + 1 == starts.size();
        std::vector<std::size_t> mine;
        for (std::size_t k = 0; k < observations.size(); ++k) {
            const double d = observations[k].day, v = observations[k].value;
            // Skipped observations keep a NaN residual and do not count as used.
            if (!std::isfinite(v) || !std::isfinite(d)) continue;
            // Observation days may be fractional, so a piece that ends on day 99 takes everything
            // before 100. Observations before day 1 or after the last day go to the first or last
            // piece and help to fix its ends.
            const bool inside = d >= s && d < e + 1;
            if (inside || (first && d < s) || (last && d >= e + 1)) mine.push_back(k);
        }
        curve c{r.method,
                r.method == fit_method::polynomial ? r.degree
                : r.method == fit_method::spline   ? 3
                                                   : 1,
                static_cast<double>(s),
                static_cast<double>(e),
                {},
                {}};
        // Widens the range to observations outside the piece's days, so that the scaled argument
        // of a polynomial stays within -1 to 1.
        for (std::size_t k : mine) {
            c.lo = std::min(c.lo, observations[k].day);
            c.hi = std::max(c.hi, observations[k].day);
        }
        if (r.method != fit_method::polynomial && !mine.empty()) {
            // A spline spans the observations; beyond them it keeps its end values.
            c.lo = c.hi = observations[mine.front()].day;
            for (std::size_t k : mine) {
                c.lo = std::min(c.lo, observations[k].day);
                c.hi = std::max(c.hi, observations[k].day);
            }
            // The end knots are repeated degree + 1 times. Over days 1 to 100 with a spacing of
            // 30, the inner knots are 31, 61 and 91; a cubic then has 11 knots and 7 coefficients.
            // The small margin keeps rounding from placing an inner knot practically on the end.
            c.knots.assign(static_cast<std::size_t>(c.degree) + 1, c.lo);
            for (double t = c.lo + r.knot_days; t < c.hi - 1e-9; t += r.knot_days) c.knots.push_back(t);
            c.knots.insert(c.knots.end(), static_cast<std::size_t>(c.degree) + 1, c.hi);
        }
        const std::size_t n = c.size();
        const std::string piece = "days " + std::to_string(s) + " to " + std::to_string(e);
        if (mine.empty()) continue;   // nothing observed: nothing adopted
        if (mine.size() < n)
            return why = piece + ": " + std::to_string(mine.size()) + " observations, and " + method_text(r) + " has " +
                         std::to_string(n) + " coefficients to fix",
                   false;
        std::vector<double> a(mine.size() * n), y(mine.size()), b;
        for (std::size_t row = 0; row < mine.size(); ++row) {
            c.basis(observations[mine[row]].day, b);
            std::copy(b.begin(), b.end(), a.begin() + static_cast<std::ptrdiff_t>(row * n));
            y[row] = observations[mine[row]].value;
        }
        // Enough observations in number can still be badly spread, for instance all in one part of
        // a spline's range.
        if (!least_squares(a, y, mine.size(), n, c.coefficients))
            return why = piece + ": the observations (on days " + day_text(observations[mine.front()].day) + " to " +
                         day_text(observations[mine.back()].day) + ") do not fix " + method_text(r) +
                         " (too few in some knot interval)",
                   false;
        // Each piece writes its own days alone, day d at index d - 1, even if it used observations
        // from outside the year.
        for (int d = s; d <= e; ++d) out.adopted[static_cast<std::size_t>(d - 1)] = c.at(d);
        for (std::size_t k : mine) {
            out.residuals[k] = observations[k].value - c.at(observations[k].day);
            squares += out.residuals[k] * out.residuals[k];
            ++out.used;
        }
    }
    // Taken over the observations of all pieces together: residuals 3 and 4 give sqrt(25 / 2),
    // about 3.54. With no usable observation the fit still succeeds, with NaN here and on each
    // day.
    out.rms = out.used > 0 ? std::sqrt(squares / out.used) : nan;
    return true;
}

}   // namespace products
