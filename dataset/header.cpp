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

std::string name_refusal(const std::string& path) {
    if (name_reads_back(path)) return {};
    const std::string name = name_part(path);
    return "its dataset name '" + name +
           "' has leading, trailing or repeated blanks, tabs or line breaks, which the header cannot keep (it would "
           "read back as '" +
           collapse_blanks(name) + "' and the dataset would not open)";
}

namespace {

std::ostringstream classic_stream() {
    std::ostringstream s;
    s.imbue(std::locale::classic());
    return s;
}

}   // namespace

const std::string& code_name(int code) {
    static const std::string none = "***";
    return code >= 0 && code <= 4 ? chan::cod[code] : none;
}

namespace {

// A number as the header writes it, in the classic locale whatever the
// stream's: the header reads the same on every system.
template <class T>
std::string classic(T x) {
    std::ostringstream s = classic_stream();
    s << x;
    return s.str();
}

}   // namespace

void chan::section(std::ostream& out) const {
    out << "[channel]\n"
        << " offset{" << classic(offset) << "}\n"
        << " length{" << classic(length) << "}\n"
        << " channel{" << classic(channel) << "}\n"
        << " name{" << wrstr(name) << "}\n"
        << " unit{" << wrstr(unit) << "}\n"
        << " sensitivity{" << classic(sensitivity) << "}\n"
        << " scale{" << classic(scale) << "}\n"
        << " base{" << classic(base) << "}\n"
        << " rotation{" << classic(rotation) << "}\n"
        << " delay{" << delay.get() << "}\n"
        << " code{" << code_name(code) << "}\n"
        << " comment*{" << wrstr(comment) << "}\n"
        << " file{" << wrstr(name_part(file)) << "}\n";
}

void chan::wrs(std::ofstream& out) const { section(out); }

namespace {

// The whole header text into a stream whose locale is the classic one.
void write_header(const wqf& w, std::ostream& s, int magic_index) {
    s << iwqf::wqf_type_id[magic_index] << "\n[info]\n"
      << " version{" << classic(w.version) << "}\n"
      << " date{" << w.date.getstr(6) << "}\n"
      << " sampling{" << w.sampling.get() << "}\n"
      << " length{" << classic(w.length) << "}\n"
      << " channels{" << classic(w.chans.size()) << "}\n"
      << " site{" << wrstr(w.site) << "}\n"
      << " latitude{" << wrstr(w.latitude) << "}\n"
      << " longitude{" << wrstr(w.longitude) << "}\n"
      << " height{" << wrstr(w.height) << "}\n"
      << " comment*{" << wrstr(w.comment) << "}\n"
      << " file{" << wrstr(name_part(w.file)) << "}\n";
    for (const auto& c : w.chans)
        if (c) c->section(s);
    s << "[]\n";
}

}   // namespace

std::string wqf::text(int magic_index) const {
    std::ostringstream s = classic_stream();
    write_header(*this, s, magic_index);
    return s.str();
}

// Straight into the file: no copy of the text (a comment may be long).
void wqf::wrs(std::ofstream& out, int magic_index) const { write_header(*this, out, magic_index); }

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

}   // namespace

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
        const std::pair<const char*, double> numbers[] = {
            {"sensitivity", c->sensitivity}, {"scale", c->scale}, {"base", c->base}, {"rotation", c->rotation}};
        for (const auto& [key, x] : numbers)
            if (!number_reads_back(x)) return which + key;
        if (!text_reads_back(c->name)) return which + "name";
        if (!text_reads_back(c->unit)) return which + "unit";
        if (!interval_reads_back(c->delay)) return which + "delay";
    }
    return {};
}
