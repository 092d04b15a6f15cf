// The header text writer.
//
//   #wqfTXT0
//   [info]
//    version{100}            one blank, key, value in braces, LF
//    ...                     date, sampling, length, channels, site, latitude,
//                            longitude, height, comment*, file
//   [channel]                one section per channel, in list order:
//    offset{0}               length, channel, name, unit, sensitivity, scale,
//    ...                     base, rotation, delay, code, comment*, file
//   []
//
// Texts are written as they are with every "}" doubled; doubles with six
// significant digits; files by their name part only.
#include <algorithm>
#include <locale>
#include <sstream>
#include <utility>

#include "dataset/wqf.h"

const std::string iwqf::wqf_type_id[2] = {"#wqfTXT0", "#wqfBZ20"};
const std::string iwqf::ext = ".wqf";

std::ostream& operator<<(std::ostream& out, const wrstr& w) {
    for (char c : w.s) {
        out.put(c);
        if (c == '}') out.put('}');
    }
    return out;
}

std::size_t name_start(const std::string& path) {
    const std::size_t start = path.size() >= 2 && path[1] == ':' ? 2 : 0;   // after a drive prefix
    const std::size_t sep = path.find_last_of("/\\");
    return sep == std::string::npos || sep < start ? std::min(start, path.size()) : sep + 1;
}

std::string name_part(const std::string& path) { return path.substr(name_start(path)); }

std::string header_dir(const std::string& path) { return path.substr(0, name_start(path)); }

std::string collapse_blanks(const std::string& text) {
    std::string out;
    bool after_blank = true;
    for (char c : text) {
        if (!DT::blank(c)) {
            out += c;
            after_blank = false;
        } else if (!after_blank) {
            out += ' ';
            after_blank = true;
        }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

bool name_reads_back(const std::string& path) {
    const std::string name = name_part(path);
    return collapse_blanks(name) == name;
}

namespace {

std::ostringstream classic_stream() {
    std::ostringstream s;
    s.imbue(std::locale::classic());
    return s;
}

}  // namespace

const std::string& code_name(int code) {
    static const std::string none = "***";
    return code >= 0 && code <= 4 ? chan::cod[code] : none;
}

void chan::section(std::ostream& out) const {
    out << "[channel]\n"
        << " offset{" << offset << "}\n"
        << " length{" << length << "}\n"
        << " channel{" << channel << "}\n"
        << " name{" << wrstr(name) << "}\n"
        << " unit{" << wrstr(unit) << "}\n"
        << " sensitivity{" << sensitivity << "}\n"
        << " scale{" << scale << "}\n"
        << " base{" << base << "}\n"
        << " rotation{" << rotation << "}\n"
        << " delay{" << delay.get() << "}\n"
        << " code{" << code_name(code) << "}\n"
        << " comment*{" << wrstr(comment) << "}\n"
        << " file{" << wrstr(name_part(file)) << "}\n";
}

void chan::wrs(std::ofstream& out) const {
    std::ostringstream s = classic_stream();
    section(s);
    out << s.str();
}

std::string wqf::text(int magic_index) const {
    std::ostringstream s = classic_stream();
    s << wqf_type_id[magic_index] << "\n[info]\n"
      << " version{" << version << "}\n"
      << " date{" << date.getstr(6) << "}\n"
      << " sampling{" << sampling.get() << "}\n"
      << " length{" << length << "}\n"
      << " channels{" << chans.size() << "}\n"
      << " site{" << wrstr(site) << "}\n"
      << " latitude{" << wrstr(latitude) << "}\n"
      << " longitude{" << wrstr(longitude) << "}\n"
      << " height{" << wrstr(height) << "}\n"
      << " comment*{" << wrstr(comment) << "}\n"
      << " file{" << wrstr(name_part(file)) << "}\n";
    for (const auto& c : chans)
        if (c) c->section(s);
    s << "[]\n";
    return s.str();
}

void wqf::wrs(std::ofstream& out, int magic_index) const { out << text(magic_index); }

namespace {

// Whether a number comes back from its header text (six significant digits)
// as the same double.
bool number_reads_back(double x) {
    std::ostringstream out = classic_stream();
    out << x;
    std::istringstream in(out.str());
    in.imbue(std::locale::classic());
    double back;
    return static_cast<bool>(in >> back) && back == x;
}

bool text_reads_back(const std::string& text) { return collapse_blanks(text) == text; }

bool interval_reads_back(const DT::time& t) {
    DT::time back;
    return back.setSigned(t.get()) && back.micros == t.micros;
}

}  // namespace

std::string field_not_read_back(const iwqf& d) {
    DT::date date;
    if (d.date.micros < 0 || !date.set(d.date.getstr(6)) || date.micros != d.date.micros) return "date";
    if (!interval_reads_back(d.sampling)) return "sampling";
    const std::pair<const char*, const std::string*> texts[] = {
        {"site", &d.site}, {"latitude", &d.latitude}, {"longitude", &d.longitude}, {"height", &d.height}};
    for (const auto& [key, text] : texts)
        if (!text_reads_back(*text)) return key;
    for (const auto& c : d.chans) {
        if (!c) continue;
        const std::string which = "channel " + std::to_string(c->channel) + " ";
        const std::pair<const char*, double> numbers[] = {{"sensitivity", c->sensitivity},
                                                          {"scale", c->scale},
                                                          {"base", c->base},
                                                          {"rotation", c->rotation}};
        for (const auto& [key, x] : numbers)
            if (!number_reads_back(x)) return which + key;
        if (!text_reads_back(c->name)) return which + "name";
        if (!text_reads_back(c->unit)) return which + "unit";
        if (!interval_reads_back(c->delay)) return which + "delay";
    }
    return {};
}
