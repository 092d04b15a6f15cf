// Adjusted and definitive data from variation data.
//
// Adjusted: a 4 x 4 affine matrix M turns a variometer's [H, E, Z, 1] into
// [X, Y, Z, 1] (out_i = sum_j M_ij in_j), and F gets the pier correction
// added.
//
// Definitive: each sample plus the baseline adopted for its UTC day, per
// component, in the baseline's frame (HDZ: H + A, D + B in minutes of arc,
// Z + Z, F + S; XYZ likewise); the vector is first turned into that frame
// (HEZ through HDZ with the declination baseline), and afterwards into the
// frame asked for.
//
// Nothing here prints or throws.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "products/elements.h"
#include "products/filter.h"

namespace products {

// ---- adjusted: a matrix ----

struct affine {
    double m[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    double pier_correction = 0;   // nT, added to F
};

// X, Y, Z and F (when f >= 0) from the channels h, e, z and f of in.
class matrix_adjusted : public source {
public:
    matrix_adjusted(source& in, const affine& a, std::size_t h, std::size_t e, std::size_t z, int f);
    bool read(std::size_t c, std::int64_t index, int n, double* out, std::string& why) override;

private:
    bool fill(std::int64_t index, int n, std::string& why);
    source& in_;
    affine a_;
    std::size_t channels_[4];
    int inputs_;
    std::int64_t at_ = 0;
    int n_ = -1;
    std::vector<std::vector<double>> in_values_, out_values_;
};

// ---- definitive: an adopted baseline ----

// The baseline adopted for each UTC day (DT day numbers: days from year 0)
// in a frame: its four components' values (the scalar's fourth), NaN where
// none was adopted.
struct daily_baseline {
    frame components = frame::hdz;
    std::map<std::int64_t, std::array<double, 4>> days;
};

// The channels of in (the frame's three components, then F when has_f) plus
// the baseline of each sample's UTC day.
class baselined : public source {
public:
    baselined(source& in, const daily_baseline& b, bool has_f);
    bool read(std::size_t c, std::int64_t index, int n, double* out, std::string& why) override;

private:
    source& in_;
    const daily_baseline& b_;
};

// HEZ variation data plus an HDZ baseline, given straight in XYZ: the same
// as HEZ -> HDZ, the baseline, HDZ -> XYZ (to rounding), without an angle
// per sample. With r = sqrt(H^2 + E^2) and, per day, phi = D0 + B:
//
//   X = (r + A) (H cos phi - E sin phi) / r,  Y = (r + A) (H sin phi + E cos phi) / r
//
// (r = 0 gives D = D0, as atan2(0, 0) does), Z + Z, F + S. plan is the
// HEZ -> HDZ plan over in's channels.
class baselined_to_xyz : public source {
public:
    baselined_to_xyz(source& in, const transform_plan& plan, const daily_baseline& b);
    bool read(std::size_t c, std::int64_t index, int n, double* out, std::string& why) override;

private:
    bool fill(std::int64_t index, int n, std::string& why);
    source& in_;
    transform_plan plan_;
    const daily_baseline& b_;
    std::int64_t at_ = 0;
    int n_ = -1;
    std::vector<std::vector<double>> in_values_, out_values_;
};

// The first UTC day, from the index first to last of a grid (time of index
// 0 t0, sampling), that the baseline has no day for; -1 for none.
std::int64_t day_without_baseline(const daily_baseline& b, std::int64_t t0, std::int64_t sampling, std::int64_t first,
                                  std::int64_t last);

// A transform plan over channels that are a frame's three components (0, 1,
// 2) and F (3) when has_f, into the frame to.
transform_plan plan_between(frame from, frame to, double d0, bool has_f);

// What an adjustment is asked for: the matrix (adjusted data) or the
// baseline (definitive data), the output's frame, and the declination
// baseline for HEZ data.
struct adjust_request {
    bool by_matrix = false;
    affine matrix;
    daily_baseline baseline;
    frame to = frame::xyz;
    bool has_d0 = false;
    double d0 = 0;
};
// How the channels are read and what comes out: the input into the frame
// the matrix or the baseline takes, then into the frame asked for.
struct adjust_plan {
    transform_plan first, last;
    bool by_matrix = false;
};
// The plan for the channels of head at positions (all when empty); false
// with why (no vector, a matrix over another frame than HEZ, no D0 where one
// is needed: needs_d0 says how to give it).
bool plan_adjust(const iwqf& head, const std::vector<std::size_t>& positions, const adjust_request& request,
                 const std::string& needs_d0, adjust_plan& plan, std::string& why);
// The adjusted source over in: its parts go into parts (the output last).
// The request must outlive them.
void build_adjusted(source& in, const adjust_plan& plan, const adjust_request& request,
                    std::vector<std::unique_ptr<source>>& parts);

}   // namespace products
