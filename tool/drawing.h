// Pictures (plot, coverage): PNG or SVG by the output's extension, drawn
// with cairo, written under a temporary name and moved into place.
#pragma once

#include <cairo.h>

#include <functional>
#include <string>

namespace tool {

// Whether output names a picture this tool writes (".png" or ".svg", any case).
bool is_picture_name(const std::string& output);
// Where a picture goes: a path (PNG or SVG by its extension), or an open
// descriptor written as it is (PNG unless svg).
struct picture_output {
    std::string path;
    int fd = -1;
    bool svg = false;
    std::string name() const { return fd >= 0 ? std::string("the picture") : path; }
};
// The picture at a path, of the kind its extension names.
picture_output picture_at(const std::string& path);
// A picture of width by height pixels on white, drawn by draw, into output;
// 0, or the exit status after the message.
int draw_picture(const picture_output& output, int width, int height, const std::function<void(cairo_t*)>& draw);
int draw_picture(const std::string& output, int width, int height, const std::function<void(cairo_t*)>& draw);
// Writes s at y with the point x at the fraction align of its width, kept
// inside an image of the width limit.
void text(cairo_t* cr, double x, double y, const std::string& s, double align, double limit = 1e9);

}   // namespace tool
