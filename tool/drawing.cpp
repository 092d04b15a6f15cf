// Pictures written as plot and coverage draw them (drawing.h).
#include "tool/drawing.h"

#include <cairo-svg.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "dataset/stage.h"
#include "tool/wqftool.h"

namespace tool {

namespace {

// Cairo objects that release themselves.
struct surface_release {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct context_release {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using surface_ptr = std::unique_ptr<cairo_surface_t, surface_release>;
using context_ptr = std::unique_ptr<cairo_t, context_release>;

// Cairo's output, into a text sink.
cairo_status_t write_to_sink(void* sink, const unsigned char* data, unsigned int length) {
    text_sink& out = *static_cast<text_sink*>(sink);
    out.put(reinterpret_cast<const char*>(data), length);
    return out.error() == 0 ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

bool ends_with(const std::string& s, const std::string& end) {
    if (s.size() < end.size()) return false;
    for (std::size_t i = 0; i < end.size(); ++i)
        if (DT::lower(s[s.size() - end.size() + i]) != DT::lower(end[i])) return false;
    return true;
}

}   // namespace

bool is_picture_name(const std::string& output) { return ends_with(output, ".png") || ends_with(output, ".svg"); }

int draw_picture(const picture_output& output, int width, int height, const std::function<void(cairo_t*)>& draw) {
    // Through the output's descriptor, as export writes: a link is replaced,
    // a FIFO or device written as it is, a file moved into place when done.
    staged_file file;
    if (output.fd < 0 && !file.open(output.path)) return error(file.name() + ": cannot be written: " + std::strerror(errno));
    text_sink out(output.fd >= 0 ? output.fd : file.fd());
    const std::string name = output.fd >= 0 ? output.name() : file.name();
    const surface_ptr surface(output.svg ? cairo_svg_surface_create_for_stream(write_to_sink, &out, width, height)
                                         : cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
    {
        const context_ptr cr(cairo_create(surface.get()));
        cairo_set_source_rgb(cr.get(), 1, 1, 1);
        cairo_paint(cr.get());
        draw(cr.get());
    }
    cairo_status_t st =
        output.svg ? CAIRO_STATUS_SUCCESS : cairo_surface_write_to_png_stream(surface.get(), write_to_sink, &out);
    cairo_surface_finish(surface.get());
    if (st == CAIRO_STATUS_SUCCESS) st = cairo_surface_status(surface.get());
    if (!out.flush()) return error(name + ": cannot be written: " + std::strerror(out.error()));
    if (st != CAIRO_STATUS_SUCCESS) return error(name + ": " + cairo_status_to_string(st));
    if (output.fd < 0 && !file.commit()) return error(name + ": cannot be written: " + std::strerror(errno));
    return 0;
}

picture_output picture_at(const std::string& path) { return picture_output{path, -1, ends_with(path, ".svg")}; }

int draw_picture(const std::string& output, int width, int height, const std::function<void(cairo_t*)>& draw) {
    return draw_picture(picture_at(output), width, height, draw);
}

void text(cairo_t* cr, double x, double y, const std::string& s, double align, double limit) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    const double at = std::clamp(x - align * e.width, 1.0, limit - e.width - 1);
    cairo_move_to(cr, at - e.x_bearing, y);
    cairo_show_text(cr, s.c_str());
}

}   // namespace tool
