/*
 * Builds SVG markup, renders it through librsvg onto a cairo surface, converts the pixels to an
 * FLTK RGBA image and draws that. Icons and the wordmark take the same path but keep separate
 * caches: icons are keyed by colour, size and icon, the wordmark by height alone. A render that
 * fails is cached as a null image, so it is not tried again and later draws of that key do
 * nothing. The caches grow without eviction and have no lock, so the drawing calls belong on one
 * thread.
 */
#include "gui/kit/icons.h"

#include <FL/Fl.H>
#include <FL/Fl_RGB_Image.H>
#include <librsvg/rsvg.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <tuple>

namespace xk::gui {
namespace {

// The table is indexed by the Icon value, so its order must follow the enum in icons.h and
// kIconCount must grow with it. An enum value added without its markup would leave a null pointer
// here, which iconSvg would then append to a string.
const char* iconElements(int32_t icon) {
  // Segments 0.01 units long, such as the lower line of Warning, show as round dots because
  // iconSvg sets round line caps.
  static const char* const table[kIconCount] = {
      "<polyline points=\"6 9 12 15 18 9\"/>",
      "<polyline points=\"18 15 12 9 6 15\"/>",
      "<polyline points=\"9 18 15 12 9 6\"/>",
      "<circle cx=\"5\" cy=\"12\" r=\"1\"/><circle cx=\"12\" cy=\"12\" r=\"1\"/><circle cx=\"19\" cy=\"12\" r=\"1\"/>",
      "<path d=\"M14 4h6v6\"/><path d=\"M20 4 11 13\"/>"
      "<path d=\"M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5\"/>",
      "<path d=\"M14 3H6a1 1 0 0 0-1 1v16a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V8z\"/><polyline points=\"14 3 14 8 19 8\"/>"
      "<line x1=\"8\" y1=\"12\" x2=\"16\" y2=\"12\"/><line x1=\"8\" y1=\"15\" x2=\"16\" y2=\"15\"/>"
      "<line x1=\"8\" y1=\"18\" x2=\"13\" y2=\"18\"/>",
      "<rect x=\"3\" y=\"3\" width=\"6\" height=\"6\"/><rect x=\"15\" y=\"3\" width=\"6\" height=\"6\"/>"
      "<rect x=\"3\" y=\"15\" width=\"6\" height=\"6\"/><path d=\"M14 14h3v3M21 14v.01M14 21h.01M17 21h4v-4\"/>",
      "<path d=\"M7 18a4.5 4.5 0 0 1-.5-8.97A6 6 0 0 1 18 8.5a4 4 0 0 1 0 8\"/>"
      "<polyline points=\"9 14 12 11 15 14\"/><line x1=\"12\" y1=\"11\" x2=\"12\" y2=\"20\"/>",
      "<rect x=\"3\" y=\"13\" width=\"18\" height=\"7\" rx=\"1\"/><path d=\"M3 13 6 5h12l3 8\"/>"
      "<line x1=\"7\" y1=\"16.5\" x2=\"7.01\" y2=\"16.5\"/><line x1=\"10\" y1=\"16.5\" x2=\"10.01\" y2=\"16.5\"/>",
      "<path d=\"M2 9a15 15 0 0 1 20 0\"/><path d=\"M5.5 12.5a10 10 0 0 1 13 0\"/><path d=\"M9 16a5 5 0 0 1 6 0\"/>"
      "<line x1=\"12\" y1=\"20\" x2=\"12.01\" y2=\"20\"/><line x1=\"3\" y1=\"3\" x2=\"21\" y2=\"21\"/>",
      "<path d=\"M3 12a9 9 0 1 0 2.6-6.4\"/><polyline points=\"3 4 3 9 8 9\"/>",
      "<path d=\"M3 19V6a1 1 0 0 1 1-1h5l2 2h7a1 1 0 0 1 1 1v2\"/><path d=\"M3 19l3-8h15l-3 8z\"/>",
      "<polyline points=\"4 17 10 11 4 5\"/><line x1=\"12\" y1=\"19\" x2=\"20\" y2=\"19\"/>",
      "<path d=\"M20.6 13.4 13.4 20.6a2 2 0 0 1-2.8 0L3 13V3h10l7.6 7.6a2 2 0 0 1 0 2.8z\"/>"
      "<circle cx=\"7.5\" cy=\"7.5\" r=\"1.5\"/>",
      "<path d=\"M4 6h4M12 6h8M4 12h10M18 12h2M4 18h2M10 18h10\"/><circle cx=\"10\" cy=\"6\" r=\"2\"/>"
      "<circle cx=\"16\" cy=\"12\" r=\"2\"/><circle cx=\"8\" cy=\"18\" r=\"2\"/>",
      "<circle cx=\"7.5\" cy=\"15.5\" r=\"4.5\"/><path d=\"M10.7 12.3 20 3M16 7l3 3M18 5l2 2\"/>",
      "<path d=\"M10 13a5 5 0 0 0 7.5.5l3-3a5 5 0 0 0-7-7l-1.7 1.7\"/>"
      "<path d=\"M14 11a5 5 0 0 0-7.5-.5l-3 3a5 5 0 0 0 7 7l1.7-1.7\"/>",
      "<path d=\"M3 12a9 9 0 1 0 2.6-6.4\"/><polyline points=\"3 4 3 9 8 9\"/><polyline points=\"12 7 12 12 15 14\"/>",
      "<polygon points=\"6 4 20 12 6 20 6 4\"/>",
      "<rect x=\"5\" y=\"5\" width=\"14\" height=\"14\" rx=\"2\"/>",
      "<rect x=\"4\" y=\"11\" width=\"16\" height=\"10\" rx=\"2\"/><path d=\"M8 11V7a4 4 0 0 1 8 0v4\"/>",
      "<path d=\"M10.3 3.9 1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z\"/>"
      "<line x1=\"12\" y1=\"9\" x2=\"12\" y2=\"13\"/><line x1=\"12\" y1=\"17\" x2=\"12.01\" y2=\"17\"/>",
      "<path d=\"M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4\"/><polyline points=\"7 10 12 15 17 10\"/>"
      "<line x1=\"12\" y1=\"15\" x2=\"12\" y2=\"3\"/>",
      "<line x1=\"18\" y1=\"6\" x2=\"6\" y2=\"18\"/><line x1=\"6\" y1=\"6\" x2=\"18\" y2=\"18\"/>",
  };
  // An icon out of range gives empty markup rather than null, so iconSvg still builds a
  // well-formed document, one that paints nothing.
  return icon >= 0 && icon < kIconCount ? table[icon] : "";
}

// The product's name as one filled outline, on a 685.3 x 77.2 view box.
constexpr double kWordmarkAspect = 8.876943;
// The fill is fixed in the markup, with the same value as kAccent, which is why the wordmark's
// cache needs no colour in its key. The view box and kWordmarkAspect must change together (685.3 /
// 77.2 = 8.876943), or the drawing no longer fills the width worked out from the height.
const char* const kWordmarkSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 685.3 77.2\"><path fill=\"#A0D45B\" d=\""
    "M67.5 36.3C67.5 12.9 52.7 0 33.7 0C14.7 0 0 12.9 0 36.3C0 59.6 14.7 72.6 33.7 72.6C38.1 72.6 42.3 72 46.1 70.6L51.5 77.2H67L56.6 64.4C63.3 58.2 67.5 48.7 67.5 36.3ZM27.8 46.3 36.3 57.5C35.5 57.6 34.6 57.7 33.7 57.7C23.5 57.7 17.4 50.2 17.4 36.3C17.4 22.5 23.5 15 33.7 15C44 15 50 22.5 50 36.3C50 43 48.6 48.2 46 51.8L41.6 46.3ZM142 1V45.1C142 52.4 136.8 57.7 129.1 57.7C121.5 57.7 116.3 52.4 116.3 45.1V1H99.2V46.6C99.2 62.4 111.2 72.6 129.1 72.6C147 72.6 159 62.4 159 46.6V1ZM191.4 71.7H240.7V57.8H208.5V43.3H238.2V29.3H208.5V14.8H240.7V1H191.4ZM333.3 1H316.2V41.7H315.6L287.8 1H273.1V71.7H290.2V30.9H290.6L318.8 71.7H333.3ZM381.7 1H362.5L386.4 71.7H409.2L433 1H413.9L398.1 52.8H397.5ZM477.6 71.7 482.3 56.8H506.7L511.3 71.7H529.7L505.8 1H483.1L459.2 71.7ZM486.3 43.8 494.2 18.8H494.7L502.6 43.8ZM559 71.7H605.5V57.8H576.1V1H559ZM636 71.7H685.3V57.8H653.1V43.3H682.8V29.3H653.1V14.8H685.3V1H636Z"
    "\"/></svg>";

// Rasterises an SVG document at w x h into an RGBA image; null when the document does not render.
std::unique_ptr<Fl_RGB_Image> rasterise(const std::string& svg, int w, int h) {
  // Leaves before any library object exists, so there is nothing to release on this path.
  if (w <= 0 || h <= 0) return nullptr;
  GError* error = nullptr;
  RsvgHandle* handle =
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), static_cast<gsize>(svg.size()), &error);
  if (handle == nullptr) {
    if (error != nullptr) g_error_free(error);
    return nullptr;
  }
  // A new ARGB32 surface starts fully transparent, so whatever the drawing leaves untouched lets
  // the widget's ground show through.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(surface);
  // The viewport is in pixels and the document is scaled from its view box to fit it: at size 48,
  // one unit of an icon's 24 x 24 grid covers two pixels.
  const RsvgRectangle viewport{0, 0, static_cast<double>(w), static_cast<double>(h)};
  const bool rendered = rsvg_handle_render_document(handle, cr, &viewport, &error);
  if (error != nullptr) g_error_free(error);
  cairo_destroy(cr);
  g_object_unref(handle);
  std::unique_ptr<Fl_RGB_Image> image;
  if (rendered) {
    // Cairo may hold back drawing, so the surface has to be flushed before its memory is read
    // directly.
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    // Cairo chooses the row length in bytes, which may exceed w * 4. Source rows are therefore
    // stepped by stride, while the output is packed without gaps.
    const int stride = cairo_image_surface_get_stride(surface);
    auto* rgba = new uchar[static_cast<size_t>(w) * static_cast<size_t>(h) * 4];
    for (int row = 0; row < h; ++row) {
      const auto* src = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(row) * static_cast<size_t>(stride));
      for (int col = 0; col < w; ++col) {
        const uint32_t p = src[col];  // premultiplied ARGB in native order
        const uint32_t a = p >> 24;
        uchar* out = rgba + (static_cast<size_t>(row) * static_cast<size_t>(w) + static_cast<size_t>(col)) * 4;
        for (int c = 0; c < 3; ++c) {
          // For c = 0, 1, 2 the shift is 16, 8, 0, which writes red, green and blue in the byte
          // order FLTK expects.
          const uint32_t v = (p >> (16 - 8 * c)) & 0xFF;
          // Cairo stores colour multiplied by alpha and FLTK wants it plain, so each channel is
          // divided back, with a / 2 added to round. With a = 128 and v = 80 this is (20400 + 64)
          // / 128 = 159. Alpha 0 is handled apart to avoid dividing by zero.
          out[c] = static_cast<uchar>(a == 0 ? 0 : std::min<uint32_t>(255, (v * 255 + a / 2) / a));
        }
        out[3] = static_cast<uchar>(a);
      }
    }
    image = std::make_unique<Fl_RGB_Image>(rgba, w, h, 4);
    // Hands the pixel buffer to the image, whose destructor then frees it with delete[]. Without
    // this flag the buffer would leak.
    image->alloc_array = 1;
  }
  cairo_surface_destroy(surface);
  return image;
}

using IconKey = std::tuple<int32_t, int, int32_t>;  // colour, size, icon

// The map is allocated once and never deleted, so no image destructor runs while the process shuts
// down.
std::map<IconKey, std::unique_ptr<Fl_RGB_Image>>& iconCache() {
  static auto* cache = new std::map<IconKey, std::unique_ptr<Fl_RGB_Image>>();
  return *cache;
}

}  // namespace

std::string iconSvg(int32_t icon, int32_t colour) {
  char stroke[16];
  // The mask drops anything above 24 bits, and the six-digit format keeps leading zeros: 0x0F1113
  // becomes #0F1113.
  std::snprintf(stroke, sizeof stroke, "#%06X", static_cast<unsigned>(colour) & 0xFFFFFFu);
  return std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\">") +
         "<g fill=\"none\" stroke=\"" + stroke +
         "\" stroke-width=\"2.25\" stroke-linecap=\"round\" stroke-linejoin=\"round\">" + iconElements(icon) +
         "</g></svg>";
}

void drawIcon(int32_t icon, int x, int y, int size, int32_t colour) {
  // Masked as in iconSvg, so two colour values that give the same stroke share one image.
  const IconKey key{colour & 0xFFFFFF, size, icon};
  auto& cache = iconCache();
  auto found = cache.find(key);
  // The result is stored even when it is null. The same size serves as width and height, matching
  // the square icon grid.
  if (found == cache.end()) found = cache.emplace(key, rasterise(iconSvg(icon, colour), size, size)).first;
  if (found->second) found->second->draw(x, y);
}

int drawWordmark(int x, int y, int height) {
  static auto* cache = new std::map<int, std::unique_ptr<Fl_RGB_Image>>();
  auto found = cache->find(height);
  if (found == cache->end()) {
    // The width follows from the height and is rounded to whole pixels: a height of 20 gives
    // 177.54, so 178.
    const int width = static_cast<int>(std::lround(height * kWordmarkAspect));
    found = cache->emplace(height, rasterise(kWordmarkSvg, width, height)).first;
  }
  if (!found->second) return 0;
  found->second->draw(x, y);
  return found->second->w();
}

// Counts entries, including the null ones left by failed renders. Wordmarks sit in their own map
// and are not counted.
size_t iconCacheSize() { return iconCache().size(); }

}  // namespace xk::gui
