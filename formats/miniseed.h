// miniSEED out of a dataset, through libmseed 2: one trace per channel,
// float32 samples in 4096-byte records, a new record sequence at every gap,
// start times to the microsecond; codes after SEED's conventions.
#pragma once

#include <vector>

#include "formats/format.h"

namespace formats::miniseed {

// The file settings.output. Without libmseed in the build, an error that
// says so.
export_result export_samples(source& src, const span& s, const export_settings& settings);

}   // namespace formats::miniseed
