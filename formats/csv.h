// CSV: a header row "time" and the channels' names with units ("H [nT]"),
// then one row per sample, its time in ISO 8601 UTC and its values, empty
// fields for missing samples. pandas reads it with no format hint.
#pragma once

#include <string>
#include <vector>

#include "formats/format.h"

namespace formats::csv {

// A field, quoted when it holds a comma, a quote or a line break.
std::string field(const std::string& text);
// The rows of the channels over s into out; false when the sink failed, or
// with the read error in error.
bool write(series_channels& src, const span& s, text_sink& out, std::string& error);
// The file settings.output ("-": standard output).
export_result export_samples(series_channels& src, const span& s, const export_settings& settings);
// The format's row of the table.
const format& row();

}   // namespace formats::csv
