// miniSEED through libmseed 2: datasets out (one trace per channel, float32
// samples in 4096-byte records, a new record sequence at every gap, start
// times to the microsecond) and files in (every encoding libmseed decodes).
//
// An input gives one dataset per network, station, location and sample
// rate (10 Hz to one a day): a channel per SEED channel, named by its
// orientation letter when the channels are one instrument's (LFH LFE LFZ
// LFF give H E Z F), else by its code; integer samples as u4, others as f4.
// Records are placed on the grid of the earliest record's start, to the
// nearest sample (a tolerance of half a sample); a time no record reaches
// is missing, records that overlap must agree. The SEED codes are kept in
// the comment as the note "miniseed.codes: NET.STA.LOC.CHA ...".
#pragma once

#include <string>
#include <vector>

#include "converter/pipeline.h"
#include "formats/format.h"

namespace formats::miniseed {

// Keeps libmseed from printing: what it has to say, the callers report
// from its results. Called before every use of it.
void quiet_log();
// Whether the file begins with a miniSEED record, whatever its name.
bool detect(const input_file& input);
// The dataset an input named name gives: out_dir + the name without its extension.
std::string dataset_path(const std::string& out_dir, const std::string& name);
// The input into the dataset at base (a second network, station, location
// or rate into base + "_" NET.STA.LOC "_" sampling, said in result.warnings).
conversion_end convert(input_file& input, const std::string& base, const convert_options& options, convert_result& result);
// Whether the dataset d is what converting the input would give, as far as
// its records' headers tell: station, channels, sampling, start.
bool is_current(input_file& input, const iwqf& d, const convert_options& options);

// The file settings.output.
export_result export_samples(series_channels& src, const span& s, const export_settings& settings);
// The SEED channel codes the export gives channels of a sample rate (Hz):
// the band code of the rate, F, and the last letter of each name (LFH, LFE,
// LFZ, LFF), or the channel numbers' last digits where letters clash.
std::vector<std::string> channel_codes(const std::vector<const chan*>& chans, double rate);
// The format's row of the table (with or without libmseed in the build).
const format& row();

}   // namespace formats::miniseed
