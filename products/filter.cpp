/*
 * Turns samples at one sampling into filtered or averaged values at a coarser one. A table of
 * steps links input samplings to output samplings, and chain walks it backwards from the wanted
 * product to the input's sampling. make_pipeline stacks one filtered stage per step, each reading
 * from the one before, so that a read of the last stage pulls data through them all in blocks of
 * bounded size. product_span, called once the stages exist, settles which outputs to ask for.
 * compute collects these in memory, while write_product hands the same pieces to write_source to
 * make a dataset.
 */
#include "products/filter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <sstream>
#include <thread>

#include "dataset/lines.h"
#include "dataset/stage.h"
#include "products/output.h"

namespace products {

namespace {

// In microseconds, the unit of every time and sampling here, so that grid arithmetic stays in
// exact integers.
constexpr std::int64_t second = 1000000, minute = 60 * second, hour = 60 * minute, day = 24 * hour;
// Marks a missing value in inputs and outputs alike. It equals nothing, itself included, so tests
// for it need std::isnan.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Inputs one read of a step asks for at most: what bounds its memory.
constexpr std::int64_t inputs_per_read = 1 << 16;

// The sum must not be zero; the windows below have a positive one.
std::vector<double> normalised(std::vector<double> w) {
    double sum = 0;
    for (double x : w) sum += x;
    for (double& x : w) x /= sum;
    return w;
}

// Floor division (towards minus infinity).
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    // C++ division drops the fraction towards zero, which is one too high for a negative a. With b
    // > 0, as here: -7 / 2 gives -3, and -3 * 2 = -6 is above -7, so the result is -4.
    const std::int64_t q = a / b;
    return q * b > a ? q - 1 : q;
}
// Rounding up is rounding the negated value down: for 7 and 2, floor_div(-7, 2) is -4, hence 4.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return -floor_div(-a, b); }

}   // namespace

std::vector<double> fir_weights() {
    // The windowed sinc of a low-pass at 0.25 Hz for 10 Hz samples: the
    // cut-off is 0.05 of the Nyquist frequency; symmetric Blackman window.
    constexpr int n = 123;
    constexpr double c = 0.25 / 5.0;
    std::vector<double> w(n);
    // The last k is 61, the middle tap, where both indices below are the same element.
    for (int k = 0; k <= (n - 1) / 2; ++k) {   // the first half, mirrored: exactly symmetric
        const double m = k - (n - 1) / 2.0;
        const double x = std::numbers::pi * c * m;
        // The middle tap has m exactly 0, where sin(x) / x would be 0 / 0; its limit is 1.
        const double sinc = m == 0 ? 1.0 : std::sin(x) / x;
        const double a = 2 * std::numbers::pi * k / (n - 1);
        // At k = 0 the three terms cancel to about zero, so the outermost taps hardly weigh. The
        // window still spans all 123 samples when its reach is checked.
        const double blackman = 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2 * a);
        w[static_cast<std::size_t>(k)] = w[static_cast<std::size_t>(n - 1 - k)] = c * sinc * blackman;
    }
    return normalised(w);
}

std::vector<double> gaussian_weights() {
    // Symmetric about its middle coefficient, which falls on the minute:
    // the filter is centred on the minute, as INTERMAGNET defines it (the
    // periodic window of 91 points would centre it half a second late).
    constexpr int n = 91;
    constexpr double sigma = 15.8734;
    std::vector<double> w(n);
    for (int k = 0; k < n; ++k) {
        // z is 0 at k = 45 and about 2.83 either way at the ends, where a weight is still about
        // 1.8 % of the peak.
        const double z = (k - (n - 1) / 2.0) / sigma;
        w[static_cast<std::size_t>(k)] = std::exp(-0.5 * z * z);
    }
    return normalised(w);
}

std::vector<double> periodic_gaussian_weights() {
    // The first 91 points of the symmetric window of 92: its middle falls
    // half a step after the 46th coefficient, on which the minute falls.
    constexpr int n = 91;
    constexpr double sigma = 15.8734;
    std::vector<double> w(n);
    for (int k = 0; k < n; ++k) {
        // Here k = 45 and k = 46 weigh the same, and the first point, 45.5 steps from the middle,
        // weighs less than the last, 44.5 steps away.
        const double z = (k - n / 2.0) / sigma;
        w[static_cast<std::size_t>(k)] = std::exp(-0.5 * z * z);
    }
    return normalised(w);
}

// The weights must stay equal to one another: filtered recognises a mean by that and sums with
// weights of 1.
std::vector<double> hour_weights() { return std::vector<double>(60, 1.0 / 60); }
std::vector<double> day_weights() { return std::vector<double>(1440, 1.0 / 1440); }

// clang-format off
const step steps[4] = {
    {"1s",   second / 10, second, 123, 0,
     "filtered 1-second", "10 Hz to 1-second values: windowed-sinc low-pass FIR, 123 taps, cut-off 0.25 Hz, "
     "Blackman window, centred on the second (-6.1 s to +6.1 s)", fir_weights},
    {"1min", second, minute, 91, 0,
     "filtered 1-minute (00:15-01:45)", "1-second to 1-minute values: INTERMAGNET Gaussian filter, 91 coefficients, "
     "sigma 15.8734 s, centred on the minute (-45 s to +45 s)", gaussian_weights},
    {"1h",   minute, hour, 60, 29 * minute + 30 * second,
     "1-hour (00-59)", "1-minute values to hourly means: minutes 00 to 59, stamped at hh:29:30", hour_weights},
    {"1d",   minute, day, 1440, 11 * hour + 59 * minute + 30 * second,
     "1-day (00:00-23:59)", "1-minute values to daily means: 00:00 to 23:59, stamped at 11:59:30", day_weights},
};
// clang-format on

const step periodic_minute = {"1min",
                              second,
                              minute,
                              91,
                              0,
                              "filtered 1-minute (00:15-01:45)",
                              "1-second to 1-minute values: Gaussian filter, 91 coefficients, sigma 15.8734 s, the "
                              "periodic window (scipy.signal.get_window), centred half a second after the minute",
                              periodic_gaussian_weights};

// Matches the exact text, case included. The result points into the static table, so it stays good
// for the whole run. The name "1min" gives the symmetric filter; the periodic one is put in by
// chain.
const step* find_step(const std::string& name) {
    for (const step& s : steps)
        if (name == s.name) return &s;
    return nullptr;
}

namespace {

// Whether steps lead from sampling to product.
bool chain_exists(std::int64_t sampling, const step& product) {
    // Goes back from the product one step at a time, and ends because each step's input is finer
    // than its output. From 0.1 s to "1h": the hour needs minutes, the minute needs seconds, and
    // the second needs 0.1 s, a match.
    for (const step* at = &product; at;) {
        if (at->from == sampling) return true;
        const step* before = nullptr;
        for (const step& s : steps)
            if (s.to == at->from) before = &s;
        at = before;
    }
    return false;
}

}   // namespace

std::vector<const step*> chain(std::int64_t sampling, const step& product, std::string& why, gaussian minute_filter) {
    std::vector<const step*> out{&product};
    // Built from the back: the front step's input must be the output of some step before it, until
    // the input's own sampling is reached.
    while (out.front()->from != sampling) {
        const step* before = nullptr;
        for (const step& s : steps)
            if (s.to == out.front()->from) before = &s;
        // Also reached when the input already has the product's sampling, since the walk goes past
        // it to the finest step. One-minute input asked for "1min" ends here with "already" and
        // the offer "1h, 1d".
        if (!before) {
            // What can be made from this sampling, to say so.
            std::string can;
            for (const step& s : steps)
                if (s.to > sampling && chain_exists(sampling, s) && can.find(s.name) == std::string::npos)
                    can += (can.empty() ? "" : ", ") + std::string(s.name);
            const std::string made = can.empty() ? " (no product is made from it)" : " (from it: " + can + ")";
            why = sampling == product.to
                      ? "the input is at that sampling already" + made
                      : "no chain of steps leads from its sampling to " + std::string(product.name) +
                            (can.empty() ? " (the products come from 10 Hz, 1-second or 1-minute values)" : made);
            return {};
        }
        out.insert(out.begin(), before);
    }
    // Swapped after the chain is complete: both minute steps have the same input and output
    // sampling, so the links around it still hold.
    if (minute_filter == gaussian::periodic)
        for (const step*& s : out)
            if (s->to == periodic_minute.to && s->from == periodic_minute.from) s = &periodic_minute;
    return out;
}

// ---- sources ----

series_source::series_source(series& s) : s_(s) {
    first = s.head().date.micros;
    sampling = s.head().sampling.micros;
    for (std::size_t c = 0; c < s.head().chans.size(); ++c) {
        // From the start of the first held span to the end of the last; gaps between them stay
        // inside the extent and read as missing. A channel with nothing gets 1 and 0, an empty
        // range.
        const auto spans = s.held(c, 0, s.length() - 1);
        extent.emplace_back(spans.empty() ? 1 : spans.front().first, spans.empty() ? 0 : spans.back().second);
    }
}

bool series_source::read(std::size_t c, std::int64_t index, int n, double* out, std::string& why) {
    // Before index 0 nothing is held.
    if (index < 0) {
        // A filter stage may ask for indices before the start. For index -3 and n = 5, three NaN
        // are written and the series is asked for two values from index 0.
        const int k = static_cast<int>(std::min<std::int64_t>(-index, n));
        std::fill(out, out + k, nan);
        index += k;
        out += k;
        n -= k;
    }
    return n <= 0 || s_.read(c, index, n, out, why);
}

memory_source::memory_source(std::int64_t first_time, std::int64_t step, std::vector<std::vector<double>> values)
    : values_(std::move(values)) {
    first = first_time;
    sampling = step;
    for (const auto& v : values_) {
        // Missing values at either end are left out of the extent, those between are not. In an
        // all-missing channel a passes b, which gives the empty range 1 to 0.
        std::int64_t a = 0, b = static_cast<std::int64_t>(v.size()) - 1;
        while (a <= b && std::isnan(v[static_cast<std::size_t>(a)])) ++a;
        while (b >= a && std::isnan(v[static_cast<std::size_t>(b)])) --b;
        extent.emplace_back(a <= b ? a : 1, a <= b ? b : 0);
    }
}

bool memory_source::read(std::size_t c, std::int64_t index, int n, double* out, std::string&) {
    const auto& v = values_[c];
    for (int k = 0; k < n; ++k) {
        const std::int64_t i = index + k;
        // Indices outside the vector read as missing rather than fail, so a window may overhang
        // either end.
        out[k] = i >= 0 && i < static_cast<std::int64_t>(v.size()) ? v[static_cast<std::size_t>(i)] : nan;
    }
    return true;
}

// ---- one step ----

filtered::filtered(source& in, const step& s) : in_(in), step_(s), w_(s.weights()) {
    // A mean weighs its samples alike: by 1 each, so that its sums are exact.
    if (std::all_of(w_.begin(), w_.end(), [&](double x) { return x == w_.front(); })) w_.assign(w_.size(), 1.0);
    // By magnitude, since the sinc has negative lobes: a lost sample counts by its size whatever
    // its sign. Taken after the weights of a mean have become 1, so it is 60 for an hour.
    for (double x : w_) magnitude_ += std::abs(x);
    for (double x : w_) total_ += x;
    ratio_ = s.to / s.from;
    // Half the window's length: 6.1 s for "1s", 45 s for "1min". For the means it equals the phase
    // (29 min 30 s for the hour), so their windows begin on the whole hour or day.
    lead_ = (s.taps - 1) * s.from / 2;   // microseconds; whole for every step
    sampling = s.to;
    // The first output time whose window begins at or after the input's first time.
    first = s.phase + ceil_div(in.first + lead_ - s.phase, s.to) * s.to;
    // Exact only when the window begins on an input time, which make_pipeline checks before
    // building a stage. One-second input from 00:00:10 has its first minute at 00:01:00, whose
    // window begins at 00:00:15, so base_ is 5.
    base_ = (first - lead_ - in.first) / in.sampling;
    for (const auto& [a, b] : in.extent) {
        // Its own values: those whose windows lie within what the input spans.
        const std::int64_t k0 = ceil_div(a - base_, ratio_), k1 = floor_div(b - (s.taps - 1) - base_, ratio_);
        valid.emplace_back(a <= b && k0 <= k1 ? k0 : 1, a <= b && k0 <= k1 ? k1 : 0);
        // What it spans for the next step: the times of the data it came
        // from, so that a value missing at the data's edge counts against a
        // mean by the tenth rule rather than shortening the data.
        const std::int64_t t0 = in.first + a * in.sampling, t1 = in.first + b * in.sampling;
        // e0 can be -1. One-second data from 01:00:00 have their first full minute window at
        // 01:01:00, index 0, but span 01:00:00 too. The hourly step can then keep the hour from
        // 01:00, with that one minute counted as missing.
        const std::int64_t e0 = ceil_div(t0 - first, s.to), e1 = floor_div(t1 - first, s.to);
        extent.emplace_back(a <= b && e0 <= e1 ? e0 : 1, a <= b && e0 <= e1 ? e1 : 0);
    }
}

// Not clamped: the result may be negative or lie past the last output, so callers limit it
// themselves.
std::int64_t filtered::index_at(std::int64_t t) const { return ceil_div(t - first, sampling); }

bool filtered::read(std::size_t c, std::int64_t index, int n, double* out, std::string& why) {
    const auto [held_first, held_last] = valid[c];
    const int taps = step_.taps;
    // Chosen so that (m - 1) * ratio_ + taps stays within the limit. For days: 64096 / 1440 + 1 =
    // 45 outputs, which take 64800 inputs.
    const std::int64_t per_read = std::max<std::int64_t>(1, (inputs_per_read - taps) / ratio_ + 1);
    for (std::int64_t done = 0; done < n;) {
        const std::int64_t k0 = index + done;
        std::int64_t m = std::min<std::int64_t>(per_read, n - done);
        double* o = out + done;
        // Advanced before the continue below, or a block with no valid output would repeat for
        // ever.
        done += m;
        // Outputs whose windows reach past what the input holds are missing.
        std::int64_t a = std::max(k0, held_first), b = std::min(k0 + m - 1, held_last);
        // Everything starts as missing; outputs skipped below, or refused by the tenth rule,
        // simply keep this.
        std::fill(o, o + m, nan);
        if (a > b) continue;
        // One read covers all the block's windows, which overlap for the "1s" and "1min" filters
        // (123 taps every 10 inputs, 91 every 60).
        const std::int64_t from = base_ + a * ratio_, count = (b - a) * ratio_ + taps;
        // The buffers are members kept between calls, so one stage cannot serve two threads at
        // once.
        buffer_.resize(static_cast<std::size_t>(count));
        if (!in_.read(c, from, static_cast<int>(count), buffer_.data(), why)) return false;
        // Where the missing inputs are: a window without any is a plain
        // weighted sum (in four running sums, which the processor overlaps).
        missing_before_.resize(buffer_.size() + 1);
        // Running counts let each window be tested with one comparison: equal counts at its two
        // ends mean nothing is missing between. If only input 100 is missing, the window 0 to 90
        // passes and the window 60 to 150 does not.
        missing_before_[0] = 0;
        for (std::size_t i = 0; i < buffer_.size(); ++i)
            missing_before_[i + 1] = missing_before_[i] + std::isnan(buffer_[i]);
        for (std::int64_t k = a; k <= b; ++k) {
            const std::size_t at = static_cast<std::size_t>((k - a) * ratio_);
            const double* x = buffer_.data() + at;
            if (missing_before_[at + static_cast<std::size_t>(taps)] == missing_before_[at]) {
                double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
                int j = 0;
                for (; j + 4 <= taps; j += 4) {
                    s0 += w_[static_cast<std::size_t>(j)] * x[j];
                    s1 += w_[static_cast<std::size_t>(j + 1)] * x[j + 1];
                    s2 += w_[static_cast<std::size_t>(j + 2)] * x[j + 2];
                    s3 += w_[static_cast<std::size_t>(j + 3)] * x[j + 3];
                }
                // The taps left over from the groups of four: three for 123 or 91, none for the
                // means.
                for (; j < taps; ++j) s0 += w_[static_cast<std::size_t>(j)] * x[j];
                // For a mean total_ is the number of samples, which turns the exact sum into the
                // average; for the other filters it is 1 but for rounding.
                o[k - k0] = ((s0 + s1) + (s2 + s3)) / total_;
                continue;
            }
            // weight keeps signs because it rescales the sum, while lost uses magnitudes. In an
            // hour with 6 of 60 minutes missing, lost is 6, just at the limit, and the sum is
            // divided by 54; with 7 missing the output stays NaN.
            double sum = 0, weight = 0, lost = 0;
            for (int j = 0; j < taps; ++j) {
                const double wj = w_[static_cast<std::size_t>(j)];
                if (std::isnan(x[j])) lost += std::abs(wj);
                else {
                    sum += wj * x[j];
                    weight += wj;
                }
            }
            // More than a tenth of the weight missing: missing (the margin
            // keeps exactly a tenth, summed in floating point, on this side).
            if (lost <= 0.1 * magnitude_ * (1 + 1e-9)) o[k - k0] = sum / weight;
        }
    }
    return true;
}

bool make_pipeline(source& in, const step& product, pipeline& p, std::string& why, gaussian minute_filter) {
    const std::vector<const step*> steps_needed = chain(in.sampling, product, why, minute_filter);
    if (steps_needed.empty()) return false;
    source* at = &in;
    for (const step* s : steps_needed) {
        // The step's window must begin on an input time.
        const std::int64_t lead = (s->taps - 1) * s->from / 2;
        // The remainder is taken twice because % keeps the sign of a negative difference. For
        // "1min" from input starting at 10.25 s, the window grid starts at -45 s, and 55.25 s
        // leaves 250000 microseconds.
        const std::int64_t offset = ((at->first - (s->phase - lead)) % s->from + s->from) % s->from;
        if (offset != 0) {
            why = "its samples are not on the grid of whole " +
                  std::string(s->from >= second ? "seconds" : "tenths of seconds") + " the " + s->name +
                  " step needs (they are " + std::to_string(offset) + " microseconds off)";
            return false;
        }
        // Each stage keeps a reference to the one before, and the first to in, which must outlive
        // p. The unique_ptr keeps their addresses fixed as the vector grows.
        p.stages.push_back(std::make_unique<filtered>(*at, *s));
        at = p.stages.back().get();
    }
    return true;
}

namespace {

// Text as lines of at most 66 characters (a comment record's width), cut at
// blanks; the lines after the first indented by two.
std::string wrapped(const std::string& text) {
    std::string out, line;
    std::istringstream words(text);
    for (std::string w; words >> w;) {
        // The 1 is the blank before the word. A word is not split, so one longer than the width
        // overruns its line.
        if (!line.empty() && line.size() + 1 + w.size() > 66) {
            out += line + "\n";
            line = "  ";
        }
        // A line holding just the indent takes its first word without another blank.
        line += (line.empty() || line == "  " ? "" : " ") + w;
    }
    return out + line + "\n";
}

}   // namespace

std::string interval_type_of(const std::string& comment) {
    std::string type;
    // Must use the same key and separator as comment_of writes, or exports lose the interval type.
    line_value(comment, std::string(interval_note) + ": ", type);
    return type;
}

std::string comment_of(const std::vector<const step*>& steps_taken) {
    std::string text;
    for (const step* s : steps_taken) text += wrapped(std::string("filter: ") + s->description);
    text += wrapped(
        "filter: a value is missing when more than 10 % of its weight falls on missing samples or its "
        "window reaches past the data");
    // Written without wrapping, so that key and value stay on one line for interval_type_of. The
    // last step decides it, so steps_taken must not be empty.
    text += interval_note;
    text += ": ";
    text += steps_taken.back()->interval_type;
    text += "\n";
    return text;
}

bool product_span(pipeline& p, std::int64_t from, std::int64_t to, std::int64_t& k0, std::int64_t& k1, std::string& why) {
    return product_span(*p.stages.back(), from, to, k0, k1, why);
}

bool product_span(const filtered& last, std::int64_t from, std::int64_t to, std::int64_t& k0, std::int64_t& k1,
                  std::string& why) {
    // Reversed extremes: if no channel has a valid output, k0 stays above k1 and the test below
    // catches it.
    k0 = std::numeric_limits<std::int64_t>::max();
    k1 = std::numeric_limits<std::int64_t>::min();
    for (const auto& [a, b] : last.valid)
        if (a <= b) {
            // The union over channels, not the overlap: a channel that starts late has missing
            // values up to its own first output.
            k0 = std::min(k0, a);
            k1 = std::max(k1, b);
        }
    const std::string name = last.which().name;
    if (k0 > k1) return why = "it holds no stretch long enough for a " + name + " value", false;
    if (from <= to) {
        k0 = std::max(k0, last.index_at(from));
        // index_at rounds up, so the first output after to, less one, is the last at or before it.
        // With to at exactly 00:05:00, the minute 00:05 is kept.
        k1 = std::min(k1, last.index_at(to + 1) - 1);
        if (k0 > k1) return why = "the window holds no " + name + " value", false;
    }
    if (k1 - k0 + 1 > max_index) return why = "the product would be longer than a dataset holds", false;
    return true;
}

bool compute(source& in, const step& product, std::int64_t from, std::int64_t to, std::int64_t& first,
             std::vector<std::vector<double>>& values, std::string& why, gaussian minute_filter) {
    pipeline p;
    std::int64_t k0, k1;
    if (!make_pipeline(in, product, p, why, minute_filter) || !product_span(p, from, to, k0, k1, why)) return false;
    // The time of output k0, not of the grid's index 0; k0 may be negative.
    first = p.out().first + k0 * product.to;
    values.assign(in.extent.size(), std::vector<double>(static_cast<std::size_t>(k1 - k0 + 1)));
    for (std::size_t c = 0; c < values.size(); ++c)
        if (!p.out().read(c, k0, static_cast<int>(k1 - k0 + 1), values[c].data(), why)) return false;
    return true;
}

// ---- the product's dataset ----

bool write_product(const std::vector<std::string>& paths, const step& product, const std::string& out,
                   const write_settings& settings, write_result& result, std::string& why) {
    // Filled by the first build and read by plan for the comment, so a build must come before
    // plan. It points at the static steps, not at the stages, and so does not depend on their
    // lifetime.
    std::vector<const step*> taken;
    const build_fn build = [&](series& s, std::vector<std::unique_ptr<source>>& parts, std::string& failed) {
        parts.push_back(std::make_unique<series_source>(s));
        pipeline p;
        if (!make_pipeline(*parts.front(), product, p, failed, settings.minute)) return false;
        if (taken.empty())
            for (const auto& st : p.stages) taken.push_back(&st->which());
        // Moving the pointers leaves the stages where they are, so their references to one another
        // hold. The order matters too: the product's stage must be the last part.
        for (auto& st : p.stages) parts.push_back(std::move(st));
        return true;
    };
    const plan_fn plan = [&](series& s, source& made, dataset_plan& d, std::string& failed) {
        // The cast relies on made being the last stage that build added, which is a filtered.
        if (!product_span(static_cast<const filtered&>(made), settings.from, settings.to, d.k0, d.k1, failed)) return false;
        const iwqf& head = s.head();
        // The time of the grid's index 0, which k0 and k1 count from, even when the product starts
        // later.
        d.first = made.first;
        d.sampling = product.to;
        take_place(head, d);
        // The product's own lines come first and end with a line break, so the input's comment
        // follows on a line of its own.
        d.comment = comment_of(taken) + head.comment;
        for (const auto& c : head.chans) d.channels.push_back({c.get(), 0, 0, 0, "", ""});
        return true;
    };
    output_settings o;
    o.threads = settings.threads;
    o.chunk = settings.chunk;
    o.prefer = settings.prefer;
    o.honour_flags = settings.honour_flags;
    o.sync = settings.sync;
    o.progress = settings.progress;
    output_result r;
    // result is filled only after success; on failure it keeps what the caller had in it.
    if (!write_source(paths, build, plan, out, o, r, why)) return false;
    result.values = r.values;
    result.missing = r.missing;
    result.first = r.first;
    result.length = r.length;
    return true;
}

}   // namespace products
