// PNG output of smfroll: the SVG picture rendered through librsvg, where the
// build found it.
#ifndef VARNIX_TOOLS_ROLLPNG_H
#define VARNIX_TOOLS_ROLLPNG_H

#include <cstdio>
#include <string>

namespace rollpng {

// The largest side of a picture cairo can render.
constexpr int kMaxSide = 32767;

// False in a build without librsvg.
bool available();

// Renders the SVG document in `svg` (read from its start) as PNG onto
// `out`.  False with the reason in `why` when it could not.
bool render(FILE* svg, FILE* out, std::string& why);

}  // namespace rollpng

#endif
