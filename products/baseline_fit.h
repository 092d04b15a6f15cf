// Adopting a baseline: a smooth curve through the baseline values observed
// on the days of absolute measurements, fitted by least squares per
// component, a new piece from each break on.
//
//   polynomial  degree N (default 2) over the piece
//   spline      a cubic regression spline, knots every K days (default 30)
//   linear      a piecewise-linear regression spline, knots every K days
//
// A spline spans the observations of its piece and keeps its end values
// beyond them; a polynomial goes on as it is.
//
// Days are days of the year (1 to 365 or 366); observations of the previous
// December (days 0 and below) belong to the first piece and those of the
// next January (after the year's last day) to the last, so that the curve
// is held at the year's ends. Each piece is fitted on its own: the days
// from its first to the day before the next break. A piece needs at least
// as many observations as its curve has coefficients.
//
// Nothing here prints or throws.
#pragma once

#include <string>
#include <vector>

namespace products {

enum class fit_method { polynomial, spline, linear };

struct fit_request {
    fit_method method = fit_method::polynomial;
    int degree = 2;            // polynomial
    double knot_days = 30;     // spline, linear
    int days = 365;            // of the year
    std::vector<int> breaks;   // days of the year on which a new piece begins (2 .. days)
};

// One observation of a component: its day and value.
struct observation {
    double day;
    double value;
};

struct fitted {
    std::vector<double> adopted;     // per day of the year (index 0: day 1); NaN where no piece has data
    std::vector<double> residuals;   // per observation: observed - adopted at its day (NaN outside the year's pieces)
    double rms = 0;                  // of the residuals
    int used = 0;                    // observations fitted
};

// Fits one component's observations; false with why (a piece with too few
// observations, a break outside the year).
bool fit_component(const std::vector<observation>& observations, const fit_request& request, fitted& out, std::string& why);

// The method's name and its parameter as a comment says it: "a polynomial of
// degree 2", "a cubic spline with knots every 30 days".
std::string method_text(const fit_request& request);

}   // namespace products
