/*
 * Loads font files, trying the sources in a fixed order and moving on when one yields no bytes, so
 * an unreadable explicit path falls back silently to the resource or system font.
 */
#include "report/pdf/pdf_fonts.h"

#include "core/resource_files.h"
#include "report/pdf/pdf_document.h"

namespace xk {

namespace {

constexpr size_t kMaxFontBytes = 64u << 20;

// Where Debian's fonts-dejavu-core installs the face.
constexpr const char* kSystemFonts[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};

}  // namespace

std::string readFileBytes(const std::string& path) { return readWholeFile(path, kMaxFontBytes); }

std::string findPdfFont(const std::string& explicit_path) {
  if (!explicit_path.empty()) {
    if (std::string bytes = readFileBytes(explicit_path); !bytes.empty()) return bytes;
  }
  if (std::string path = resourcePath("fonts/DejaVuSans.ttf"); !path.empty()) {
    if (std::string bytes = readFileBytes(path); !bytes.empty()) return bytes;
  }
  for (const char* path : kSystemFonts) {
    if (std::string bytes = readFileBytes(path); !bytes.empty()) return bytes;
  }
  return {};
}

// Fonts are searched in the order they were added, so this one serves only characters that the
// fonts before it lack. A missing or empty file leaves the document unchanged.
void PdfDocument::addCjkFallbackFont() {
  const std::string path = resourcePath("fonts/NotoSansSC-xk.ttf");
  if (path.empty()) return;
  std::string bytes = readFileBytes(path);
  if (!bytes.empty()) addFont(std::move(bytes));
}

}  // namespace xk
