// wqftool serve: an archive over HTTP to the clients the field has. The
// archive is a folder with one folder per station, each holding that
// station's datasets (read as a series):
//
//   ARCHIVE/BOU/BOU2020....wqf ...   network --network (XX), station BOU
//                                    (the folder's name: 1 to 5 capitals or
//                                    digits), location empty, channels as the
//                                    miniSEED export codes them (LFH LFE LFZ
//                                    LFF for H E Z F at 1 Hz)
//
//   /fdsnws/dataselect/1/query   miniSEED (GET and POST), as wqftool export writes it, streamed
//   /fdsnws/station/1/query      level=network|station|channel, format=text|xml
//   /fdsnws/availability/1/extent, /query   format=text|json
//   /fdsnws/*/1/version, /application.wadl
//   /ws/data/                    id, starttime, endtime, elements, sampling_period, format=iaga2002|json
//
// Read only; the stations are the folders found at the start, and a request
// names them only through those codes, so nothing outside ARCHIVE is read.
// Errors as FDSN web services give them: 400 naming the parameter, 413 for
// a request too large, 204 (or nodata=404) for no data.
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>

#include "converter/text.h"
#include "formats/iaga2002.h"
#include "formats/miniseed.h"
#include "products/filter.h"
#include "tool/http.h"
#include "tool/json.h"
#include "tool/wqftool.h"

namespace tool {

namespace {

namespace fs = std::filesystem;

// Answers web requests from the datasets of an archive. serve_main reads the options, has
// open_archive fill the station list once, and registers one handler per address; after that the
// handlers only read the archive, apart from the lock around the log. A handler checks the
// parameters, picks stations and channels, clips the window to what each station holds and refuses
// a request that is too large, and opens the datasets anew from the kept paths. Samples are then
// streamed, while listings and JSON are built whole in memory first. Pointers to stations are
// passed around freely, so the list must not change once the server runs.
struct station {
    std::string code, dir;
    std::vector<std::string> paths;                 // its datasets
    // The three lists run in parallel: one index is the channel's position in the series, and the
    // same position is used to read its samples.
    std::vector<std::string> names, units, codes;   // per channel: name, unit, SEED code
    double rate = 0;                                // Hz
    // Both ends are inclusive. A station without any held sample never enters the list, so the two
    // are always real times.
    std::int64_t first = 0, last = 0;               // DT microseconds of the first and last sample held
    std::string latitude, longitude, height, site_name;
};

struct archive {
    std::string network = "XX";
    std::vector<station> stations;
    // 2 to the power 31, or 2147483648, counted over all channels and stations of one request.
    // Availability requests draw on the same limit.
    std::int64_t max_samples = std::int64_t{1} << 31;   // dataselect: samples a request may ask for
    // Enough for 4 elements at one value per second over 4 days: 4 x 4 x 86400 = 1382400.
    std::int64_t max_data_samples = 1382400;            // /ws/data: times x elements
    // Held while a log line is printed, so that lines of requests answered at the same time do not
    // mix.
    std::mutex log;
};

std::string upper(std::string s) {
    for (char& c : s) c = DT::upper(c);
    return s;
}

// Plain byte ranges are compared, so the locale has no say and lower case fails: BOU passes, bou
// and BOU-1 do not. The network code goes through the same test, with its own tighter length
// limit.
bool station_code_ok(const std::string& s) {
    if (s.empty() || s.size() > 5) return false;
    for (const char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// The stations of the archive, read once; false after the message.
bool open_archive(const std::string& root, archive& a) {
    std::error_code ec;
    std::vector<fs::path> dirs;
    // is_directory follows links, so the second test is what keeps linked folders out of the
    // archive.
    for (const auto& e : fs::directory_iterator(root, ec))
        if (e.is_directory(ec) && !e.is_symlink(ec)) dirs.push_back(e.path());
    if (ec) return error(root + ": cannot be read: " + ec.message()), false;
    // A directory is read in no particular order; sorting gives the station list, and so the
    // answers, the same order at each start.
    std::sort(dirs.begin(), dirs.end());
    for (const fs::path& d : dirs) {
        station s;
        s.code = d.filename().string();
        s.dir = d.string();
        if (!station_code_ok(s.code)) {
            error("warning: serve: " + s.dir + ": not a station's folder (1 to 5 capitals or digits): left out");
            continue;
        }
        std::string why;
        // Open only for this round of the loop. What the requests need later is copied into the
        // station, and they open the series again from its paths.
        series data;
        // The first step that fails leaves its reason in why and the second is then not tried. One
        // unreadable station costs a warning, not the whole archive.
        if (!expand_series({s.dir}, s.paths, why) || !data.open(s.paths, why)) {
            error("warning: serve: " + s.dir + ": left out: " + why);
            continue;
        }
        const iwqf& h = data.head();
        const span held = held_span(data);
        // Without a held sample there is no window to offer, and without a sampling interval no
        // rate. Skipping both here lets later code divide by the rate.
        if (held.last < held.first || h.sampling.micros <= 0) continue;
        DT::date t0, t1;
        h.time_at(held.first, t0);
        h.time_at(held.last, t1);
        s.first = t0.micros;
        s.last = t1.micros;
        // Microseconds per sample turned into samples per second: an interval of 1000000 gives 1
        // Hz, one of 60000000 gives 1/60 Hz.
        s.rate = 1e6 / static_cast<double>(h.sampling.micros);
        std::vector<const chan*> chans;
        // Names and units are filled in the same pass as the pointers, which keeps the positions
        // in step. The pointers are good only while data is open, which covers their use on the
        // next line.
        for (const auto& c : h.chans) chans.push_back(c.get()), s.names.push_back(c->name), s.units.push_back(c->unit);
        // The codes depend on the rate as well as on the channels, so the rate has to be set
        // first.
        s.codes = formats::miniseed::channel_codes(chans, s.rate);
        s.latitude = h.latitude;
        s.longitude = h.longitude;
        s.height = h.height;
        s.site_name = h.site;
        a.stations.push_back(std::move(s));
    }
    return true;
}

// ---- FDSN parameters ----

// Whether text matches a pattern of * and ?.
bool glob(const std::string& p, const std::string& t) {
    // Star is the place of the last * seen in the pattern and mark the place in the text up to
    // which that * has swallowed characters; npos means there is nothing to fall back on.
    std::size_t i = 0, j = 0, star = std::string::npos, mark = 0;
    // On a mismatch the last * takes one more character and matching resumes after it. With L*Z
    // and LFZZ: L matches, * first takes nothing, then F; the first Z matches but ends the pattern
    // too early, so * takes FZ and the last Z matches. Going back to the last * alone is enough,
    // so no recursion is needed.
    while (j < t.size()) {
        if (i < p.size() && (p[i] == '?' || p[i] == t[j])) ++i, ++j;
        else if (i < p.size() && p[i] == '*') star = i++, mark = j;
        else if (star != std::string::npos) i = star + 1, j = ++mark;
        else return false;
    }
    while (i < p.size() && p[i] == '*') ++i;
    // The text is used up here, and only stars may match nothing. LF* therefore matches LF, but
    // LF? does not.
    return i == p.size();
}

// True when one pattern of the list matches. Patterns are raised to capitals, so lfh finds LFH,
// while the text must be in capitals already, as the station and network codes are. A pattern of
// -- is the customary way to write an empty location and becomes an empty pattern, which matches
// only empty text.
bool any_of(const std::vector<std::string>& patterns, const std::string& text) {
    for (const std::string& p : patterns)
        if (glob(upper(p == "--" ? std::string() : p), text)) return true;
    return false;
}

// One line of a request: codes (comma lists of patterns) and a window.
struct selector {
    // A code that is not given stays at *, which matches everything.
    std::vector<std::string> net{"*"}, sta{"*"}, loc{"*"}, cha{"*"};
    // The widest possible window, so that an end not given drops out when the window is clipped
    // with max and min to what a station holds.
    std::int64_t start = std::numeric_limits<std::int64_t>::min(), end = std::numeric_limits<std::int64_t>::max();
    // Tell a time that was given from the defaults above; dataselect insists on both, the other
    // services do not.
    bool has_start = false, has_end = false;
};

// FDSN times: ISO 8601 with or without Z and fraction.
bool fdsn_time(const std::string& text, std::int64_t& micros) {
    // The result goes through a local, so micros keeps its value when the text is no time.
    DT::date t;
    if (!parse_time(text, t)) return false;
    micros = t.micros;
    return true;
}

// What read_query makes of a request. A GET gives exactly one line; a POST gives one for each
// selection line of its body, and with none of those no station can match.
struct query {
    std::map<std::string, std::string> params;   // by the long names
    std::vector<selector> lines;
    std::string why;   // the first refusal
};

// Short names are turned into the long ones before anything is looked up, so the handlers need to
// know one spelling only.
const std::map<std::string, std::string> aliases = {
    {"net", "network"}, {"sta", "station"},     {"loc", "location"},
    {"cha", "channel"}, {"start", "starttime"}, {"end", "endtime"},
};

// The parameters of a GET query or a POST body; false with why (400).
bool read_query(const http::request& q, const std::vector<std::string>& known, query& out) {
    // Takes the key by value because an alias is replaced in place. The check against known comes
    // after that, so the callers list long names only. A key that comes twice keeps its later
    // value.
    const auto take = [&](std::string key, const std::string& value) {
        if (const auto a = aliases.find(key); a != aliases.end()) key = a->second;
        if (std::find(known.begin(), known.end(), key) == known.end())
            return out.why = "unknown parameter '" + key + "'", false;
        out.params[key] = value;
        return true;
    };
    if (q.method == "POST") {
        std::istringstream body(q.body);
        for (std::string line; std::getline(body, line);) {
            // getline stops at the line feed, so a body with CRLF line ends leaves a carriage
            // return that would otherwise cling to the last field.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            // An equals sign is what tells a parameter line from a selection line. Blanks around
            // it are taken off, so "nodata = 404" reads as nodata and 404.
            if (const std::size_t eq = line.find('='); eq != std::string::npos) {
                if (!take(collapse_blanks(line.substr(0, eq)), collapse_blanks(line.substr(eq + 1)))) return false;
                continue;
            }
            std::istringstream f(line);
            std::string n, s, l, c, a, b;
            // All six fields are needed. An empty location cannot be written as nothing between
            // blanks, which is why clients send -- for it.
            if (!(f >> n >> s >> l >> c >> a >> b))
                return out.why = "a request line is not NET STA LOC CHA START END: '" + line + "'", false;
            selector sel;
            sel.net = comma_list(n), sel.sta = comma_list(s), sel.loc = comma_list(l), sel.cha = comma_list(c);
            if (!fdsn_time(a, sel.start) || !fdsn_time(b, sel.end))
                return out.why = "a time of '" + line + "' is no time", false;
            // Both times have just been parsed, so a POST line always has a full window.
            sel.has_start = sel.has_end = true;
            out.lines.push_back(sel);
        }
    } else {
        for (const auto& [k, v] : q.params)
            if (!take(k, v)) return false;
        selector sel;
        const auto list = [&](const char* key, std::vector<std::string>& to) {
            // The count comes first because [] on a missing key would add an empty entry, and the
            // default * would be replaced by an empty list.
            if (out.params.count(key)) to = comma_list(out.params[key]);
        };
        list("network", sel.net), list("station", sel.sta), list("location", sel.loc), list("channel", sel.cha);
        if (out.params.count("starttime")) {
            if (!fdsn_time(out.params["starttime"], sel.start)) return out.why = "starttime is no time", false;
            sel.has_start = true;
        }
        if (out.params.count("endtime")) {
            if (!fdsn_time(out.params["endtime"], sel.end)) return out.why = "endtime is no time", false;
            sel.has_end = true;
        }
        out.lines.push_back(sel);
    }
    // Equal times are allowed and ask for a single instant. A side that was not given has the
    // extreme value and so never fails this test.
    for (const selector& s : out.lines)
        if (s.start > s.end) return out.why = "endtime is before starttime", false;
    if (out.params.count("nodata") && out.params["nodata"] != "204" && out.params["nodata"] != "404")
        return out.why = "nodata is 204 or 404", false;
    return true;
}

// Returns nothing, so a handler can refuse and leave in one statement: return fail(...).
void fail(http::response& res, int status, const std::string& why) {
    res.status = status;
    res.set_content("Error " + std::to_string(status) + ": " + why + "\n", "text/plain; charset=utf-8");
}

// A 204 answer carries no body by the rules of HTTP, so text is set only for 404. The query is not
// const because [] adds an empty nodata when it was not given, which then means 204.
void no_data(http::response& res, query& q) {
    res.status = q.params["nodata"] == "404" ? 404 : 204;
    if (res.status == 404) res.set_content("Error 404: no data\n", "text/plain");
}

// The station's channels a selector matches, by position.
std::vector<std::size_t> matched(const archive& a, const station& s, const selector& sel) {
    std::vector<std::size_t> out;
    // The location of every station here is empty, so the location patterns are tried on empty
    // text: * and -- let it through, 00 does not. An empty result means that the selector does not
    // touch this station.
    if (!any_of(sel.net, a.network) || !any_of(sel.sta, s.code) || !any_of(sel.loc, "")) return out;
    for (std::size_t c = 0; c < s.codes.size(); ++c)
        if (any_of(sel.cha, s.codes[c])) out.push_back(c);
    return out;
}

// Six digits keep the full microsecond, so a client can send a time from one answer back in a
// request and hit the same sample.
std::string iso(std::int64_t micros, int digits = 6) {
    DT::date d;
    d.micros = micros;
    return d.iso(digits);
}

// ---- dataselect ----

struct cut {
    // Points into the archive's station list, which outlives the requests, so a cut can be copied
    // into the stream without copying the station.
    const station* s;
    std::vector<std::size_t> channels;
    std::int64_t from, to;   // DT microseconds, within what it holds
};

// Works in two passes. The first only computes with what was noted at the start, so refusals and
// "no data" are settled before any dataset is opened; the second streams. Once the stream has
// begun the status can no longer change, so a failure there can only end it with false.
void dataselect(archive& a, const http::request& rq, http::response& res) {
    query q;
    if (!read_query(rq,
                    {"network", "station", "location", "channel", "starttime", "endtime", "format", "nodata", "quality",
                     "minimumlength", "longestonly"},
                    q))
        return fail(res, 400, q.why);
    if (q.params.count("format") && q.params["format"] != "miniseed") return fail(res, 400, "format is miniseed");
    std::vector<cut> cuts;
    std::int64_t samples = 0;
    for (const selector& sel : q.lines) {
        if (!sel.has_start || !sel.has_end) return fail(res, 400, "starttime and endtime are needed");
        for (const station& s : a.stations) {
            const auto chosen = matched(a, s, sel);
            // The part of the window that the station holds; from greater than to means the two do
            // not overlap.
            const std::int64_t from = std::max(sel.start, s.first), to = std::min(sel.end, s.last);
            if (chosen.empty() || from > to) continue;
            // Duration times rate, plus one because both ends count, times the channels. An hour
            // at 1 Hz with 4 channels gives (3600 + 1) x 4 = 14404. Gaps are counted as if they
            // held samples, so the sum is an upper estimate.
            samples += static_cast<std::int64_t>((static_cast<double>(to - from) / 1e6 * s.rate + 1) *
                                                 static_cast<double>(chosen.size()));
            cuts.push_back({&s, chosen, from, to});
        }
    }
    if (samples > a.max_samples)
        return fail(res, 413,
                    "the request asks for " + std::to_string(samples) + " samples, more than " +
                        std::to_string(a.max_samples) + ": ask for less");
    if (cuts.empty()) return no_data(res, q);
    const std::string network = a.network;
    // Cuts and network are captured by value, so the stream does not lean on variables of a call
    // that may have returned.
    http::stream_answer(res, "application/vnd.fdsn.mseed", [cuts, network](int fd) {
        for (const cut& c : cuts) {
            series data;
            std::string why;
            if (!data.open(c.s->paths, why)) return false;
            const iwqf& h = data.head();
            // One microsecond past the end, minus one index, gives the last sample at or before
            // the end. With samples each second and an end at exactly 2 s, the first index after
            // it is 3, so the last one taken is 2.
            span w{first_index_at(h, c.from), first_index_at(h, c.to + 1) - 1};
            w.last = std::min(w.last, data.length() - 1);
            // A window that falls between two samples holds none: at one sample a minute, 00:00:10
            // to 00:00:50 gives first 1 and last 0. The other cuts still go out.
            if (w.last < w.first) continue;
            std::vector<std::size_t> positions = c.channels;
            series_channels src(data, positions);
            formats::export_settings set;
            // The exporter takes a path to write to. On Linux this path names the descriptor
            // already open for the answer, so the records go straight to the client without a file
            // between.
            set.output = "/proc/self/fd/" + std::to_string(fd);
            set.network = network;
            set.station = c.s->code;
            // Pushed in the order of the positions, since code and channel are paired by their
            // place in the list.
            for (const std::size_t k : c.channels) set.channel_codes.push_back(c.s->codes[k]);
            if (!formats::miniseed::export_samples(src, w, set).ok()) return false;
        }
        return true;
    });
}

// ---- station ----

std::string xml_text(const std::string& s) {
    // Covers what could end a text or an attribute in double quotes. Each character of the input
    // is looked at once, so the ampersand of an entity just written is not escaped again: a<b&c
    // becomes a&lt;b&amp;c.
    std::string o;
    for (const char c : s)
        o += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : c == '"' ? "&quot;" : std::string(1, c);
    return o;
}

std::string number_or_zero(const std::string& s) {
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // The text itself is returned, not the parsed value, so its digits stay as the dataset has
    // them. The empty text needs its own test because strtod then stops at the end as if all had
    // been read. "12.5" stays, while "12.5 m" and "nan" become 0, which keeps the XML and JSON
    // well formed.
    return s.empty() || *end || !std::isfinite(v) ? "0" : s;
}

// Geographic longitude in -180..180, as StationXML has it.
std::string longitude_of(const std::string& s) {
    double v = std::strtod(number_or_zero(s).c_str(), nullptr);
    // Datasets may count longitude eastward from 0 to 360: 254.75 becomes -105.25, while 180 stays
    // as it is.
    if (v > 180) v -= 360;
    return json_number(v);
}

// The orientation of a channel, from its code's last letter: azimuth and dip.
std::pair<double, double> orientation(char c) {
    // Azimuth is in degrees clockwise from north, and dip is positive downward as FDSN has it, so
    // Z pointing down is 90. D is given the direction of E. Letters not listed, F among them, have
    // no direction of their own and get zeros. The caller takes the last letter of a code, which
    // must therefore not be empty.
    switch (c) {
    case 'X':
    case 'H':
    case 'N': return {0, 0};
    case 'Y':
    case 'E': return {90, 0};
    case 'D': return {90, 0};
    case 'Z': return {0, 90};
    default: return {0, 0};
    }
}

void station_query(archive& a, const http::request& rq, http::response& res) {
    query q;
    if (!read_query(rq,
                    {"network", "station", "location", "channel", "starttime", "endtime", "level", "format", "nodata",
                     "includerestricted", "includeavailability", "matchtimeseries"},
                    q))
        return fail(res, 400, q.why);
    const std::string level = q.params.count("level") ? q.params["level"] : "station";
    const std::string format = q.params.count("format") ? q.params["format"] : "xml";
    if (level != "network" && level != "station" && level != "channel" && level != "response")
        return fail(res, 400, "level is network, station, channel or response");
    if (format != "text" && format != "xml") return fail(res, 400, "format is text or xml");
    // A station that passed, with the positions of the channels to list.
    struct hit {
        const station* s;
        std::vector<std::size_t> channels;
    };
    std::vector<hit> hits;
    for (const station& s : a.stations)
        for (const selector& sel : q.lines) {
            const auto chosen = matched(a, s, sel);
            // Tests only whether the window and the station's holdings overlap; the times in the
            // answer are the station's own and are not cut to the window. A request without times
            // passes for every station.
            if (chosen.empty() || sel.start > s.last || sel.end < s.first) continue;
            hits.push_back({&s, chosen});
            // Leaves the selectors once one has matched, so a station is listed once and counted
            // once in TotalStations.
            break;
        }
    if (hits.empty()) return no_data(res, q);
    std::ostringstream o;
    if (format == "text") {
        if (level == "network") {
            o << "#Network | Description | StartTime | EndTime | TotalStations\n";
            // The network's window is the widest over the stations that matched, not over the
            // whole archive. The list is not empty here, so starting from its first entry is
            // sound.
            std::int64_t first = hits[0].s->first, last = hits[0].s->last;
            for (const hit& h : hits) first = std::min(first, h.s->first), last = std::max(last, h.s->last);
            // The first 19 characters are the date and time to the second, without the closing Z.
            // The other tables keep 26, which is the same with six decimals.
            o << a.network << " | wqftool serve | " << iso(first, 0).substr(0, 19) << " | " << iso(last, 0).substr(0, 19)
              << " | " << hits.size() << "\n";
        } else if (level == "station") {
            o << "#Network | Station | Latitude | Longitude | Elevation | SiteName | StartTime | EndTime\n";
            for (const hit& h : hits)
                o << a.network << " | " << h.s->code << " | " << number_or_zero(h.s->latitude) << " | "
                  << longitude_of(h.s->longitude) << " | " << number_or_zero(h.s->height) << " | " << h.s->site_name << " | "
                  << iso(h.s->first).substr(0, 26) << " | " << iso(h.s->last).substr(0, 26) << "\n";
        } else {
            o << "#Network | Station | Location | Channel | Latitude | Longitude | Elevation | Depth | Azimuth | Dip | "
                 "SensorDescription | Scale | ScaleFreq | ScaleUnits | SampleRate | StartTime | EndTime\n";
            for (const hit& h : hits)
                for (const std::size_t c : h.channels) {
                    // Worked out from the SEED code and not from the channel's name, so text and
                    // XML answers agree on the direction.
                    const auto [az, dip] = orientation(h.s->codes[c].back());
                    o << a.network << " | " << h.s->code << " |  | " << h.s->codes[c] << " | "
                      << number_or_zero(h.s->latitude) << " | " << longitude_of(h.s->longitude) << " | "
                      << number_or_zero(h.s->height) << " | 0 | " << json_number(az) << " | " << json_number(dip)
                      << " | magnetometer " << h.s->names[c] << " | 1 | 0 | "
                      << (h.s->units[c].empty() ? "nT" : h.s->units[c]) << " | " << json_number(h.s->rate) << " | "
                      << iso(h.s->first).substr(0, 26) << " | " << iso(h.s->last).substr(0, 26) << "\n";
                }
        }
        res.set_content(o.str(), "text/plain");
        return;
    }
    // The system clock counts from the Unix epoch and DT from its own zero, so DT::unix_epoch is
    // added before the time is written out.
    o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<FDSNStationXML xmlns=\"http://www.fdsn.org/xml/station/1\" schemaVersion=\"1.1\">\n"
      << "<Source>wqftool serve</Source>\n<Created>"
      << iso(DT::unix_epoch +
                 std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                     .count(),
             0)
      << "</Created>\n<Network code=\"" << xml_text(a.network) << "\">\n";
    for (const hit& h : hits) {
        const station& s = *h.s;
        // StationXML fixes the order of the elements inside a station, so position, site and
        // channels must stay in this order. Names from the dataset are escaped, and a station
        // without a site name shows its code, so that Name is never empty.
        o << "<Station code=\"" << xml_text(s.code) << "\" startDate=\"" << iso(s.first) << "\" endDate=\"" << iso(s.last)
          << "\">\n<Latitude>" << number_or_zero(s.latitude) << "</Latitude>\n<Longitude>" << longitude_of(s.longitude)
          << "</Longitude>\n<Elevation>" << number_or_zero(s.height) << "</Elevation>\n<Site><Name>"
          << xml_text(s.site_name.empty() ? s.code : s.site_name) << "</Name></Site>\n";
        // Response level gives the same elements as channel level; network and station level stop
        // at the station.
        if (level == "channel" || level == "response")
            for (const std::size_t c : h.channels) {
                const auto [az, dip] = orientation(s.codes[c].back());
                o << "<Channel code=\"" << s.codes[c] << "\" locationCode=\"\" startDate=\"" << iso(s.first)
                  << "\" endDate=\"" << iso(s.last) << "\">\n<Latitude>" << number_or_zero(s.latitude)
                  << "</Latitude>\n<Longitude>" << longitude_of(s.longitude) << "</Longitude>\n<Elevation>"
                  << number_or_zero(s.height) << "</Elevation>\n<Depth>0</Depth>\n<Azimuth>" << json_number(az)
                  << "</Azimuth>\n<Dip>" << json_number(dip) << "</Dip>\n<SampleRate>" << json_number(s.rate)
                  << "</SampleRate>\n</Channel>\n";
            }
        o << "</Station>\n";
    }
    o << "</Network>\n</FDSNStationXML>\n";
    res.set_content(o.str(), "application/xml");
}

// ---- availability ----

void availability(archive& a, const http::request& rq, http::response& res, bool extent) {
    // Finds the stretches without a gap by walking through the held flags of each chosen channel,
    // not the values. Both addresses share this walk; extent only decides whether the answer gives
    // one line per channel or one per stretch.
    query q;
    if (!read_query(rq,
                    {"network", "station", "location", "channel", "starttime", "endtime", "format", "nodata", "quality",
                     "merge", "orderby", "limit", "includerestricted", "mergegaps", "show"},
                    q))
        return fail(res, 400, q.why);
    const std::string format = q.params.count("format") ? q.params["format"] : "text";
    if (format != "text" && format != "json" && format != "geocsv" && format != "request")
        return fail(res, 400, "format is text or json");
    struct spans_of {
        const station* s;
        std::size_t c;
        std::vector<std::pair<std::int64_t, std::int64_t>> spans;   // DT microseconds, both held
    };
    std::vector<spans_of> found;
    // One allowance for the whole request, counted down station by station. A year at 1 Hz with 4
    // channels costs 31536000 x 4 = 126144000, so the default covers about 17 of these.
    std::int64_t budget = a.max_samples;
    for (const station& s : a.stations)
        for (const selector& sel : q.lines) {
            const auto chosen = matched(a, s, sel);
            const std::int64_t from = std::max(sel.start, s.first), to = std::min(sel.end, s.last);
            if (chosen.empty() || from > to) continue;
            series data;
            std::string why;
            if (!data.open(s.paths, why)) return fail(res, 500, why);
            const iwqf& h = data.head();
            const std::int64_t k0 = first_index_at(h, from), k1 = std::min(first_index_at(h, to + 1) - 1, data.length() - 1);
            // Charged before the flags of this station are read, so a window that is too long is
            // refused without walking through it. A window between two samples gives k1 = k0 - 1
            // and costs nothing.
            budget -= (k1 - k0 + 1) * static_cast<std::int64_t>(chosen.size());
            if (budget < 0) return fail(res, 413, "the request spans more samples than " + std::to_string(a.max_samples));
            for (const std::size_t c : chosen) {
                spans_of f{&s, c, {}};
                std::vector<char> held;
                // The index where the open stretch began, or -1 for none; indices are never
                // negative, so the two cannot be confused.
                std::int64_t run = -1;
                // Takes the last held index, not the one after it, and leaves run at -1, ready for
                // the next stretch.
                const auto close_run = [&](std::int64_t end) {
                    DT::date t0, t1;
                    h.time_at(run, t0);
                    h.time_at(end, t1);
                    f.spans.emplace_back(t0.micros, t1.micros);
                    run = -1;
                };
                // Reads block by block to bound the memory used. Run lives outside this loop, so a
                // stretch that crosses from one block into the next stays whole.
                for (std::int64_t i = k0; i <= k1; i += block) {
                    const int n = static_cast<int>(std::min<std::int64_t>(block, k1 + 1 - i));
                    if (!data.holds(c, i, n, held, why)) return fail(res, 500, why);
                    for (int k = 0; k < n; ++k) {
                        // With flags 1 1 0 1 from index 10: run becomes 10, the 0 at 12 closes 10
                        // to 11, and 13 opens a new stretch. A stretch of a single sample has
                        // equal start and end.
                        if (held[static_cast<std::size_t>(k)] && run < 0) run = i + k;
                        else if (!held[static_cast<std::size_t>(k)] && run >= 0) close_run(i + k - 1);
                    }
                }
                // A stretch that lasts to the end of the window meets no gap that would close it;
                // in the example above this gives 13 to 13.
                if (run >= 0) close_run(k1);
                // Channels with nothing held in the window are left out, which is what lets the
                // code below use front and back without a test.
                if (!f.spans.empty()) found.push_back(std::move(f));
            }
            // One matching selector is enough for a station; going on could list the same channel
            // twice.
            break;
        }
    if (found.empty()) return no_data(res, q);
    std::ostringstream o;
    if (format == "json") {
        o << "{\"created\": "
          << json_text(iso(DT::unix_epoch + std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count(),
                           0))
          << ", \"version\": 1.0, \"datasources\": [";
        for (std::size_t k = 0; k < found.size(); ++k) {
            const spans_of& f = found[k];
            o << (k ? ", " : "") << "{\"network\": " << json_text(a.network) << ", \"station\": " << json_text(f.s->code)
              << ", \"location\": \"\", \"channel\": " << json_text(f.s->codes[f.c]) << ", \"quality\": \"M\""
              << ", \"samplerate\": " << json_number(f.s->rate);
            // The stretches were found in rising order, so the first start and the last end bound
            // them all. Each branch writes the brace that closes its own object.
            if (extent)
                o << ", \"earliest\": " << json_text(iso(f.spans.front().first))
                  << ", \"latest\": " << json_text(iso(f.spans.back().second)) << ", \"timespanCount\": " << f.spans.size()
                  << ", \"restriction\": \"OPEN\"}";
            else {
                o << ", \"timespans\": [";
                for (std::size_t i = 0; i < f.spans.size(); ++i)
                    o << (i ? ", " : "") << "[" << json_text(iso(f.spans[i].first)) << ", "
                      << json_text(iso(f.spans[i].second)) << "]";
                o << "]}";
            }
        }
        o << "]}\n";
        res.set_content(o.str(), "application/json");
        return;
    }
    o << (extent ? "#Network Station Location Channel Quality SampleRate Earliest Latest TimeSpans Restriction\n"
                 : "#Network Station Location Channel Quality SampleRate Earliest Latest\n");
    for (const spans_of& f : found) {
        // The part that is the same for each line of a channel. Fields are split at blanks, so the
        // empty location has to be written as --.
        const std::string lead =
            a.network + " " + f.s->code + " -- " + f.s->codes[f.c] + " M " + json_number(f.s->rate) + " ";
        if (extent)
            o << lead << iso(f.spans.front().first) << " " << iso(f.spans.back().second) << " " << f.spans.size()
              << " OPEN\n";
        else
            for (const auto& [t0, t1] : f.spans) o << lead << iso(t0) << " " << iso(t1) << "\n";
    }
    res.set_content(o.str(), "text/plain");
}

// ---- /ws/data ----

// A private folder under TMPDIR for one request, removed with what it holds.
struct tmpdir_guard {
    // Stays empty until make succeeds, and the destructor then has nothing to remove.
    std::string path;
    bool make() {
        const char* t = std::getenv("TMPDIR");
        // An empty TMPDIR counts as not set. mkdtemp replaces the six X in the string itself and
        // creates the folder for its owner only, so requests running at the same time get
        // different folders.
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/wqftool-serve-XXXXXX";
        if (!::mkdtemp(tmpl.data())) return false;
        path = tmpl;
        return true;
    }
    ~tmpdir_guard() {
        // The error_code form does not throw on a failed removal, which a destructor must not do.
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// Reads a window of one station, making a product first when another sampling period is asked for,
// and answers in IAGA-2002 or JSON. The checks come first and run from cheap to costly: names,
// period, times, then size, and only after these is a folder made or a dataset opened.
void ws_data(archive& a, const http::request& rq, http::response& res) {
    for (const auto& [k, v] : rq.params)
        if (k != "id" && k != "starttime" && k != "endtime" && k != "elements" && k != "sampling_period" && k != "format" &&
            k != "type")
            return fail(res, 400, "unknown parameter '" + k + "'");
    // Station codes are capitals, so id=bou finds BOU. The same code, and not the client's
    // spelling, goes into the answer.
    const std::string id = upper(rq.get_param_value("id"));
    const station* s = nullptr;
    for (const station& x : a.stations)
        if (x.code == id) s = &x;
    if (!s) return fail(res, 400, "id: no station '" + rq.get_param_value("id") + "'");
    const std::string format = rq.has_param("format") ? rq.get_param_value("format") : "iaga2002";
    if (format != "iaga2002" && format != "json") return fail(res, 400, "format is iaga2002 or json");
    // Text that is no number gives 0, which the table below does not have, so it is refused there.
    // Without the parameter the station's own interval is used: a rate of 1/60 Hz gives 60.
    std::int64_t period_s = rq.has_param("sampling_period") ? std::atoll(rq.get_param_value("sampling_period").c_str())
                                                            : static_cast<std::int64_t>(std::llround(1 / s->rate));
    const std::map<std::int64_t, const char*> products = {{1, "1s"}, {60, "1min"}, {3600, "1h"}, {86400, "1d"}};
    // Applies to the default as well: a station sampled every 10 s has to be asked for one of the
    // four periods. It also keeps 0 out of the division further down.
    if (!products.count(period_s)) return fail(res, 400, "sampling_period is 1, 60, 3600 or 86400");
    std::int64_t from = s->first, to = s->last;
    if (rq.has_param("starttime") && !fdsn_time(rq.get_param_value("starttime"), from))
        return fail(res, 400, "starttime is no time");
    if (rq.has_param("endtime") && !fdsn_time(rq.get_param_value("endtime"), to))
        return fail(res, 400, "endtime is no time");
    // Whole-number division drops the time of day, so a last sample at 13:20 gives 00:00 of that
    // day. This runs after the parsing above and leaves a given start alone.
    if (!rq.has_param("starttime")) from = s->last / DT::us_per_day * DT::us_per_day;   // the last day held
    // One day from the start, less one period, because the end is inclusive: one-minute values run
    // from 00:00 to 23:59, which makes 1440 and not 1441.
    if (!rq.has_param("endtime")) to = from + DT::us_per_day - period_s * 1000000;
    if (from > to) return fail(res, 400, "endtime is before starttime");
    std::vector<std::string> elements = rq.has_param("elements") ? comma_list(rq.get_param_value("elements")) : s->names;
    // Both ends count: 00:00 to 23:59 at 60 s is 86340 / 60 + 1 = 1440 times. With 4 elements the
    // request weighs 5760 against the limit.
    const std::int64_t times = (to - from) / (period_s * 1000000) + 1;
    if (times * static_cast<std::int64_t>(elements.size()) > a.max_data_samples)
        return fail(res, 400,
                    "the request asks for " + std::to_string(times * static_cast<std::int64_t>(elements.size())) +
                        " samples (times x elements), more than " + std::to_string(a.max_data_samples) +
                        ": ask for a shorter window or fewer elements");
    // The samples, or the product asked for, as a dataset in a folder of the request's own.
    auto work = std::make_shared<tmpdir_guard>();
    // Held through a shared pointer because the stream below keeps a share: the folder must last
    // until the answer is written, and it goes when the last holder does.
    if (!work->make()) return fail(res, 500, "no temporary folder");
    std::vector<std::string> source = s->paths;
    const std::int64_t native = static_cast<std::int64_t>(std::llround(1 / s->rate));
    // At its own period the station's datasets are read in place and the folder stays empty.
    if (period_s != native) {
        products::write_settings set;
        set.threads = 4;
        set.from = from;
        set.to = to;
        std::string why;
        products::write_result made;
        const products::step* step = products::find_step(products.at(period_s));
        // A period may be in the table and still not be possible for this station, in which case
        // why says so and the client gets it as a 400.
        if (!step || !products::write_product(s->paths, *step, work->path + "/p", set, made, why))
            return fail(res, 400, "sampling_period " + std::to_string(period_s) + ": " + why);
        // From here on both cases are the same: one list of datasets to open, be it the station's
        // or the product just made.
        source = {work->path + "/p"};
    }
    // The selection made here, not by select(), whose refusal of a channel
    // goes to standard error: here it is the answer.
    auto sel = std::make_shared<selection>();
    std::string why;
    if (!sel->data.open(source, why)) return fail(res, 500, why);
    if (!pick_channels(sel->data.head(), elements, sel->positions, why)) return fail(res, 400, "elements: " + why);
    // The times go in as text because select_span takes them so; six decimals make the round trip
    // exact to the microsecond.
    if (select_span(sel->data, iso(from), iso(to), sel->s) != 0) {
        // This service has no nodata parameter, so an empty query is passed and the answer is 204.
        query none;
        return no_data(res, none);
    }
    const std::string network = a.network;
    if (format == "iaga2002") {
        // Captures sel and work by value and so shares them: the open series and the folder its
        // files may lie in both stay until the last record is out.
        http::stream_answer(res, "text/plain", [sel, work, id](int fd) {
            formats::export_settings set;
            set.output = "/proc/self/fd/" + std::to_string(fd);
            set.period = "year";
            // Puts the requested station's code in the header record, whatever the dataset itself
            // calls the site.
            set.records["IAGA CODE"] = id;
            auto src = sel->source();
            return iaga2002::export_samples(src, sel->s, set).ok();
        });
        return;
    }
    // JSON in the service's shape: metadata, times, and a list of values per element.
    const iwqf& h = sel->data.head();
    std::ostringstream o;
    // The coordinates are longitude, latitude and height, in this order.
    o << "{\"type\": \"Timeseries\", \"metadata\": {\"intermagnet\": {\"imo\": {\"iaga_code\": " << json_text(id)
      << ", \"name\": " << json_text(h.site) << ", \"coordinates\": [" << longitude_of(h.longitude) << ", "
      << number_or_zero(h.latitude) << ", " << number_or_zero(h.height) << "]}, \"reported_orientation\": ";
    std::string orientation_text;
    // The element names are strung together, so H, E, Z and F give HEZF.
    for (const std::string& e : elements) orientation_text += e;
    o << json_text(orientation_text) << ", \"data_type\": "
      << json_text(products::data_type_of(h.comment).empty() ? "variation" : products::data_type_of(h.comment))
      << ", \"sampling_period\": " << period_s << "}, \"status\": 200, \"generated\": "
      << json_text(iso(DT::unix_epoch + std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count(),
                       0))
      << "}, \"times\": [";
    // Both ends of the span are inclusive. The times and each list of values have this same
    // length, so a client can pair them by place.
    const std::int64_t n = sel->s.last - sel->s.first + 1;
    for (std::int64_t i = 0; i < n; ++i) {
        DT::date t;
        h.time_at(sel->s.first + i, t);
        o << (i ? ", " : "") << json_text(iso(t.micros, 3));
    }
    o << "], \"values\": [";
    std::vector<double> v(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
    // The k-th position belongs to the k-th requested element, so the answer keeps the order of
    // the request. The buffer v is used again for each channel and must be written out before the
    // next read.
    for (std::size_t k = 0; k < sel->positions.size(); ++k) {
        if (!sel->data.read(sel->positions[k], sel->s.first, static_cast<int>(n), v.data(), why)) return fail(res, 500, why);
        o << (k ? ", " : "") << "{\"id\": " << json_text(elements[k])
          << ", \"metadata\": {\"element\": " << json_text(elements[k]) << ", \"network\": " << json_text(network)
          << ", \"station\": " << json_text(id) << ", \"sampling_period\": " << period_s << "}, \"values\": [";
        for (std::int64_t i = 0; i < n; ++i) o << (i ? ", " : "") << json_number(v[static_cast<std::size_t>(i)]);
        o << "]}";
    }
    o << "]}\n";
    res.set_content(o.str(), "application/json");
}

// ---- the server ----

const char* const wadl =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<application xmlns=\"http://wadl.dev.java.net/2009/02\">\n"
    "<resources base=\"/fdsnws/dataselect/1/\"><resource path=\"query\">\n"
    "<method name=\"GET\"><request>\n"
    "<param name=\"network\" style=\"query\" type=\"xs:string\"/><param name=\"station\" style=\"query\" "
    "type=\"xs:string\"/>\n"
    "<param name=\"location\" style=\"query\" type=\"xs:string\"/><param name=\"channel\" style=\"query\" "
    "type=\"xs:string\"/>\n"
    "<param name=\"starttime\" style=\"query\" type=\"xs:dateTime\"/><param name=\"endtime\" style=\"query\" "
    "type=\"xs:dateTime\"/>\n"
    "<param name=\"format\" style=\"query\" default=\"miniseed\"/><param name=\"nodata\" style=\"query\" default=\"204\"/>\n"
    "</request><response status=\"200\"><representation mediaType=\"application/vnd.fdsn.mseed\"/></response>\n"
    "<response status=\"204 400 404 413\"/></method>\n"
    "<method name=\"POST\"><response status=\"200\"><representation "
    "mediaType=\"application/vnd.fdsn.mseed\"/></response></method>\n"
    "</resource></resources>\n</application>\n";

int serve_main(int argc, char** argv);

const std::string serve_help =
    "Usage: wqftool serve ARCHIVE [--bind ADDRESS] [--port N] [--network NT]\n"
    "Serves an archive, a folder with one folder per station (ARCHIVE/BOU/...,\n"
    "each holding that station's datasets, read as a series), read only, to\n"
    "the clients of the field:\n"
    "  /fdsnws/dataselect/1/query        miniSEED, GET or POST (FDSN dataselect 1)\n"
    "  /fdsnws/station/1/query           level=network|station|channel,\n"
    "                                    format=text|xml (FDSN station 1)\n"
    "  /fdsnws/availability/1/extent, /query   format=text|json\n"
    "  /ws/data/?id=BOU&starttime=&endtime=&elements=H,E,Z,F&sampling_period=\n"
    "      1|60|3600|86400&format=iaga2002|json   (as USGS's data service)\n"
    "Codes: network --network (XX), station the folder's name, location empty,\n"
    "channel as the miniSEED export gives it (LFH for H at 1 Hz).\n"
    "\n"
    "      --bind ADDRESS    the address to listen on (default 127.0.0.1)\n"
    "      --port N          the port (default 8080; 0: any free one)\n"
    "      --network NT      the network code (default XX)\n"
    "      --max-samples N   samples a dataselect or availability request may\n"
    "                        span (default 2147483648)\n"
    "      --max-data-samples N\n"
    "                        times x elements a /ws/data request may ask for\n"
    "                        (default 1382400)\n"
    "\n"
    "Exit status: 0 stopped by Ctrl-C or SIGTERM, 1 the archive could not be\n"
    "read or the port not taken, 2 a usage error.\n";

int serve_main(int argc, char** argv) {
    // Numbered from 256, above every character code, so a long option cannot be taken for a short
    // one.
    enum { o_port = 256, o_bind, o_network, o_max, o_max_data };
    const std::vector<option> long_options = {{"port", required_argument, nullptr, o_port},
                                              {"bind", required_argument, nullptr, o_bind},
                                              {"network", required_argument, nullptr, o_network},
                                              {"max-samples", required_argument, nullptr, o_max},
                                              {"max-data-samples", required_argument, nullptr, o_max_data}};
    int port = 8080;
    std::string bind = "127.0.0.1";
    archive a;
    std::vector<std::string> args;
    const int st = read_options(
        argc, argv, "", long_options,
        [&](int c, const char* value) {
            // Parsed for every option, before it is known which one this is; the result counts
            // only where a number is expected. Each of these options requires an argument, so
            // there is text to parse.
            char* end = nullptr;
            const long long v = std::strtoll(value, &end, 10);
            if (c == o_port) {
                // All three tests are needed: empty text would pass as 0, "80x" would pass as 80,
                // and the range keeps the cast to int exact. 0 is let through on purpose, for any
                // free port.
                if (!*value || *end || v < 0 || v > 65535)
                    return usage_error("serve: --port: '" + std::string(value) + "' is no port");
                port = static_cast<int>(v);
            }
            if ((c == o_max || c == o_max_data) && (!*value || *end || v < 1))
                return usage_error("serve: '" + std::string(value) + "' is no number of samples");
            if (c == o_max) a.max_samples = v;
            if (c == o_max_data) a.max_data_samples = v;
            if (c == o_bind) bind = value;
            if (c == o_network) {
                // Raised to capitals before the check, so xx is accepted as XX.
                a.network = upper(value);
                if (a.network.empty() || a.network.size() > 2 || !station_code_ok(a.network))
                    return usage_error("serve: --network: '" + std::string(value) +
                                       "' is no network code (1 or 2 capitals or digits)");
            }
            return -1;
        },
        args);
    if (st >= 0) return st;
    if (args.size() != 1) return usage_error("serve: one ARCHIVE is needed");
    // The archive is read before the port is taken, so no request can arrive while the station
    // list is being filled.
    if (!open_archive(args[0], a)) return 1;
    if (a.stations.empty()) return error(args[0] + ": no station's folder with datasets in it");
    // Blocked before the server is made, because a thread takes over the signal mask of the one
    // that starts it. The signals then wait for serve_until_stopped instead of ending the process
    // in the middle of an answer.
    const sigset_t stop = http::block_stop_signals();
    http::server svr;
    // Wraps a handler so that its time and status are printed when it returns. The handler is
    // copied into the wrapper, the archive is held by reference and must outlive the server, and
    // the lock is taken only after the work is done, so one slow request does not hold up others.
    const auto logged = [&a](auto handler) {
        return [&a, handler](const http::request& q, http::response& res) {
            const auto t0 = std::chrono::steady_clock::now();
            handler(q, res);
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            const std::lock_guard<std::mutex> hold(a.log);
            std::fprintf(stderr, "%s %s %s %d %.1f ms\n", q.remote_addr.c_str(), q.method.c_str(), q.target.c_str(),
                         res.status, ms);
        };
    };
    svr.get("/fdsnws/dataselect/1/query", logged([&](const auto& q, auto& res) { dataselect(a, q, res); }));
    svr.post("/fdsnws/dataselect/1/query", logged([&](const auto& q, auto& res) { dataselect(a, q, res); }));
    svr.get("/fdsnws/station/1/query", logged([&](const auto& q, auto& res) { station_query(a, q, res); }));
    svr.post("/fdsnws/station/1/query", logged([&](const auto& q, auto& res) { station_query(a, q, res); }));
    // Both addresses go to one function; the flag asks for one summary per channel here and for
    // each stretch in the next line.
    svr.get("/fdsnws/availability/1/extent", logged([&](const auto& q, auto& res) { availability(a, q, res, true); }));
    svr.get("/fdsnws/availability/1/query", logged([&](const auto& q, auto& res) { availability(a, q, res, false); }));
    // Small fixed answers that need neither the archive nor the log.
    for (const char* service : {"dataselect", "station", "availability"}) {
        svr.get(std::string("/fdsnws/") + service + "/1/version",
                [](const http::request&, http::response& res) { res.set_content("1.1.0\n", "text/plain"); });
        svr.get(std::string("/fdsnws/") + service + "/1/application.wadl",
                [](const http::request&, http::response& res) { res.set_content(wadl, "application/xml"); });
    }
    // Registered with and without the closing slash, as clients use both.
    svr.get("/ws/data/", logged([&](const auto& q, auto& res) { ws_data(a, q, res); }));
    svr.get("/ws/data", logged([&](const auto& q, auto& res) { ws_data(a, q, res); }));
    // Fills in a text only where an error has none, so the reasons given by the handlers are kept
    // and a 204 stays empty.
    svr.on_error([](const http::request&, http::response& res) {
        if (res.body.empty() && res.status >= 400)
            res.set_content("Error " + std::to_string(res.status) + "\n", "text/plain");
    });
    // The port really taken, which differs from the one asked for when that was 0; the line
    // printed below uses it. A negative value means failure.
    const int bound = svr.listen_on(bind, port);
    if (bound < 0)
        return error("serve: cannot listen on " + bind + ":" + std::to_string(port) + ": " + std::strerror(errno));
    // Only a warning: other machines may well be meant to reach the archive, and serving goes on.
    if (!http::is_loopback(bind))
        error("warning: serve: listening on " + bind +
              ", not this machine's loopback: every machine that can reach this one can read the archive");
    // endl flushes, so a program that started this one through a pipe can read the address at
    // once. It is printed only now that the port is taken and clients can connect.
    std::cout << "wqftool serve: " << a.stations.size() << (a.stations.size() == 1 ? " station" : " stations") << " of "
              << args[0] << " at " << http::url_of(bind, bound) << " (Ctrl-C stops)" << std::endl;
    // Does not return before one of the stop signals arrives, so the archive and the handlers'
    // references to it stay valid for as long as requests are served.
    http::serve_until_stopped(svr, stop);
    return 0;
}

}   // namespace

// Ties the name and the help to serve_main, for the program's table of commands. The help is held
// by pointer, which is why serve_help is a string of static life defined above.
const command serve_command = {serve_head.name, serve_head.synopsis, serve_head.summary, serve_help.c_str(), serve_main};

}   // namespace tool
