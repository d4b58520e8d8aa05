// The kit's line icons and the product wordmark: SVG documents rasterised at the pixel size needed,
// in any palette colour, each (colour, size, icon) and each wordmark height once per process.
#pragma once

#include <cstdint>
#include <string>

namespace xk::gui {

enum Icon : int32_t {
  ChevronDown = 0, ChevronUp = 1, ChevronRight = 2, More = 3, ExternalLink = 4, Document = 5, QrCode = 6,
  CloudUpload = 7, HardDrive = 8, WifiOff = 9, Restart = 10, FolderOpen = 11, Terminal = 12, Tag = 13,
  Sliders = 14, Key = 15, Link = 16, History = 17, Play = 18, Stop = 19, Lock = 20, Warning = 21,
  Download = 22, Close = 23,
};
inline constexpr int32_t kIconCount = 24;

// The SVG document of an icon in a colour (0xRRGGBB): strokes only, 2.25 units wide, round caps
// and joins on a 24 x 24 grid. An icon outside the set has no elements.
std::string iconSvg(int32_t icon, int32_t colour);

// Draws the icon size x size with its top-left corner at (x, y); nothing when rasterising failed.
void drawIcon(int32_t icon, int x, int y, int size, int32_t colour);
// Draws the wordmark height px high; returns its width (0 when rasterising failed).
int drawWordmark(int x, int y, int height);

// How many rasterised icons the cache holds (each colour, size and icon once).
size_t iconCacheSize();

}  // namespace xk::gui
