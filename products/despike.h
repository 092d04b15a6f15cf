// Spikes found by a Hampel filter: a sample is a spike when it lies further
// from the median of the window centred on it than threshold times the
// window's scaled median absolute deviation,
//
//   |x_i - m_i| > threshold * max(1.4826 * MAD_i, step)
//
// over the samples present in [i - window/2, i + window/2] (at least half
// the window), step the channel's stored resolution (a window of equal
// values has a MAD of 0, and one count away from them is no spike).
// Consecutive spikes of a channel are one span. Missing and flagged samples
// take no part. Nothing here prints or throws.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dataset/series.h"

namespace products {

struct despike_settings {
    int window = 61;        // samples, odd
    double threshold = 5;   // in scaled MADs
    int threads = 1;
    series::prefer prefer = series::prefer::none;
    bool honour_flags = true;               // flagged samples take no part
    std::function<void(double)> progress;   // told the share done
};

// A span of spikes of one channel (its position among the channels given).
struct spike {
    std::size_t channel = 0;
    std::int64_t first = 0, last = 0;   // series indices, both spikes
    double deviation = 0;               // the largest x - m among them (signed), in the channel's unit
    double scaled = 0;                  // that in scaled MADs
};

// The spikes of the channels at positions over [k0, k1] of the series at
// paths, each thread over a series of its own, in order of channel, then
// index, and how many samples were tested (present, with half a window
// around them); false with why for a read error or a bad setting.
bool find_spikes(const std::vector<std::string>& paths, const std::vector<std::size_t>& positions, std::int64_t k0,
                 std::int64_t k1, const despike_settings& settings, std::vector<spike>& out, std::int64_t& tested,
                 std::string& why);

// The Hampel test over values in memory (NaN missing), step as above: the
// spikes' indices into values. Values on whole steps are tested by counts
// of steps where the processor allows (the default) or, counted false, by
// the sorted window: the same spikes either way.
std::vector<spike> spikes_in(const std::vector<double>& values, int window, double threshold, double step,
                             bool counted = true);

}   // namespace products
