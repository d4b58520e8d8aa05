// The six faces. Each font file is added to fontconfig's application set (this process only) and
// reached through a private family name: the toolkit asks Xft for a plain family at medium weight,
// so an application rule maps each private name to the file's family, weight and the file itself.
#include "gui/kit/kit.h"

#include "core/resource_files.h"

#include <FL/Fl.H>
#include <fontconfig/fontconfig.h>

#include <array>
#include <string>

namespace xk::gui {
namespace {

struct FaceSource {
  const char* file;
  const char* private_name;  // the family the toolkit asks for
  const char* family;        // the family inside the file
  int weight;                // fontconfig weight of the file's face
  Fl_Font fallback;
};

const std::array<FaceSource, kFaceCount>& faceSources() {
  static const std::array<FaceSource, kFaceCount> table = {{
      {"JetBrainsMono-Regular.ttf", "xk-face-mono-regular", "JetBrains Mono", 80, FL_COURIER},
      {"JetBrainsMono-Medium.ttf", "xk-face-mono-medium", "JetBrains Mono", 100, FL_COURIER},
      {"JetBrainsMono-Bold.ttf", "xk-face-mono-bold", "JetBrains Mono", 200, FL_COURIER_BOLD},
      {"Inter-SemiBold.ttf", "xk-face-sans-semibold", "Inter", 180, FL_HELVETICA_BOLD},
      {"Inter-Bold.ttf", "xk-face-sans-bold", "Inter", 200, FL_HELVETICA_BOLD},
      {"Inter-ExtraBold.ttf", "xk-face-sans-extrabold", "Inter", 205, FL_HELVETICA_BOLD},
  }};
  return table;
}

struct FaceTable {
  std::array<Fl_Font, kFaceCount> font{};
  std::array<std::string, kFaceCount> file;
  std::array<std::string, kFaceCount> toolkit_name;  // lives for the process: the toolkit keeps the pointer
  FaceTable() {
    for (int i = 0; i < kFaceCount; ++i) font[static_cast<size_t>(i)] = faceSources()[static_cast<size_t>(i)].fallback;
  }
};

FaceTable& faces() {
  static FaceTable table;
  return table;
}

std::string xmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

int applicationFontCount() {
  FcFontSet* set = FcConfigGetFonts(nullptr, FcSetApplication);
  return set != nullptr ? set->nfont : 0;
}

bool languageHasFaces(const std::string& language) {
  for (const char* code : {"en", "es", "pt", "ru", "vi"}) {
    if (language == code) return true;
  }
  return false;
}

}  // namespace

Fl_Font faceFont(Face face) {
  const int i = static_cast<int>(face);
  if (i < 0 || i >= kFaceCount) return FL_COURIER;
  return faces().font[static_cast<size_t>(i)];
}

std::string faceFile(Face face) {
  const int i = static_cast<int>(face);
  if (i < 0 || i >= kFaceCount) return {};
  return faces().file[static_cast<size_t>(i)];
}

int registerFonts(const std::string& language) {
  if (!languageHasFaces(language)) return 0;
  FaceTable& table = faces();
  int registered = 0;
  for (size_t i = 0; i < faceSources().size(); ++i) {
    const FaceSource& source = faceSources()[i];
    const std::string path = resourcePath(std::string("fonts/") + source.file);
    if (path.empty()) continue;
    const int before = applicationFontCount();
    if (!FcConfigAppFontAddFile(nullptr, reinterpret_cast<const FcChar8*>(path.c_str()))) continue;
    if (applicationFontCount() <= before) continue;
    const std::string rule =
        std::string("<?xml version=\"1.0\"?><fontconfig><match target=\"pattern\">") +
        "<test name=\"family\"><string>" + source.private_name + "</string></test>" +
        "<edit name=\"family\" mode=\"assign\" binding=\"strong\"><string>" + source.family + "</string></edit>" +
        "<edit name=\"weight\" mode=\"assign\" binding=\"strong\"><int>" + std::to_string(source.weight) + "</int></edit>" +
        "<edit name=\"file\" mode=\"assign\" binding=\"strong\"><string>" + xmlEscaped(path) + "</string></edit>" +
        "</match></fontconfig>";
    if (!FcConfigParseAndLoadFromMemory(FcConfigGetCurrent(), reinterpret_cast<const FcChar8*>(rule.c_str()), FcFalse)) continue;
    // Set once: the toolkit keeps the pointer, and compares it with the name of a second call.
    if (table.toolkit_name[i].empty()) table.toolkit_name[i] = std::string(" ") + source.private_name;
    const Fl_Font number = static_cast<Fl_Font>(FL_FREE_FONT + static_cast<int>(i));
    Fl::set_font(number, table.toolkit_name[i].c_str());
    table.font[i] = number;
    table.file[i] = path;
    ++registered;
  }
  return registered;
}

Fl_Font cjkFallbackFont() {
  // The report's CJK fallback, Droid Sans Fallback, added for this process; the toolkit asks for
  // its family by name.
  static const Fl_Font font = [] {
    const std::string path = resourcePath("fonts/NotoSansSC-xk.ttf");
    if (path.empty() || !FcConfigAppFontAddFile(nullptr, reinterpret_cast<const FcChar8*>(path.c_str()))) {
      return Fl_Font(-1);
    }
    const Fl_Font number = static_cast<Fl_Font>(FL_FREE_FONT + kFaceCount);
    Fl::set_font(number, " Droid Sans Fallback");
    return number;
  }();
  return font;
}

}  // namespace xk::gui
