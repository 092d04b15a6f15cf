/*
 * Turns magnetic vector data between the HEZ, HDZ and XYZ frames, and takes sample-to-sample
 * differences, both as sources that wrap another source. plan_transform finds by their last letter
 * which channels hold the vector, checks that the request can be met and fills a plan. A
 * transformed source built from that plan reads the input channels block by block, computes every
 * output of the block at once and keeps it for the reads that follow. The output names and units
 * in the plan, the extents set in the constructor and the columns written by fill share one order:
 * three components, then F, then G.
 */
#include "products/elements.h"

#include <cmath>
#include <limits>

namespace products {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct frame_row {
    frame f;
    const char* letters;
};
// The letters serve both to name a frame and to find its channels: the first two are the
// horizontal pair in the order to_frame takes them, and a new row must keep that order.
constexpr frame_row frames[] = {{frame::hez, "HEZ"}, {frame::hdz, "HDZ"}, {frame::xyz, "XYZ"}};

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string lower(std::string s) {
    for (char& c : s) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return s;
}

// Minutes of arc per unit of an angle's channel: 1 for minutes (or no unit),
// 60 for degrees; 0 for a unit that is no angle's.
double arcmin_per(const std::string& unit) {
    const std::string u = lower(unit);
    if (u.empty() || u == "arcmin" || u == "min" || u == "minutes of arc" || u == "'") return 1;
    if (u == "deg" || u == "degrees" || u == "degree" || u == "degrees of arc" || u == "°") return 60;
    return 0;
}

// HDZ from HEZ and back, and XYZ from HDZ and back; angles in minutes of arc.
// Field values are far from overflow: sqrt(a^2 + b^2) is exact enough and
// much cheaper than hypot's scaling.
double length_of(double a, double b) { return std::sqrt(a * a + b * b); }

// atan2 gives the angle from the H axis, to which the baseline is added: with e = 0 and h > 0, d
// is d0 exactly.
void hez_to_hdz(double h, double e, double d0, double& hh, double& d) {
    hh = length_of(h, e);
    d = d0 + std::atan2(e, h) * arcmin_per_radian;
}
void hdz_to_hez(double h, double d, double d0, double& hh, double& e) {
    const double r = (d - d0) / arcmin_per_radian;
    hh = h * std::cos(r);
    e = h * std::sin(r);
}
void hdz_to_xyz(double h, double d, double& x, double& y) {
    const double r = d / arcmin_per_radian;
    x = h * std::cos(r);
    y = h * std::sin(r);
}
void xyz_to_hdz(double x, double y, double& h, double& d) {
    h = length_of(x, y);
    d = std::atan2(y, x) * arcmin_per_radian;
}

}   // namespace

// Case is ignored and a trailing F on a four-letter name is dropped, so "hezf" gives HEZ. On
// false, f is left as it was.
bool frame_named(const std::string& name, frame& f) {
    std::string n = name;
    for (char& c : n) c = upper(c);
    if (n.size() == 4 && n.back() == 'F') n.pop_back();
    for (const frame_row& r : frames)
        if (n == r.letters) return f = r.f, true;
    return false;
}

const char* letters(frame f) {
    for (const frame_row& r : frames)
        if (r.f == f) return r.letters;
    return "";
}

// Z is the same in all three frames, so only the horizontal pair is passed. Equal frames return
// the pair untouched, free of rounding from the trigonometry.
void to_frame(frame from, frame to, double d0, double a, double b, double& x, double& y) {
    if (from == to) {
        x = a, y = b;
        return;
    }
    // These initial values are already the answer when from is HDZ; otherwise one of the next two
    // lines replaces them.
    double h = a, d = b;   // through HDZ
    if (from == frame::hez) hez_to_hdz(a, b, d0, h, d);
    if (from == frame::xyz) xyz_to_hdz(a, b, h, d);
    if (to == frame::hdz) x = h, y = d;
    if (to == frame::hez) hdz_to_hez(h, d, d0, x, y);
    if (to == frame::xyz) hdz_to_xyz(h, d, x, y);
}

char element_of(const std::string& name) { return name.empty() ? '\0' : upper(name.back()); }

bool plan_transform(const iwqf& head, const std::vector<std::size_t>& positions, const transform_request& request,
                    const std::string& needs_d0, transform_plan& plan, std::string& why) {
    std::vector<std::size_t> chosen = positions;
    if (chosen.empty())
        for (std::size_t k = 0; k < head.chans.size(); ++k) chosen.push_back(k);
    // Where each element is; an element two channels give is refused.
    int at[128];
    std::fill(std::begin(at), std::end(at), -1);
    for (const std::size_t k : chosen) {
        const char e = element_of(head.chans[k]->name);
        // Names that are empty or end in a byte outside ASCII give no usable index into the table
        // and are passed over.
        if (e <= 0 || e >= 127) continue;
        if (at[static_cast<int>(e)] >= 0)
            return why = "two channels give the element " + std::string(1, e) + " (" +
                         head.chans[static_cast<std::size_t>(at[static_cast<int>(e)])]->name + " and " +
                         head.chans[k]->name + ")",
                   false;
        at[static_cast<int>(e)] = static_cast<int>(k);
    }
    std::string names;
    for (const std::size_t k : chosen) names += (names.empty() ? "" : " ") + head.chans[k]->name;
    int found = 0;
    for (const frame_row& r : frames)
        if (at[static_cast<int>(r.letters[0])] >= 0 && at[static_cast<int>(r.letters[1])] >= 0 && at['Z'] >= 0) {
            // H, D, E and Z together complete both HEZ and HDZ, so the choice is left to the user
            // rather than to table order.
            if (found++)
                return why = "the channels (" + names + ") give more than one vector: choose with --channels", false;
            plan.from = r.f;
            plan.a = static_cast<std::size_t>(at[static_cast<int>(r.letters[0])]);
            plan.b = static_cast<std::size_t>(at[static_cast<int>(r.letters[1])]);
            plan.z = static_cast<std::size_t>(at['Z']);
        }
    if (!found) return why = "the channels (" + names + ") give no vector: neither H E Z, H D Z nor X Y Z", false;
    // In HDZ the second letter is D, so plan.b is the declination channel. An empty unit counts as
    // minutes of arc; degrees give 60 and are refused, since nothing later rescales the values.
    if (plan.from == frame::hdz) {
        const double per = arcmin_per(head.chans[plan.b]->unit);
        if (per != 1)
            return why = "D is in '" + head.chans[plan.b]->unit + "', and transforms take D in minutes of arc (arcmin)",
                   false;
    }
    plan.to = request.to;
    // E is measured from the baseline while D, X and Y are not, so D0 matters only when exactly
    // one side is HEZ. HDZ to XYZ works without it.
    const bool needed = plan.from != plan.to && (plan.from == frame::hez || plan.to == frame::hez);
    if (needed && !request.has_d0)
        return why = std::string("HEZ data need the declination baseline D0 to give ") +
                     letters(plan.from == frame::hez ? plan.to : plan.from) + ": " + needs_d0,
               false;
    plan.d0 = request.has_d0 ? request.d0 : 0;
    plan.f = at['F'];
    // A recorded F takes precedence: F is computed only when no channel gives it, so the output
    // never holds two.
    plan.compute_f = request.compute_f && plan.f < 0;
    plan.delta_f = request.delta_f;
    if (plan.delta_f && plan.f < 0)
        return why = "--delta-f needs a scalar F, and the channels (" + names + ") have none", false;
    const char* out = letters(plan.to);
    plan.names.clear();
    plan.units.clear();
    for (int k = 0; k < 3; ++k) {
        plan.names.emplace_back(1, out[k]);
        plan.units.push_back(out[k] == 'D' ? "arcmin" : "nT");
    }
    if (plan.f >= 0 || plan.compute_f) plan.names.push_back("F"), plan.units.push_back("nT");
    if (plan.delta_f) plan.names.push_back("G"), plan.units.push_back("nT");
    return true;
}

// ---- the transform as a source ----

transformed::transformed(source& in, const transform_plan& plan) : in_(in), plan_(plan) {
    first = in.first;
    sampling = in.sampling;
    // Every output spans what its inputs span together.
    const auto span_of = [&](std::initializer_list<std::size_t> channels) {
        std::pair<std::int64_t, std::int64_t> s{std::numeric_limits<std::int64_t>::max(),
                                                std::numeric_limits<std::int64_t>::min()};
        for (std::size_t c : channels) {
            const auto& e = in.extent[c];
            if (e.first > e.second) return std::pair<std::int64_t, std::int64_t>{1, 0};
            s.first = std::min(s.first, e.first);
            s.second = std::max(s.second, e.second);
        }
        return s;
    };
    // The 0 only stands in when there is no scalar F; it is used just for delta_f, which
    // plan_transform refuses without one.
    const std::size_t f = plan.f >= 0 ? static_cast<std::size_t>(plan.f) : 0;
    const auto vector = span_of({plan.a, plan.b});
    extent = {vector, vector, span_of({plan.z})};
    if (plan.f >= 0) extent.push_back(span_of({f}));
    else if (plan.compute_f) extent.push_back(span_of({plan.a, plan.b, plan.z}));
    if (plan.delta_f) extent.push_back(span_of({plan.a, plan.b, plan.z, f}));
}

// Computes all outputs for n samples from index, or returns at once if that block is the one held.
// The block lives in members, so threads must not share one object.
bool transformed::fill(std::int64_t index, int n, std::string& why) {
    if (index == at_ && n == n_) return true;
    const std::size_t inputs = plan_.f >= 0 ? 4 : 3;
    in_values_.resize(inputs);
    const std::size_t channels[4] = {plan_.a, plan_.b, plan_.z, static_cast<std::size_t>(std::max(plan_.f, 0))};
    for (std::size_t k = 0; k < inputs; ++k) {
        in_values_[k].resize(static_cast<std::size_t>(n));
        // Setting n_ to -1 stops the next call from matching the held block, so a failed read is
        // tried again.
        if (!in_.read(channels[k], index, n, in_values_[k].data(), why)) return n_ = -1, false;
    }
    out_values_.assign(extent.size(), std::vector<double>(static_cast<std::size_t>(n)));
    // Between HEZ and XYZ the vector turns by D0: no angle per sample
    // (X = H cos D0 - E sin D0, Y = H sin D0 + E cos D0, and back).
    const bool turn =
        (plan_.from == frame::hez && plan_.to == frame::xyz) || (plan_.from == frame::xyz && plan_.to == frame::hez);
    // The sign of the angle picks the direction of the turn. From HEZ with D0 = 5400 arcmin (90
    // degrees), H = 1 and E = 0 become X = 0 and Y = 1, up to rounding.
    const double r = (plan_.from == frame::hez ? plan_.d0 : -plan_.d0) / arcmin_per_radian;
    const double c = std::cos(r), s = std::sin(r);
    const bool vector_f_needed = plan_.compute_f || plan_.delta_f;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        const double a = in_values_[0][i], b = in_values_[1][i], z = in_values_[2][i];
        double x, y;
        if (turn) x = a * c - b * s, y = a * s + b * c;   // NaN passes through
        else if (!std::isnan(a) && !std::isnan(b)) to_frame(plan_.from, plan_.to, plan_.d0, a, b, x, y);
        else x = y = nan;
        out_values_[0][i] = x;
        out_values_[1][i] = y;
        out_values_[2][i] = z;
        // k is the next free column: F takes 3 if present, and G follows it, matching the order of
        // extent.
        std::size_t k = 3;
        if (plan_.f >= 0) out_values_[k++][i] = in_values_[3][i];
        if (!vector_f_needed) continue;
        // F of the vector: |H, Z| in any frame, H from the first two components.
        const double h = plan_.from == frame::hdz ? a + 0 * b : length_of(a, b);
        const double vector_f = length_of(h, z);
        if (plan_.compute_f && plan_.f < 0) out_values_[k++][i] = vector_f;
        // Vector minus scalar: H = 30000, Z = 40000 and a scalar of 49998 give 2. A NaN in any
        // input gives NaN.
        if (plan_.delta_f) out_values_[k][i] = vector_f - in_values_[3][i];
    }
    at_ = index;
    n_ = n;
    return true;
}

// Reading the channels one after another over the same index and n costs a single fill; changing
// the block between channels computes it all again.
bool transformed::read(std::size_t c, std::int64_t index, int n, double* out, std::string& why) {
    if (!fill(index, n, why)) return false;
    std::copy(out_values_[c].begin(), out_values_[c].end(), out);
    return true;
}

// ---- dB/dt ----

differenced::differenced(source& in) : in_(in) {
    first = in.first;
    sampling = in.sampling;
    // The first sample has no predecessor, so [0, 9] becomes [1, 9], and a span of one sample or
    // none becomes the empty {1, 0}.
    for (const auto& e : in.extent)
        extent.emplace_back(e.first < e.second ? e.first + 1 : 1, e.first < e.second ? e.second : 0);
}

// Reads one sample more, starting at index - 1, so each output is its sample minus the one before,
// including across block borders. The result is per sampling interval, not per second, and is NaN
// if either sample is.
bool differenced::read(std::size_t c, std::int64_t index, int n, double* out, std::string& why) {
    buffer_.resize(static_cast<std::size_t>(n) + 1);
    if (!in_.read(c, index - 1, n + 1, buffer_.data(), why)) return false;
    for (int k = 0; k < n; ++k) out[k] = buffer_[static_cast<std::size_t>(k) + 1] - buffer_[static_cast<std::size_t>(k)];
    return true;
}

// Names the unit of such differences; an empty unit is taken as nT.
std::string per_sampling(const std::string& unit, std::int64_t sampling) {
    struct word {
        std::int64_t micros;
        const char* name;
    };
    constexpr word words[] = {{86400000000, "d"}, {3600000000, "h"}, {60000000, "min"}, {1000000, "s"}};
    const std::string u = unit.empty() ? "nT" : unit;
    for (const word& w : words)
        if (sampling == w.micros) return u + "/" + w.name;
    // The words run from longest to shortest, so the largest that divides evenly wins: 120000000
    // gives "2min", 90000000 gives "90s". The test for > 0 keeps zero, which every word divides,
    // out of here.
    for (const word& w : words)
        if (sampling > 0 && sampling % w.micros == 0) return u + "/" + std::to_string(sampling / w.micros) + w.name;
    return u + "/" + std::to_string(sampling) + "us";
}

}   // namespace products
