// The field's elements and the transforms between them. A vector is given
// in one of three frames:
//
//   frame  components            as recorded by
//   HEZ    H, E (nT), Z          a variometer oriented to the declination
//                                baseline D0: E is the field east of it
//   HDZ    H (nT), D, Z          D the declination, minutes of arc, east
//   XYZ    X north, Y east, Z    geographic components, nT
//
// and Z (down) is the same in all. With D0 and D in minutes of arc:
//
//   HEZ -> HDZ   D = D0 + atan2(E, H),  H = sqrt(H^2 + E^2)
//   HDZ -> HEZ   H = H cos(D - D0),     E = H sin(D - D0)
//   HDZ -> XYZ   X = H cos D,           Y = H sin D
//   XYZ -> HDZ   H = sqrt(X^2 + Y^2),   D = atan2(Y, X)
//
// and through HDZ between HEZ and XYZ. F (the scalar magnetometer's) passes
// through; F can be computed from the vector, sqrt(H^2 + Z^2); G (delta F)
// is F of the vector minus the scalar F. A component missing makes every
// output that depends on it missing.
//
// Nothing here prints or throws.
#pragma once

#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "dataset/wqf.h"
#include "products/filter.h"

namespace products {

enum class frame { hez, hdz, xyz };
inline constexpr double arcmin_per_radian = 10800.0 / std::numbers::pi;

// The frame named "HEZ", "HDZ" or "XYZ" (an F after them is allowed:
// "XYZF"), in capitals; false for none.
bool frame_named(const std::string& name, frame& f);
// The letters of a frame's components: "HEZ", "HDZ", "XYZ".
const char* letters(frame f);

// One vector's first two components from one frame into another (Z is the
// same); d0 in minutes of arc.
void to_frame(frame from, frame to, double d0, double a, double b, double& x, double& y);

// The element a channel gives: the last letter of its name, in capitals
// (H, E, D, X, Y, Z, F, I, G, ...); '\0' for no name.
char element_of(const std::string& name);

// What a transform is asked for: the frame of its output, F computed from
// the vector where the input has none, G added where the input has a
// scalar F, and the declination baseline (minutes of arc) when given.
struct transform_request {
    frame to = frame::xyz;
    bool compute_f = false, delta_f = false;
    bool has_d0 = false;
    double d0 = 0;
};

// How a transform reads a series' channels: the frame it finds, where its
// vector's channels and its scalar F are (f < 0: none), and the outputs.
struct transform_plan {
    frame from = frame::xyz, to = frame::xyz;
    double d0 = 0;
    std::size_t a = 0, b = 0, z = 0;
    int f = -1;
    bool compute_f = false, delta_f = false;
    std::vector<std::string> names, units;   // of the outputs, in order
};
// The plan for the channels of head at positions (all when empty); false
// with why when they give no vector, give two, or a declination baseline
// is needed and not given (needs_d0, in the refusal, says how to give it).
bool plan_transform(const iwqf& head, const std::vector<std::size_t>& positions, const transform_request& request,
                    const std::string& needs_d0, transform_plan& plan, std::string& why);

// The outputs of a plan over a source of the input's channels.
class transformed : public source {
public:
    transformed(source& in, const transform_plan& plan);
    bool read(std::size_t c, std::int64_t index, int n, double* out, std::string& why) override;

private:
    bool fill(std::int64_t index, int n, std::string& why);
    source& in_;
    transform_plan plan_;
    std::int64_t at_ = 0;
    int n_ = -1;
    std::vector<std::vector<double>> in_values_, out_values_;
};

// dB/dt: each channel's difference from the previous sample, missing where
// either is.
class differenced : public source {
public:
    explicit differenced(source& in);
    bool read(std::size_t c, std::int64_t index, int n, double* out, std::string& why) override;

private:
    source& in_;
    std::vector<double> buffer_;
};
// The unit of a difference per sampling: "nT/s", "nT/min", "nT/h", "nT/d",
// else "nT per 5s" style ("nT/5s").
std::string per_sampling(const std::string& unit, std::int64_t sampling);

}   // namespace products
