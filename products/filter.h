// The products observatories publish from their recordings: one-second
// values from 10 Hz, one-minute values with the INTERMAGNET Gaussian
// filter, hourly and daily means. Each step turns samples at one sampling
// into values at a coarser one:
//
//   step        from   to     weights (n)                          output times
//   1s          0.1 s  1 s    Blackman windowed-sinc, 0.25 Hz (123)  whole seconds
//   1min        1 s    1 min  Gaussian, sigma 15.8734 s (91)         whole minutes
//   1h          1 min  1 h    mean of minutes 00-59 (60)             hh:29:30
//   1d          1 min  1 d    mean of the day's minutes (1440)       11:59:30
//
// The output at time T weighs the n inputs from T - (n - 1) / 2 samples to
// T + (n - 1) / 2 samples, the weights summing to 1. A value is missing
// when more than a tenth of the weight (by magnitude) falls on missing
// inputs, or when the window reaches past the times of the first or last
// sample the data hold (a value missing there counts by the tenth rule in a
// later step);
// otherwise it is the weighted mean of the present inputs, the weights
// renormalised to their sum. A chain of steps goes from the input's
// sampling to the product's (10 Hz to 1 h: 1s, 1min, 1h).
//
// Nothing here prints or throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dataset/series.h"

namespace products {

struct step {
    const char* name;                   // "1s", "1min", "1h", "1d"
    std::int64_t from, to;              // input and output sampling, microseconds
    int taps;                           // inputs per output
    std::int64_t phase;                 // output times are phase + k * to (from year 0)
    const char* interval_type;          // the IAGA-2002 Data Interval Type it is published with
    const char* description;            // what the dataset's comment says of it
    std::vector<double> (*weights)();   // taps values, summing to 1
};

// The steps, in chain order.
extern const step steps[4];
// The Gaussian of the one-minute step: symmetric about its middle
// coefficient, centred on the minute as INTERMAGNET defines it (the
// default), or periodic, as scipy.signal.get_window gives it by default
// (the first 91 points of a symmetric window of 92, centred half a second
// after the minute), which is what USGS's published one-minute values use.
enum class gaussian { symmetric, periodic };
// The one-minute step with the periodic Gaussian.
extern const step periodic_minute;
// The step named name ("1s", "1min", "1h", "1d"; also "1m", "hour", "day"
// and such are not taken), or null.
const step* find_step(const std::string& name);

// The weights of each step, computed here (tested against scipy.signal).
std::vector<double> fir_weights();                 // firwin(123, 0.25, window="blackman", fs=10)
std::vector<double> gaussian_weights();            // the Gaussian of 91 points, sigma 15.8734, centred on its middle
std::vector<double> periodic_gaussian_weights();   // get_window(("gaussian", 15.8734), 91): centred at 45.5
std::vector<double> hour_weights();                // 60 times 1/60
std::vector<double> day_weights();                 // 1440 times 1/1440

// The steps that lead from sampling (microseconds) to the product's, in
// order; empty with why when there is no such chain.
std::vector<const step*> chain(std::int64_t sampling, const step& product, std::string& why,
                               gaussian minute = gaussian::symmetric);

// What a step reads: values on a grid of times (first + k * sampling, in
// microseconds from year 0), per channel, with the span of indices that
// hold data.
class source {
public:
    virtual ~source() = default;
    std::int64_t first = 0, sampling = 0;
    // Per channel, the indices [first, last] the data span; first > last: none.
    std::vector<std::pair<std::int64_t, std::int64_t>> extent;
    // The values of channel c at indices [index, index + n), NaN where
    // missing; false with why for a read failure.
    virtual bool read(std::size_t c, std::int64_t index, int n, double* out, std::string& why) = 0;
};

// A series as a source.
class series_source : public source {
public:
    explicit series_source(series& s);
    bool read(std::size_t c, std::int64_t index, int n, double* out, std::string& why) override;

private:
    series& s_;
};

// Values in memory as a source (channels of equal length).
class memory_source : public source {
public:
    memory_source(std::int64_t first_time, std::int64_t step, std::vector<std::vector<double>> values);
    bool read(std::size_t c, std::int64_t index, int n, double* out, std::string& why) override;

private:
    std::vector<std::vector<double>> values_;
};

// One step over a source: its outputs as a source. The output grid's
// index 0 is the first output time at or after the input's first time.
class filtered : public source {
public:
    filtered(source& in, const step& s);
    bool read(std::size_t c, std::int64_t index, int n, double* out, std::string& why) override;
    // The output index of the first output time at or after t (microseconds).
    std::int64_t index_at(std::int64_t t) const;
    const step& which() const { return step_; }
    // Per channel, the outputs [first, last] whose windows lie within what
    // the input spans (extent, above, is the span of the data's times).
    std::vector<std::pair<std::int64_t, std::int64_t>> valid;

private:
    source& in_;
    const step& step_;
    std::vector<double> w_;
    double magnitude_ = 0;   // the sum of |w|
    double total_ = 0;       // the sum of w
    std::int64_t ratio_;     // inputs per output step
    std::int64_t lead_;      // input samples before the output's time
    std::int64_t base_;      // the input index of output 0's first input
    std::vector<double> buffer_;
    std::vector<std::int32_t> missing_before_;   // per buffer index: missing inputs before it
};

// A chain of steps over a source, its last step's outputs as a source.
struct pipeline {
    std::vector<std::unique_ptr<filtered>> stages;
    source& out() { return *stages.back(); }
};
// Builds the chain from in to the product; false with why when there is none,
// or when the input's times are not on the grid the first step needs.
bool make_pipeline(source& in, const step& product, pipeline& p, std::string& why, gaussian minute = gaussian::symmetric);

// The outputs [k0, k1] of the chain's last step that some channel can have,
// within [from, to] (microseconds from year 0; from > to: no window); false
// with why when there are none.
bool product_span(pipeline& p, std::int64_t from, std::int64_t to, std::int64_t& k0, std::int64_t& k1, std::string& why);
bool product_span(const filtered& last, std::int64_t from, std::int64_t to, std::int64_t& k0, std::int64_t& k1,
                  std::string& why);
// The product of in within [from, to], in memory: its first time and the
// values of each channel.
bool compute(source& in, const step& product, std::int64_t from, std::int64_t to, std::int64_t& first,
             std::vector<std::vector<double>>& values, std::string& why, gaussian minute = gaussian::symmetric);

// The text the product's dataset comment begins with: a line per step
// ("filter: ..."), then "filter.interval-type: ..." (for the IAGA-2002
// export).
std::string comment_of(const std::vector<const step*>& chain);
inline constexpr const char* interval_note = "filter.interval-type";
// The interval type a product's comment names; empty for none.
std::string interval_type_of(const std::string& comment);

// Writes the product of the series at paths into a new dataset at out
// (safely replaced), over [from, to] (microseconds from year 0; from > to:
// all the input holds), on threads threads. The channels keep their names,
// units and encodings; the header the input's fields and, first in its
// comment, what the product is. progress, when given, is told the share
// done. False with why.
struct write_settings {
    std::int64_t from = 1, to = 0;
    int threads = 1;
    int chunk = 1 << 14;   // outputs a thread computes at a time
    series::prefer prefer = series::prefer::none;
    bool honour_flags = true;   // flagged samples count as missing
    bool sync = false;
    gaussian minute = gaussian::symmetric;
    std::function<void(double)> progress;
};
struct write_result {
    std::int64_t values = 0, missing = 0;   // output values, of them missing
    std::int64_t first = 0, length = 0;     // the product's first time and length
};
bool write_product(const std::vector<std::string>& paths, const step& product, const std::string& out,
                   const write_settings& settings, write_result& result, std::string& why);

}   // namespace products
