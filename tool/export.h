// The writers of wqftool export (export.cpp, export_iaga.cpp, export_mseed.cpp).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tool/wqftool.h"

namespace tool {

struct export_settings {
    std::string output;
    std::map<std::string, std::string> records;   // IAGA-2002 header records set by options, by keyword
    std::string network, station, location;       // miniSEED codes
    std::vector<std::string> channel_codes;
    std::string line_ending;                      // IAGA-2002: "lf", "crlf" or "" (the file's own)
    bool keep_empty = false;                      // IAGA-2002: write days of missing samples only
};

// A CSV field, quoted when it holds a comma, a quote or a line break.
std::string csv_field(const std::string& text);

// One file per UTC day of [s.first, s.last] in the directory s.output.
int export_iaga(iwqf& d, const std::vector<chan*>& chans, const span& s, const export_settings& set);
// The file s.output, one trace per channel, split at gaps.
int export_miniseed(iwqf& d, const std::vector<chan*>& chans, const span& s, const export_settings& set);

}  // namespace tool
