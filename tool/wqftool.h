// wqftool: convert files into wqf datasets and look at them: convert, info,
// dump, plot, verify.
//
// Exit status: 0 all went well (verify: identical), 1 a dataset or file could
// not be read or verify found a difference, 2 a usage error. Every error names
// the file and the problem on standard error.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "dataset/wqf.h"

namespace tool {

// Samples per channel held at a time.
constexpr int block = 65536;

// Writes "wqftool: " + message and a line break on standard error; returns 1.
int error(const std::string& message);
// Writes the usage error and a hint; returns 2.
int usage_error(const std::string& message);

// Opens DATASET (with or without ".wqf") read only; false after an error message.
bool open_dataset(const std::string& name, iwqf& d);
// The time of a dataset index: date + index * sampling, whole seconds when
// date and sampling are whole seconds, else with six fraction digits; "out of
// range" where that lies outside the dates.
std::string time_text(const iwqf& d, std::int64_t index);
// The shortest text that reads back as the value (as a float when it is one).
std::string value_text(double v);
// Reads channel values at [index, index + n) into values; false after an
// error message naming the sample file.
bool read_block(chan& c, int n, double* values, std::int64_t index);
// Closes a channel's sample file until its next read, so that a dataset of
// many channels holds few descriptors.
void release(chan& c);
// Samples of all channels held at a time; each channel gets its share.
constexpr std::int64_t budget = 1 << 22;
// The block of one channel when channels are read side by side.
inline int block_for(std::size_t channels) {
    const std::int64_t share = channels > 0 ? budget / static_cast<std::int64_t>(channels) : block;
    return static_cast<int>(std::clamp<std::int64_t>(share, 1, block));
}

int info(const std::string& dataset);
int dump(const std::string& dataset, const std::string& from, const std::string& to, bool csv);
int plot(const std::string& dataset, const std::string& output, int width, int height);
int verify(const std::string& dataset, const std::string& source);
// wqftool convert: argv[0] is "convert", the options and inputs follow.
int convert(int argc, char** argv);

// The plot's panels: one per channel, stacked, inside the image.
struct panel { double x, y, w, h; };
std::vector<panel> plot_layout(int width, int height, int channels);

}  // namespace tool
