// Functions of the conversion core that only the tests call.
#pragma once

#include <string>

// The same as str2double for a float; parse_double's twin.
float str2flo(const std::string& text);
float parse_float(const char* begin, const char* end);
// day "." month "." year " " hour ":" minute ":" second
std::string to_dt_wqf(const std::string& year, const std::string& month, const std::string& day, const std::string& hour,
                      const std::string& minute, const std::string& second);
// first " " second
std::string merges(const std::string& first, const std::string& second);
