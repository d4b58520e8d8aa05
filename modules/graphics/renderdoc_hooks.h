// Frame captures of the graphics burn at chosen times when the program runs under RenderDoc: the
// offsets in seconds come from XK_RDC_CAPTURE_AT ("5,1"), the capture path template from
// XK_RDC_CAPTURE_PATH (else "xk_<tag>"). The program never loads RenderDoc; without it the hooks do
// nothing and print nothing.
#pragma once

#include <string>
#include <vector>

#include "modules/graphics/renderdoc_api.h"

namespace xk {

// The API table of a librenderdoc.so already in the process; null without one. Found once.
RenderDocApi_1_1_2* renderDocApi();

// The capture offsets of an XK_RDC_CAPTURE_AT text: numbers separated by single commas, negative
// ones left out; anything else ends the list.
std::vector<double> parseRenderDocOffsets(const std::string& text);

// Sets the path template and starts a detached thread that asks for a capture at each offset
// (seconds from now), printing one line per request.
void attachRenderDoc(const char* tag);

}  // namespace xk
