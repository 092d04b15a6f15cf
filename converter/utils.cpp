// Paths, the directory listing, fields and date texts.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "converter/text.h"
#include "datetime/dts.h"

std::string slash(const char* path) {
    std::string s = path;
    if (!s.empty() && s.back() != '/') s += '/';
    return s;
}

bool input_name(const std::string& name) {
    if (name.size() <= 25) return false;
    const std::string end = name.substr(name.size() - 3);
    return end == "txt" || end == "TXT";
}

namespace {

bool is_directory(const std::string& directory, const dirent* e) {
    if (e->d_type == DT_DIR) return true;
    if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) return false;
    struct stat st;
    return stat((directory + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}   // namespace

std::vector<std::string> read_dir(const std::string& directory) {
    std::vector<std::string> names;
    DIR* d = opendir(directory.c_str());
    if (!d) return names;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (input_name(name) && !is_directory(directory, e)) names.push_back(name);
    }
    closedir(d);
    return names;
}

std::vector<std::string> spliter(const std::string& line) {
    std::vector<std::string> fields;
    for (std::size_t i = 0; i < line.size();) {
        while (i < line.size() && DT::blank(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !DT::blank(line[i])) ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

bool is_digits(const std::string& text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string filename_to_dt_wqf(const std::string& digits) {
    // A missing character becomes "?": it falls into the day, which the date
    // parser then refuses.
    std::string d = digits;
    if (d.size() < 8) d.resize(8, '?');
    return d.substr(6, 2) + "." + d.substr(4, 2) + "." + d.substr(0, 4) + " 00:00:00";
}

std::string to_dt_wqf(const std::string& year, const std::string& month, const std::string& day, const std::string& hour,
                      const std::string& minute, const std::string& second) {
    return day + "." + month + "." + year + " " + hour + ":" + minute + ":" + second;
}

std::string merges(const std::string& first, const std::string& second) { return first + " " + second; }

std::string number_text(double x) {
    char buf[32];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, x).ptr);
}

void append_item(std::string& list, const char* separator, const std::string& item) {
    if (!list.empty()) list += separator;
    list += item;
}
