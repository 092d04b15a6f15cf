// wqftool plot: a quick-look magnetogram, one panel per channel.
//
// Each pixel column of a panel holds the minimum and maximum (and the first
// and last value) of the samples that fall into it, so a year of seconds is
// read once, in blocks, and drawn as a few thousand segments. A column
// without values breaks the line.
#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "tool/wqftool.h"

namespace tool {

namespace {

constexpr double left = 90, right = 20, top = 20, bottom = 50, gap = 16;   // margins in pixels

struct column {
    double min = std::numeric_limits<double>::infinity(), max = -std::numeric_limits<double>::infinity();
    double first = 0, last = 0;
    bool any = false;
    void add(double v) {
        if (!any) first = v;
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
constexpr double time_steps[] = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800,
                                 21600, 43200, 86400, 172800, 604800, 2592000, 7776000, 31536000};

// Writes s at y with the point x at the fraction align of its width, kept
// inside an image of the width limit.
void text(cairo_t* cr, double x, double y, const std::string& s, double align, double limit = 1e9) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    const double at = std::clamp(x - align * e.width, 1.0, limit - e.width - 1);
    cairo_move_to(cr, at - e.x_bearing, y);
    cairo_show_text(cr, s.c_str());
}

bool ends_with(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::vector<panel> plot_layout(int width, int height, int channels) {
    std::vector<panel> p;
    const double h = channels > 0 ? (height - top - bottom - gap * (channels - 1)) / channels : 0;
    for (int c = 0; c < channels; ++c) p.push_back({left, top + c * (h + gap), width - left - right, h});
    return p;
}

int plot(const std::string& dataset, const std::string& output, int width, int height) {
    const bool svg = ends_with(output, ".svg");
    if (!svg && !ends_with(output, ".png")) return usage_error("-o: the output must end in .png or .svg");
    iwqf d;
    if (!open_dataset(dataset, d)) return 1;
    const int channels = static_cast<int>(d.chans.size());
    if (channels == 0) return error(d.file + iwqf::ext + ": no channels to plot");
    if (height < top + bottom + channels * (gap + 20) || width < left + right + 20)
        return usage_error("the image is too small for " + std::to_string(channels) + " panels");
    const std::vector<panel> panels = plot_layout(width, height, channels);
    const int cols = static_cast<int>(panels[0].w);

    // One pass over every channel's data: the samples of each pixel column.
    std::vector<std::vector<column>> col(channels, std::vector<column>(cols));
    std::vector<double> v(block);
    const std::int64_t length = std::max(d.length, 1);
    for (int c = 0; c < channels; ++c) {
        chan& ch = *d.chans[c];
        const std::int64_t first = std::clamp<std::int64_t>(ch.offset, 0, d.length);
        const std::int64_t last = std::clamp<std::int64_t>(static_cast<std::int64_t>(ch.offset) + ch.length, first, d.length);
        for (std::int64_t i = first; i < last; i += block) {
            const int n = static_cast<int>(std::min<std::int64_t>(block, last - i));
            if (!read_block(ch, n, v.data(), i)) return 1;
            for (int k = 0; k < n; ++k)
                if (v[k] == v[k] && std::isfinite(v[k])) col[c][static_cast<std::size_t>((i + k) * cols / length)].add(v[k]);
        }
        release(ch);
    }

    cairo_surface_t* surface = svg ? cairo_svg_surface_create(output.c_str(), width, height)
                                   : cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 11);

    // The time axis: ticks at a round step of seconds from the first sample;
    // beyond the table's steps, a round number of years. At most a dozen.
    const double seconds = std::max(static_cast<double>(d.length) * static_cast<double>(d.sampling.micros) / 1e6, 1e-6);
    const double year = time_steps[std::size(time_steps) - 1];
    double step = 0;
    for (double s : time_steps)
        if (seconds / s <= 8) { step = s; break; }
    if (step == 0) step = year * std::max(1.0, nice_step(seconds / year, 8));
    const double t0 = static_cast<double>(d.date.micros) / 1e6;
    const double first_tick = std::ceil(t0 / step) * step;

    for (int c = 0; c < channels; ++c) {
        const panel& p = panels[c];
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (const column& k : col[c])
            if (k.any) { lo = std::min(lo, k.min); hi = std::max(hi, k.max); }
        if (!(lo <= hi)) { lo = 0; hi = 1; }
        if (hi - lo < 1e-9 * std::max(1.0, std::fabs(hi))) { lo -= 0.5; hi += 0.5; }
        const double pad = (hi - lo) * 0.05;
        lo -= pad;
        hi += pad;
        const auto y_of = [&](double value) { return p.y + p.h - (value - lo) / (hi - lo) * p.h; };

        // Frame, value ticks and the panel's title.
        cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
        cairo_set_line_width(cr, 1);
        const double ystep = nice_step(hi - lo, 4);
        for (double y = std::ceil(lo / ystep) * ystep; y <= hi; y += ystep) {
            cairo_move_to(cr, p.x, std::round(y_of(y)) + 0.5);
            cairo_line_to(cr, p.x + p.w, std::round(y_of(y)) + 0.5);
            cairo_stroke(cr);
            cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
            char label[32];
            std::snprintf(label, sizeof label, "%g", std::fabs(y) < ystep * 1e-6 ? 0.0 : y);
            text(cr, p.x - 6, y_of(y) + 4, label, 1);
            cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
        }
        for (double t = first_tick; t <= t0 + seconds; t += step) {
            const double x = std::round(p.x + (t - t0) / seconds * p.w) + 0.5;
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
        bool drawing = false;
        for (int k = 0; k < cols; ++k) {
            const column& q = col[c][k];
            if (!q.any) { drawing = false; continue; }
            const double x = p.x + k + 0.5;
            if (drawing) cairo_line_to(cr, x, y_of(q.first));
            else cairo_move_to(cr, x, y_of(q.first));
            cairo_line_to(cr, x, y_of(q.min));
            cairo_line_to(cr, x, y_of(q.max));
            cairo_line_to(cr, x, y_of(q.last));
            drawing = true;
        }
        cairo_stroke(cr);
        cairo_restore(cr);

        // The title on a white label over the line.
        const chan& ch = *d.chans[c];
        std::string title = ch.name.empty() ? "channel " + std::to_string(ch.channel) : ch.name;
        if (!ch.unit.empty()) title += " [" + ch.unit + "]";
        cairo_text_extents_t e;
        cairo_text_extents(cr, title.c_str(), &e);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_rectangle(cr, p.x + 2, p.y + 2, e.width + 10, 17);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        text(cr, p.x + 6, p.y + 14, title, 0);
    }

    // Time labels under the last panel: the clock, and the date where it changes.
    const panel& p = panels.back();
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    for (double t = first_tick; t <= t0 + seconds; t += step) {
        const double x = p.x + (t - t0) / seconds * p.w;
        DT::date at;
        at.micros = t * 1e6 < static_cast<double>(DT::date_max) ? static_cast<std::int64_t>(t * 1e6) : -1;
        const std::string s = at.getstr(0);   // dd.mm.yyyy hh:mm:ss, empty out of range
        if (s.size() < 19) continue;
        text(cr, x, p.y + p.h + 16, step < 60 ? s.substr(11) : s.substr(11, 5), 0.5, width);
        text(cr, x, p.y + p.h + 30, s.substr(0, 10), 0.5, width);
    }

    cairo_destroy(cr);
    cairo_status_t st = CAIRO_STATUS_SUCCESS;
    if (!svg) st = cairo_surface_write_to_png(surface, output.c_str());
    cairo_surface_finish(surface);
    if (st == CAIRO_STATUS_SUCCESS) st = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (st != CAIRO_STATUS_SUCCESS) return error(output + ": " + cairo_status_to_string(st));
    return 0;
}

}  // namespace tool
