// wqftool view: an interactive magnetogram in the browser. A small HTTP
// server (tool/http.h), read only, on loopback unless --bind says otherwise,
// serves one page (built into the tool: tool/view/) and answers it about the
// one series it was started with:
//
//   GET /                     the page; /app.js, /app.css, /uplot.js, /uplot.css
//   GET /api/info             the series: title, channels, units, first and
//                             last time, sampling, coverage per UTC day, the
//                             formats a window exports to
//   GET /api/window?from=S&to=S&width=W[&channels=A,B]
//                             for each of W pixel columns of the window
//                             (times in seconds since 1970) the minimum and
//                             maximum of each channel, or the samples
//                             themselves when there are no more than W
//   GET /api/export?from=S&to=S&format=F[&channels=A,B]
//                             the window through the tool's writers (F: a
//                             format that writes one stream, or png)
//   GET /api/flags            the series' flags (times in seconds since 1970)
//   POST /api/flags           adds one, with --allow-edit only: the token the
//                             tool printed in X-Wqf-Token, from the page's
//                             own origin, a window within the series
//
// Anything else is 404; a bad number, an inverted or absurd window or width
// is 400. The page shows the record as recorded, flags as bands over it. Each request's work is bounded by its width; the series is read
// by one request at a time, with the min/max summaries (tool/view_summary.h)
// that a thread builds in the background.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "converter/text.h"
#include "dataset/summary.h"
#include "formats/format.h"
#include "tool/drawing.h"
#include "tool/http.h"
#include "tool/json.h"
#include "tool/view_assets.h"
#include "tool/wqftool.h"

namespace tool {

namespace {

constexpr int max_width = 8192;
constexpr double unix_epoch_s = static_cast<double>(DT::unix_epoch) / 1e6;

// A number of the query; false when it is missing or no finite number.
bool number(const http::request& q, const char* key, double& out) {
    if (!q.has_param(key)) return false;
    const std::string text = q.get_param_value(key);
    if (text.empty() || text.size() > 32) return false;
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return *end == '\0' && std::isfinite(out);
}

// Seconds since 1970 of a series index, as the page counts time.
double seconds_at(const iwqf& d, std::int64_t index) {
    DT::date t;
    if (!d.time_at(index, t)) return index < 0 ? -1e18 : 1e18;
    return static_cast<double>(t.micros - DT::unix_epoch) / 1e6;
}

// The series index at or after (up) or at or before a time in seconds since
// 1970: the time to the microsecond, then the grid's own arithmetic.
std::int64_t index_of(const iwqf& d, double seconds, bool up) {
    const double micros = std::clamp(std::round(seconds * 1e6), -9e15, 9e15);
    DT::date t;
    t.micros = std::clamp<std::int64_t>(static_cast<std::int64_t>(micros) + DT::unix_epoch, 0, DT::date_max);
    std::int64_t i = 0;
    return d.index_at(t, up, i) ? i : 0;
}

struct server_state {
    std::vector<std::string> arguments;   // what the series was given as
    series data;
    std::unique_ptr<summary_store> summaries;
    span held;
    std::string token;   // with --allow-edit: what a request that adds a flag must show
};

void fail(http::response& res, int status, const std::string& why) {
    res.status = status;
    res.set_content(why + "\n", "text/plain; charset=utf-8");
}

// The channel positions a request names (all without channels=), as every
// command picks them; false with why for a name the series lacks, one that
// several channels have, or a channel asked for twice.
bool channels_of(const http::request& q, const iwqf& head, std::vector<std::size_t>& out, std::string& why) {
    std::vector<std::string> keys;
    if (q.has_param("channels") && !q.get_param_value("channels").empty()) keys = comma_list(q.get_param_value("channels"));
    return pick_channels(head, keys, out, why);
}

// The window of a request as series indices within what is held; false
// (after a 400) for missing, bad or inverted times.
bool window_of(const http::request& q, http::response& res, const server_state& st, span& w) {
    double from, to;
    if (!number(q, "from", from) || !number(q, "to", to))
        return fail(res, 400, "from and to are times in seconds since 1970"), false;
    if (!(from < to)) return fail(res, 400, "the window ends before it begins"), false;
    const iwqf& d = st.data.head();
    w.first = std::max(index_of(d, from, true), st.held.first);
    w.last = std::min(index_of(d, to, false), st.held.last);
    return true;
}

// The formats a window is exported to as one stream.
std::vector<const formats::format*> stream_formats() {
    std::vector<const formats::format*> out;
    for (const formats::format& f : formats::all_formats())
        if (f.export_samples && f.media_type && f.stream_name && !f.missing) out.push_back(&f);
    return out;
}

std::string info_json(server_state& st) {
    const iwqf& d = st.data.head();
    std::ostringstream o;
    // The station: the site, else the capitals that begin the datasets' names.
    std::string note, station = formats::station_code(d, 5, "", note);
    if (station.empty()) station = name_part(d.file);
    o << "{\"title\":" << json_text(series_name(st.data)) << ",\"site\":" << json_text(d.site)
      << ",\"station\":" << json_text(station)
      << ",\"sampling\":" << json_number(static_cast<double>(d.sampling.micros) / 1e6)
      << ",\"first\":" << json_number(seconds_at(d, st.held.first))
      << ",\"last\":" << json_number(seconds_at(d, st.held.last)) << ",\"datasets\":" << st.data.size()
      << ",\"summaries\":" << st.summaries->ready() << ",\"channels\":[";
    for (std::size_t c = 0; c < d.chans.size(); ++c)
        o << (c ? "," : "") << "{\"name\":" << json_text(d.chans[c]->name) << ",\"unit\":" << json_text(d.chans[c]->unit)
          << "}";
    // Coverage per UTC day: the share of the day's samples some channel
    // holds, as [day start, share] pairs.
    o << "],\"days\":[";
    // Each day's share of the samples it has within the series' span, as
    // coverage counts them: every day of the span, missing ones as 0.
    std::map<std::int64_t, double> held_per_day;
    st.summaries->day_counts(held_per_day);
    bool first = true;
    for (const day_part& p : days_within(d, st.held)) {
        const auto it = held_per_day.find(p.day * 86400);
        const double n = it == held_per_day.end() ? 0 : it->second;
        o << (first ? "" : ",") << "[" << p.day * 86400 << ","
          << json_number(std::min(1.0, n / static_cast<double>(p.end - p.first))) << "]";
        first = false;
    }
    // What the window downloads as: every format that writes one stream, and a picture.
    o << "],\"exports\":[";
    for (const formats::format* f : stream_formats())
        o << "{\"format\":" << json_text(f->name) << ",\"label\":" << json_text(f->label) << ",\"days\":" << f->stream_days
          << "},";
    o << "{\"format\":\"png\",\"label\":\"PNG\",\"days\":0}]}";
    return o.str();
}

void window_json(server_state& st, const http::request& q, http::response& res) {
    double width_d;
    if (!number(q, "width", width_d) || width_d < 1 || width_d > max_width || width_d != std::floor(width_d))
        return fail(res, 400, "width is a whole number of pixels from 1 to " + std::to_string(max_width));
    span w;
    if (!window_of(q, res, st, w)) return;
    std::vector<std::size_t> chosen;
    std::string refused;
    if (!channels_of(q, st.data.head(), chosen, refused)) return fail(res, 400, refused);
    const int width = static_cast<int>(width_d);
    const iwqf& d = st.data.head();
    std::ostringstream o;
    const std::int64_t n = w.last >= w.first ? w.last - w.first + 1 : 0;
    const bool samples = n <= width;
    o << "{\"mode\":\"" << (samples ? "samples" : "columns") << "\",\"times\":[";
    const int points = static_cast<int>(samples ? n : width);
    for (int k = 0; k < points; ++k) {
        const std::int64_t i = samples ? w.first + k : w.first + (static_cast<std::int64_t>(k) * n + width - 1) / width;
        o << (k ? "," : "") << json_number(seconds_at(d, i));
    }
    o << "],\"channels\":[";
    std::string why;
    const std::lock_guard<std::mutex> hold(st.summaries->busy);
    for (std::size_t j = 0; j < chosen.size(); ++j) {
        const std::size_t c = chosen[j];
        o << (j ? "," : "") << "{\"name\":" << json_text(d.chans[c]->name);
        if (samples) {
            std::vector<double> v;
            if (n > 0 && !st.summaries->values(c, w.first, static_cast<int>(n), v, why)) return fail(res, 500, why);
            o << ",\"values\":[";
            for (std::size_t k = 0; k < v.size(); ++k) o << (k ? "," : "") << json_number(v[k]);
            o << "]}";
            continue;
        }
        std::vector<extremes> cols;
        if (!st.summaries->columns(c, w.first, w.last, width, cols, why)) return fail(res, 500, why);
        o << ",\"min\":[";
        for (std::size_t k = 0; k < cols.size(); ++k)
            o << (k ? "," : "") << (cols[k].any ? json_number(cols[k].min) : "null");
        o << "],\"max\":[";
        for (std::size_t k = 0; k < cols.size(); ++k)
            o << (k ? "," : "") << (cols[k].any ? json_number(cols[k].max) : "null");
        o << "]}";
    }
    o << "]}";
    res.set_content(o.str(), "application/json");
}

std::string iso_of(double seconds) {
    DT::date t;
    t.micros = static_cast<std::int64_t>(std::llround((seconds + unix_epoch_s) * 1e6));
    return t.iso(6);
}

// An export on a thread of its own, writing into a pipe that the response
// reads: the client gets the bytes as they are written, memory holds a
// block, and when the client goes the pipe closes and the writer stops at
// its next write. The job ends with the response.
void export_window(server_state& st, const http::request& q, http::response& res) {
    const std::string what = q.has_param("format") ? q.get_param_value("format") : "";
    const formats::format* writer = nullptr;
    std::string known;
    for (const formats::format* f : stream_formats()) {
        if (what == f->name) writer = f;
        known += std::string(f->name) + ", ";
    }
    if (!writer && what != "png") return fail(res, 400, "format is " + known + "or png");
    double from, to;
    if (!number(q, "from", from) || !number(q, "to", to) || !(from < to))
        return fail(res, 400, "from and to are times in seconds since 1970, from before to");
    reading r;
    r.from = iso_of(from);
    r.to = iso_of(to);
    if (q.has_param("channels") && !q.get_param_value("channels").empty())
        r.channels = comma_list(q.get_param_value("channels"));
    std::vector<std::size_t> chosen;
    std::string refused;
    if (!channels_of(q, st.data.head(), chosen, refused)) return fail(res, 400, refused);
    auto sel = std::make_shared<selection>();
    std::string name = "window.png", type = "image/png";
    if (writer) {
        if (select(st.arguments, r, *sel) != 0) return fail(res, 422, "the window cannot be exported");
        const iwqf& d = sel->data.head();
        DT::date a, b;
        if (sel->s.last < sel->s.first || !d.time_at(sel->s.first, a) || !d.time_at(sel->s.last, b))
            return fail(res, 422, "the window holds no sample");
        if (const int days = writer->stream_days; days > 0 && b.micros / DT::us_per_day - a.micros / DT::us_per_day >= days)
            return fail(res, 422,
                        std::string(writer->label) + " holds " +
                            (days == 1 ? std::string("a UTC day") : std::to_string(days) + " UTC days") +
                            " a file, and the window spans more: choose a shorter window");
        name = writer->stream_name(d, a.micros);
        type = writer->media_type;
    }
    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    http::stream_answer(res, type, [sel, writer, r, &st](int fd) {
        if (!writer) return plot_picture(st.arguments, picture_output{"", fd, false}, 1200, 690, r) == 0;
        formats::export_settings set;
        set.output = "/proc/self/fd/" + std::to_string(fd);   // the pipe, written as a stream
        auto src = sel->source();
        return writer->export_samples(src, sel->s, set).ok();
    });
}

// The series' flags, read again: they may have changed since the last request.
void flags_json(server_state& st, http::response& res) {
    const std::lock_guard<std::mutex> hold(st.summaries->busy);
    std::string why;
    if (!st.data.reload_flags(why)) return fail(res, 500, why);
    std::string o = "{\"editable\": " + std::string(st.token.empty() ? "false" : "true") + ", \"reasons\": [";
    for (std::size_t k = 0; k < flags::reasons().size(); ++k) o += (k ? ", " : "") + json_text(flags::reasons()[k].name);
    o += "], \"flags\": [";
    bool first = true;
    for (const flags::flag& f : series_flags(st.data)) {
        std::string channels;
        for (const std::string& c : f.channels) channels += (channels.empty() ? "" : ", ") + json_text(c);
        o += std::string(first ? "" : ", ") + "{\"id\": " + json_text(f.id) +
             ", \"from\": " + json_number(static_cast<double>(f.from - DT::unix_epoch) / 1e6) +
             ", \"to\": " + json_number(static_cast<double>(f.to - DT::unix_epoch) / 1e6) + ", \"channels\": [" + channels +
             "], \"reason\": " + json_text(flags::name_of(f.why)) + ", \"comment\": " + json_text(f.comment) + "}";
        first = false;
    }
    res.set_content(o + "]}", "application/json");
}

// Whether two texts are equal, in a time that does not tell where they differ.
bool same_secret(const std::string& a, const std::string& b) {
    unsigned char differ = a.size() != b.size();
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

// POST /api/flags: {"from": S, "to": S, "reason": R, "channels": [...], "comment": C}, times in
// seconds since 1970; allowed with --allow-edit, the token in X-Wqf-Token, and from the page's own
// origin only.
void add_flag_request(server_state& st, const http::request& q, http::response& res) {
    if (st.token.empty()) return fail(res, 403, "the viewer is read only: start it with --allow-edit to flag");
    if (!same_secret(q.get_header_value("X-Wqf-Token"), st.token))
        return fail(res, 403, "no edit token, or a wrong one: use the address view printed");
    const std::string origin = q.get_header_value("Origin"), host = q.get_header_value("Host");
    if (!origin.empty() && origin != "http://" + host) return fail(res, 403, "a request from another origin");
    if (q.get_header_value("Content-Type").rfind("application/json", 0) != 0)
        return fail(res, 415, "the body is JSON (Content-Type: application/json)");
    json_value v;
    std::string why;
    if (!parse_json(q.body, v, why) || v.type != json_value::object) return fail(res, 400, "the body: " + why);
    const json_value *a = v.find("from"), *b = v.find("to"), *r = v.find("reason"), *c = v.find("channels"),
                     *comment = v.find("comment");
    if (!a || !b || a->type != json_value::number || b->type != json_value::number)
        return fail(res, 400, "from and to are numbers (seconds since 1970)");
    flags::flag f;
    if (!r || r->type != json_value::string || !flags::reason_named(r->text, f.why))
        return fail(res, 400, "reason is one of spike, step, instrument-test, maintenance, disturbance, other");
    const iwqf& d = st.data.head();
    const double first = seconds_at(d, st.held.first), last = seconds_at(d, st.held.last);
    if (!(a->value <= b->value) || a->value > last || b->value < first || !std::isfinite(a->value) ||
        !std::isfinite(b->value))
        return fail(res, 400,
                    "the window lies outside the series (" + iso_time_text(d, st.held.first) + " to " +
                        iso_time_text(d, st.held.last) + ") or ends before it begins");
    f.from = DT::unix_epoch + static_cast<std::int64_t>(std::ceil(std::max(a->value, first) * 1e6));
    f.to = DT::unix_epoch + static_cast<std::int64_t>(std::floor(std::min(b->value, last) * 1e6));
    if (c && c->type == json_value::array)
        for (const json_value& name : c->items) {
            if (name.type != json_value::string) return fail(res, 400, "channels are names");
            f.channels.push_back(name.text);
        }
    else if (c && c->type != json_value::null) return fail(res, 400, "channels is a list of names");
    if (comment && comment->type == json_value::string) f.comment = comment->text.substr(0, 1000);
    f.id = flags::new_id();
    const char* user = std::getenv("USER");
    f.who = std::string("view") + (user && *user ? std::string(" (") + user + ")" : std::string());
    f.set =
        DT::unix_epoch +
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::lock_guard<std::mutex> hold(st.summaries->busy);
    if (!add_flags(st.data, {f}, false, why)) return fail(res, 400, why);
    if (!st.data.reload_flags(why)) return fail(res, 500, why);
    res.status = 201;
    res.set_content("{\"id\": " + json_text(f.id) + "}", "application/json");
}

int serve(const std::vector<std::string>& arguments, const std::string& bind, int port, bool open_browser, bool cache,
          bool allow_edit) {
    server_state st;
    st.arguments = arguments;
    if (!open_series(arguments, st.data)) return 1;
    if (st.data.head().sampling.micros <= 0) return error(series_name(st.data) + ": its samples have no times");
    st.held = held_span(st.data);
    if (st.held.last < st.held.first) return error(series_name(st.data) + ": holds no sample");
    // The page shows the record as it is, flags as bands over it.
    st.data.honour_flags(false);
    if (allow_edit) st.token = flags::new_id() + flags::new_id();
    // Ctrl-C and SIGTERM are taken by one thread that waits for them (below):
    // blocked here, before any thread starts, so that no other thread gets them.
    const sigset_t stop = http::block_stop_signals();
    st.summaries = std::make_unique<summary_store>(st.data, cache);
    // The summaries, built in the background from a series of the thread's own.
    std::thread builder([&] {
        series own;
        std::vector<std::string> paths;
        std::string why;
        if (expand_series(arguments, paths, why) && own.open(paths, why)) st.summaries->prepare(own);
    });

    http::server svr;
    for (const view::asset& a : view::assets)
        svr.get(a.path, [&a](const http::request&, http::response& res) {
            res.set_content(reinterpret_cast<const char*>(a.data), a.size, a.type);
        });
    svr.get("/api/info", [&](const http::request&, http::response& res) {
        const std::lock_guard<std::mutex> hold(st.summaries->busy);
        res.set_content(info_json(st), "application/json");
    });
    svr.get("/api/window", [&](const http::request& q, http::response& res) { window_json(st, q, res); });
    svr.get("/api/export", [&](const http::request& q, http::response& res) { export_window(st, q, res); });
    svr.get("/api/flags", [&](const http::request&, http::response& res) { flags_json(st, res); });
    svr.post("/api/flags", [&](const http::request& q, http::response& res) { add_flag_request(st, q, res); });
    svr.on_error([](const http::request&, http::response& res) {
        if (res.body.empty()) res.set_content(std::to_string(res.status) + "\n", "text/plain");
    });

    const int bound = svr.listen_on(bind, port);
    if (bound < 0) {
        const int e = errno;
        builder.join();
        return error("view: cannot listen on " + bind + ":" + std::to_string(port) + ": " + std::strerror(e));
    }
    if (!http::is_loopback(bind))
        error("warning: view: listening on " + bind +
              ", not this machine's loopback: every machine that can reach this one can read the data");
    const std::string url = http::url_of(bind, bound);
    std::cout << "wqftool view: " << series_name(st.data) << " at " << url
              << (st.token.empty() ? "" : "#edit=" + st.token + " (flags may be added from that address)")
              << " (Ctrl-C stops)" << std::endl;
    if (open_browser) {
        const std::string cmd = "xdg-open '" + url + "' >/dev/null 2>&1 &";   // the URL holds no quote
        if (std::system(cmd.c_str()) != 0) error("view: --open: no browser could be started (xdg-open); open " + url);
    }
    http::serve_until_stopped(svr, stop);
    builder.join();
    return 0;
}

// The formats a window downloads as, as people name them: "CSV, IAGA-2002, miniSEED or PNG".
std::string download_labels() {
    std::string text;
    for (const formats::format* f : stream_formats()) text += std::string(f->label) + ", ";
    return text.substr(0, text.size() - 2) + " or PNG";
}

const std::string view_help =
    "Usage: wqftool view DATASET... [--port N] [--bind ADDRESS] [--open]\n"
    "Serves an interactive magnetogram of a dataset or a series (paths,\n"
    "directories, patterns) in the browser: a panel per channel on one UTC time\n"
    "axis, zoom with the wheel or a dragged window, pan with Shift and a drag or\n"
    "the arrow keys, double-click to zoom out, a day, week, month, year or the\n"
    "whole record at a click, the value under the cursor, a coverage strip, the\n"
    "view in the URL, and the window exported as " +
    download_labels() +
    ".\n"
    "Flags (wqftool flag) are shaded bands, their reason under the cursor. The\n"
    "server is read only (unless --allow-edit) and answers about this series only.\n"
    "\n"
    "      --port N          the port (default 8080; 0: any free one)\n"
    "      --bind ADDRESS    the address to listen on (default 127.0.0.1: this\n"
    "                        machine only)\n"
    "      --open            open the page in the desktop's browser (xdg-open)\n"
    "      --no-cache        neither read nor write the min/max summaries kept\n"
    "                        beside the datasets (NAME.wqf-summary)\n"
    "      --allow-edit      let the page add flags (a window at a click, or an\n"
    "                        Alt+drag), through the address printed with its\n"
    "                        token; without it the server is read only\n"
    "\n"
    "Exit status: 0 stopped by Ctrl-C, 1 the series could not be read or the\n"
    "port not taken, 2 a usage error.\n";

int view_main(int argc, char** argv) {
    enum { o_port = 256, o_bind, o_open, o_no_cache, o_allow_edit };
    const std::vector<option> long_options = {{"port", required_argument, nullptr, o_port},
                                              {"bind", required_argument, nullptr, o_bind},
                                              {"open", no_argument, nullptr, o_open},
                                              {"no-cache", no_argument, nullptr, o_no_cache},
                                              {"allow-edit", no_argument, nullptr, o_allow_edit}};
    int port = 8080;
    std::string bind = "127.0.0.1";
    bool open_browser = false, cache = true, allow_edit = false;
    std::vector<std::string> args;
    const int st = read_options(
        argc, argv, "", long_options,
        [&](int c, const char* value) {
            if (c == o_port) {
                char* end = nullptr;
                const long p = std::strtol(value, &end, 10);
                if (!*value || *end || p < 0 || p > 65535)
                    return usage_error("view: --port: '" + std::string(value) + "' is no port");
                port = static_cast<int>(p);
            }
            if (c == o_bind) bind = value;
            if (c == o_open) open_browser = true;
            if (c == o_no_cache) cache = false;
            if (c == o_allow_edit) allow_edit = true;
            return -1;
        },
        args);
    if (st >= 0) return st;
    if (args.empty()) return usage_error("view: a DATASET is needed");
    return serve(args, bind, port, open_browser, cache, allow_edit);
}

}   // namespace

const command view_command = {view_head.name, view_head.synopsis, view_head.summary, view_help.c_str(), view_main};

}   // namespace tool
