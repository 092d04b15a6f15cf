// wqftool plot: a quick-look magnetogram, one panel per channel.
//
// Each pixel column of a panel holds the minimum and maximum (and the first
// and last value) of the samples that fall into it, so a year of seconds is
// read once, in blocks, and drawn as a few thousand segments. A column
// without values breaks the line.
#include <cairo.h>
#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>

#include "tool/drawing.h"
#include "tool/wqftool.h"

namespace tool {

namespace {

constexpr double left = 90, right = 40, top = 34, bottom = 50, gap = 16;   // margins in pixels

// The samples that fall into one pixel column. A column without samples
// is skipped by the line; only a missing sample breaks it (gap_before: one
// lies between the column's first sample and the present sample before it).
struct column {
    double min = std::numeric_limits<double>::infinity(), max = -std::numeric_limits<double>::infinity();
    double first = 0, last = 0;
    bool any = false, gap_before = false;
    void add(double v, bool after_gap) {
        if (!any) first = v, gap_before = after_gap;
        any = true;
        last = v;
        min = std::min(min, v);
        max = std::max(max, v);
    }
};

// A step of 1, 2 or 5 times a power of ten that gives about n ticks over span.
double nice_step(double span, int n) {
    const double raw = span / n;
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= raw) return m * p;
    return 10 * p;
}

// Time steps in seconds that the axis may use.
constexpr double time_steps[] = {1,    2,    5,     10,    15,    30,    60,     120,    300,     600,     900,     1800,
                                 3600, 7200, 10800, 21600, 43200, 86400, 172800, 604800, 2592000, 7776000, 31536000};

// The decimals that tell ticks a step apart (0.05 gives 2).
int decimals_of(double step) {
    int d = 0;
    for (double s = step; d < 12 && std::fabs(s - std::round(s)) > 1e-6 * std::max(1.0, s); s *= 10) ++d;
    return d;
}

}   // namespace

std::vector<tick> value_ticks(double lo, double hi) {
    std::vector<tick> ticks;
    const double step = nice_step(hi - lo, 4);
    const int digits = decimals_of(step);
    for (double y = std::ceil(lo / step) * step; y <= hi + step * 1e-9; y += step) {
        char label[48];
        std::snprintf(label, sizeof label, "%.*f", digits, std::fabs(y) < step * 1e-6 ? 0.0 : y);
        ticks.push_back({y, label});
    }
    return ticks;
}

std::vector<panel> plot_layout(int width, int height, int channels) {
    std::vector<panel> p;
    const double h = channels > 0 ? (height - top - bottom - gap * (channels - 1)) / channels : 0;
    for (int c = 0; c < channels; ++c) p.push_back({left, top + c * (h + gap), width - left - right, h});
    return p;
}

namespace {

// The time axis from the first sample (the first pixel column) to the last
// (the last column): ticks at a round step of seconds; beyond the table's
// steps, a round number of years. At most a dozen.
struct time_axis {
    double t0, seconds, step, first_tick;
    time_axis(const iwqf& d, const span& window) {
        const double n = static_cast<double>(std::max<std::int64_t>(window.last - window.first, 1));
        seconds = std::max(n * static_cast<double>(d.sampling.micros) / 1e6, 1e-6);
        const double year = time_steps[std::size(time_steps) - 1];
        step = 0;
        for (double s : time_steps)
            if (seconds / s <= 8) {
                step = s;
                break;
            }
        if (step == 0) step = year * std::max(1.0, nice_step(seconds / year, 8));
        t0 = (static_cast<double>(d.date.micros) +
              static_cast<double>(window.first) * static_cast<double>(d.sampling.micros)) /
             1e6;
        first_tick = std::ceil(t0 / step) * step;
    }
    // The x of time t (seconds) in a panel: the middle of its pixel column.
    double x_of(const panel& p, double t) const { return p.x + (t - t0) / seconds * (p.w - 1) + 0.5; }
};

// The samples of the span in each pixel column of one channel, from where
// it is held only (the other indices are missing).
bool gather(series& data, std::size_t channel, const span& s, int cols, std::vector<column>& col,
            const std::function<std::int64_t(std::int64_t)>& column_of = nullptr) {
    std::vector<double> v(block);
    // Sample i lies at column (i - s.first) * (cols - 1) / (s.last - s.first).
    const std::int64_t length = std::max<std::int64_t>(s.last - s.first, 1);
    const auto at = [&](std::int64_t i) { return column_of ? column_of(i) : (i - s.first) * (cols - 1) / length; };
    std::int64_t next = s.first;   // after the last index read
    bool after_gap = false;
    std::string why;
    for (const auto& [first, last] : data.held(channel, s.first, s.last)) {
        after_gap = after_gap || first > next;
        for (std::int64_t i = first; i <= last; i += block) {
            const int n = static_cast<int>(std::min<std::int64_t>(block, last + 1 - i));
            if (!data.read(channel, i, n, v.data(), why)) return error(why), false;
            for (int k = 0; k < n; ++k) {
                if (!std::isfinite(v[k])) {
                    after_gap = true;
                    continue;
                }
                const std::int64_t x = at(i + k);
                if (x >= 0 && x < cols) col[static_cast<std::size_t>(x)].add(v[k], after_gap);
                after_gap = false;
            }
        }
        next = last + 1;
    }
    return true;
}

// One channel's panel: frame, value ticks, time grid, the line and the title.
void draw_line(cairo_t* cr, const panel& p, const std::vector<column>& col, const std::function<double(double)>& y_of,
               bool dots) {
    bool drawing = false;
    for (std::size_t k = 0; k < col.size(); ++k) {
        const column& q = col[k];
        if (!q.any) continue;
        const double x = p.x + static_cast<double>(k) + 0.5;
        if (drawing && !q.gap_before) cairo_line_to(cr, x, y_of(q.first));
        else cairo_move_to(cr, x, y_of(q.first));
        cairo_line_to(cr, x, y_of(q.min));
        cairo_line_to(cr, x, y_of(q.max));
        cairo_line_to(cr, x, y_of(q.last));
        drawing = true;
    }
    cairo_stroke(cr);
    if (!dots) return;
    for (std::size_t k = 0; k < col.size(); ++k)
        if (col[k].any) {
            cairo_arc(cr, p.x + static_cast<double>(k) + 0.5, y_of(col[k].last), 2.5, 0, 2 * std::numbers::pi);
            cairo_fill(cr);
        }
}

void draw_panel(cairo_t* cr, const panel& p, const std::vector<column>& col, const time_axis& axis, const chan& ch,
                const std::vector<column>& over) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const auto* c : {&col, &over})
        for (const column& k : *c)
            if (k.any) {
                lo = std::min(lo, k.min);
                hi = std::max(hi, k.max);
            }
    if (!(lo <= hi)) {
        lo = 0;
        hi = 1;
    }
    if (hi - lo < 1e-9 * std::max(1.0, std::fabs(hi))) {
        lo -= 0.5;
        hi += 0.5;
    }
    const double pad = (hi - lo) * 0.05;
    lo -= pad;
    hi += pad;
    // The data below the label strip.
    const double data_h = p.h - label_height;
    const auto y_of = [&](double value) { return p.y + p.h - (value - lo) / (hi - lo) * data_h; };

    cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
    cairo_set_line_width(cr, 1);
    for (const tick& t : value_ticks(lo, hi)) {
        cairo_move_to(cr, p.x, std::round(y_of(t.value)) + 0.5);
        cairo_line_to(cr, p.x + p.w, std::round(y_of(t.value)) + 0.5);
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
        text(cr, p.x - 6, y_of(t.value) + 4, t.label, 1);
        cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
    }
    for (double t = axis.first_tick; t <= axis.t0 + axis.seconds; t += axis.step) {
        const double x = std::floor(axis.x_of(p, t)) + 0.5;
        cairo_move_to(cr, x, p.y);
        cairo_line_to(cr, x, p.y + p.h);
        cairo_stroke(cr);
    }
    cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
    cairo_rectangle(cr, p.x + 0.5, p.y + 0.5, p.w - 1, p.h - 1);
    cairo_stroke(cr);

    // The data, clipped to the panel; a column without values breaks the line.
    cairo_save(cr);
    cairo_rectangle(cr, p.x + 1, p.y + 1, p.w - 2, p.h - 2);
    cairo_clip(cr);
    cairo_set_source_rgb(cr, 0.12, 0.31, 0.61);
    cairo_set_line_width(cr, 1);
    // Round ends: a present sample between two missing ones shows as a dot.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    draw_line(cr, p, col, y_of, false);
    // Another dataset drawn over it (a product), in red, its samples as dots
    // where they are sparse.
    if (!over.empty()) {
        const auto held = std::count_if(over.begin(), over.end(), [](const column& k) { return k.any; });
        cairo_set_source_rgb(cr, 0.80, 0.15, 0.10);
        cairo_set_line_width(cr, 1.5);
        draw_line(cr, p, over, y_of, held > 0 && held * 8 <= static_cast<long>(over.size()));
    }
    cairo_restore(cr);

    // The channel's label in the strip that holds no data, and its unit
    // along the value axis.
    const std::string name = ch.name.empty() ? "channel " + std::to_string(ch.channel) : ch.name;
    const std::string title = ch.unit.empty() ? name : name + " [" + ch.unit + "]";
    cairo_set_source_rgb(cr, 0, 0, 0);
    text(cr, p.x + 6, p.y + 14, title, 0);
    const std::string axis_label = value_axis_label(ch);
    cairo_text_extents_t e;
    cairo_text_extents(cr, axis_label.c_str(), &e);
    cairo_save(cr);
    cairo_move_to(cr, 14, p.y + label_height + data_h / 2 + e.width / 2);
    cairo_rotate(cr, -std::numbers::pi / 2);
    cairo_show_text(cr, axis_label.c_str());
    cairo_restore(cr);
}

// Time labels under the last panel, ISO 8601 in UTC: the clock (with
// seconds when the step needs them) over the date, and "UTC" beside them.
void draw_time_labels(cairo_t* cr, const panel& p, const time_axis& axis, int width) {
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    std::string shown_day;   // the date under the first tick and where it changes
    for (double t = axis.first_tick; t <= axis.t0 + axis.seconds; t += axis.step) {
        const double x = axis.x_of(p, t);
        DT::date at;
        at.micros = t * 1e6 < static_cast<double>(DT::date_max) ? static_cast<std::int64_t>(t * 1e6) : -1;
        const std::string s = at.iso(0);   // YYYY-MM-DDThh:mm:ssZ, empty out of range
        if (s.size() < 20) continue;
        text(cr, x, p.y + p.h + 16, axis.step < 60 ? s.substr(11, 8) : s.substr(11, 5), 0.5, width);
        if (s.substr(0, 10) != shown_day) text(cr, x, p.y + p.h + 30, s.substr(0, 10), 0.5, width);
        shown_day = s.substr(0, 10);
    }
    text(cr, 6, p.y + p.h + 16, "UTC", 0);
}

// The columns of the over dataset's channel named as chan, on the plot's
// time axis; none when it has no such channel.
bool gather_over(series& over, const chan& ch, const iwqf& d, const span& s, int cols, std::vector<column>& col) {
    const iwqf& o = over.head();
    std::size_t c = 0;
    while (c < o.chans.size() && o.chans[c]->name != ch.name) ++c;
    if (c == o.chans.size()) return true;
    col.assign(static_cast<std::size_t>(cols), column());
    const std::int64_t t0 = d.date.micros + s.first * d.sampling.micros, t1 = d.date.micros + s.last * d.sampling.micros;
    DT::date a, b;
    a.micros = t0;
    b.micros = t1;
    std::int64_t i0, i1;
    if (!o.index_at(a, true, i0) || !o.index_at(b, false, i1) || i0 > i1) return true;
    const double length = static_cast<double>(std::max<std::int64_t>(t1 - t0, 1));
    return gather(over, c, span{std::max<std::int64_t>(i0, 0), i1}, cols, col, [&](std::int64_t i) {
        const double t = static_cast<double>(o.date.micros + i * o.sampling.micros - t0);
        return static_cast<std::int64_t>(std::floor(t * (cols - 1) / length));
    });
}

}   // namespace

std::string plot_title(const iwqf& d, const span& s) {
    std::string title = d.site.empty() ? name_part(d.file) : d.site;
    if (s.last >= s.first) title += "    " + iso_time_text(d, s.first) + " to " + iso_time_text(d, s.last);
    return title;
}

std::string value_axis_label(const chan& c) {
    if (!c.unit.empty()) return c.unit;
    return c.name.empty() ? "channel " + std::to_string(c.channel) : c.name;
}

namespace {

int plot(const std::vector<std::string>& datasets, const picture_output& output, int width, int height, const reading& r,
         const std::vector<std::string>& over_datasets) {
    selection sel;
    if (const int st = select(datasets, r, sel); st != 0) return st;
    const iwqf& d = sel.data.head();
    const span& s = sel.s;
    const std::vector<const chan*> chans = sel.source().chans;
    const int channels = static_cast<int>(chans.size());
    if (channels == 0) return error(d.file + iwqf::ext + ": no channels to plot");
    if (height < top + bottom + channels * (gap + 20) || width < left + right + 20)
        return usage_error("plot: the image is too small for " + std::to_string(channels) + " panels");
    const std::vector<panel> panels = plot_layout(width, height, channels);
    const int cols = static_cast<int>(panels[0].w);
    std::vector<std::vector<column>> col(channels, std::vector<column>(cols));
    for (int c = 0; c < channels; ++c)
        if (!gather(sel.data, sel.positions[static_cast<std::size_t>(c)], s, cols, col[c])) return 1;
    std::vector<std::vector<column>> over(channels);
    if (!over_datasets.empty()) {
        series o;
        if (!open_series(over_datasets, o)) return 1;
        if (o.head().sampling.micros <= 0) return error(series_name(o) + ": its samples have no times");
        for (int c = 0; c < channels; ++c)
            if (!gather_over(o, *chans[c], d, s, cols, over[c])) return 1;
    }

    return draw_picture(output, width, height, [&](cairo_t* cr) {
        cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, 11);
        const time_axis axis(d, s);
        // The title: the station and the window.
        const std::string title = plot_title(d, s);
        cairo_set_font_size(cr, 13);
        cairo_set_source_rgb(cr, 0, 0, 0);
        text(cr, left, 20, title, 0, width);
        cairo_set_font_size(cr, 11);
        for (int c = 0; c < channels; ++c) draw_panel(cr, panels[c], col[c], axis, *chans[c], over[c]);
        draw_time_labels(cr, panels.back(), axis, width);
    });
}

const std::string plot_help = std::string(
                                  "Usage: wqftool plot DATASET... -o FILE.png|FILE.svg [OPTIONS]\n"
                                  "A quick-look magnetogram: one panel per channel, titled with the station\n"
                                  "and the window, times in ISO 8601 UTC; a missing sample breaks the line.\n"
                                  "Several datasets (paths, directories, patterns) are drawn as one series.\n"
                                  "\n"
                                  "  -o, --output FILE     the picture, PNG or SVG by its extension (required)\n"
                                  "      --width W, --height H\n"
                                  "                        its size in pixels (default 1200 by 690)\n"
                                  "      --over DATASET    draws that dataset's channels of the same names over\n"
                                  "                        the panels, in red (a product of wqftool filter, say);\n"
                                  "                        repeatable: its datasets are one series\n") +
                              reading_help +
                              "\n"
                              "Exit status: 0 drawn, 1 the dataset could not be read or the picture not\n"
                              "written, 2 a usage error.\n";

int plot_main(int argc, char** argv) {
    enum { o_width = 256, o_height, o_over };
    // clang-format off
    std::vector<option> long_options = {
        {"output", required_argument, nullptr, 'o'},
        {"width", required_argument, nullptr, o_width},    {"height", required_argument, nullptr, o_height},
        {"over", required_argument, nullptr, o_over}};
    add_reading_options(long_options);
    std::string output;
    reading r;
    std::vector<std::string> args, over;
    int width = 1200, height = 690;
    const auto pixels = [](const char* text, const char* option, int& out) {
        char* end = nullptr;
        const long v = std::strtol(text, &end, 10);
        if (!*text || *end || v < 1 || v > 20000)
            return usage_error(std::string("plot: ") + option + ": not a size in pixels: '" + text + "'");
        out = static_cast<int>(v);
        return -1;
    };
    // clang-format on
    const int st = read_options(
        argc, argv, "o:", long_options,
        [&](int c, const char* value) {
            if (take_reading_option(c, value, r)) return -1;
            switch (c) {
            case 'o': output = value; break;
            case o_width: return pixels(value, "--width", width);
            case o_height: return pixels(value, "--height", height);
            case o_over: over.push_back(value); break;
            }
            return -1;
        },
        args);
    if (st >= 0) return st;
    if (args.empty()) return usage_error("plot: a DATASET is needed");
    if (output.empty()) return usage_error("plot: -o FILE.png or FILE.svg is needed");
    if (!is_picture_name(output)) return usage_error("plot: -o: the output must end in .png or .svg");
    const std::size_t slash = output.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : output.substr(0, slash + 1);
    if (!dir.empty() && !std::filesystem::is_directory(dir))
        return error(output + ": the output directory " + dir + " does not exist");
    return plot(args, picture_at(output), width, height, r, over);
}

}   // namespace

int plot_picture(const std::vector<std::string>& datasets, const picture_output& output, int width, int height,
                 const reading& r) {
    return plot(datasets, output, width, height, r, {});
}

const command plot_command = {plot_head.name, plot_head.synopsis, plot_head.summary, plot_help.c_str(), plot_main};

}   // namespace tool
