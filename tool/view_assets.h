// The files of wqftool view's page (tool/view/), built into the tool so
// that it serves them from itself: nothing is fetched from elsewhere.
#pragma once

#include <cstddef>
#include <vector>

namespace tool::view {

struct asset {
    const char* path;   // as the page asks for it: "/", "/app.js", ...
    const unsigned char* data;
    std::size_t size;
    const char* type;   // its Content-Type
};
extern const std::vector<asset> assets;

}   // namespace tool::view
