// Pictures (plot, coverage): PNG or SVG by the output's extension, drawn
// with cairo, written under a temporary name and moved into place.
#pragma once

#include <cairo.h>

#include <functional>
#include <string>

namespace tool {

// Whether output names a picture this tool writes (".png" or ".svg", any case).
bool is_picture_name(const std::string& output);
// A picture of width by height pixels on white, drawn by draw, into output;
// 0, or the exit status after the message.
int draw_picture(const std::string& output, int width, int height, const std::function<void(cairo_t*)>& draw);
// Writes s at y with the point x at the fraction align of its width, kept
// inside an image of the width limit.
void text(cairo_t* cr, double x, double y, const std::string& s, double align, double limit = 1e9);

}   // namespace tool
