#include "gui/kit/kit.h"

#include "tests/gui/gui_test_env.h"

#include <FL/Fl.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xft/Xft.h>
#include <fontconfig/fontconfig.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The toolkit's current Xft font (declared by its headers only for its own build).
extern void* fl_xftfont;

namespace xk::gui::fonts_test {
namespace {

class Fonts : public test::GuiTest {};

int applicationFonts() {
  FcFontSet* set = FcConfigGetFonts(nullptr, FcSetApplication);
  return set != nullptr ? set->nfont : 0;
}

TEST_F(Fonts, ALanguageWithoutTheFacesKeepsTheBuiltInFontsAndOpensNoFile) {
  if (applicationFonts() > 0) GTEST_SKIP() << "an earlier test of this process registered the faces";
  for (const char* language : {"ja", "zh", "de", ""}) {
    EXPECT_EQ(registerFonts(language), 0) << language;
  }
  EXPECT_EQ(applicationFonts(), 0);
  EXPECT_EQ(faceFont(Face::MonoRegular), FL_COURIER);
  EXPECT_EQ(faceFont(Face::MonoBold), FL_COURIER_BOLD);
  EXPECT_EQ(faceFont(Face::SansExtraBold), FL_HELVETICA_BOLD);
}

TEST_F(Fonts, UnderEnglishEachFaceIsDrawnFromItsOwnFile) {
  ASSERT_EQ(registerFonts("en"), kFaceCount);
  const char* files[] = {"JetBrainsMono-Regular.ttf", "JetBrainsMono-Medium.ttf", "JetBrainsMono-Bold.ttf",
                         "Inter-SemiBold.ttf",        "Inter-Bold.ttf",           "Inter-ExtraBold.ttf"};
  for (int i = 0; i < kFaceCount; ++i) {
    const Face face = static_cast<Face>(i);
    EXPECT_EQ(faceFont(face), FL_FREE_FONT + i);
    fl_font(faceFont(face), 14);
    auto* font = static_cast<XftFont*>(fl_xftfont);
    ASSERT_NE(font, nullptr);
    FcChar8* file = nullptr;
    ASSERT_EQ(FcPatternGetString(font->pattern, FC_FILE, 0, &file), FcResultMatch);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file)), test::builtResources() + "/fonts/" + files[i]);
    EXPECT_EQ(faceFile(face), test::builtResources() + "/fonts/" + files[i]);
  }
}

// The toolkit keeps the face names it was given: a second registration in the process must hand it
// the same, still living, names (it compares the old one with the new one).
TEST_F(Fonts, ASecondRegistrationKeepsTheNamesTheToolkitHolds) {
  ASSERT_EQ(registerFonts("en"), kFaceCount);
  std::vector<const char*> held;
  for (int i = 0; i < kFaceCount; ++i) held.push_back(Fl::get_font(faceFont(static_cast<Face>(i))));
  ASSERT_EQ(registerFonts("en"), kFaceCount);
  for (int i = 0; i < kFaceCount; ++i) {
    EXPECT_EQ(Fl::get_font(faceFont(static_cast<Face>(i))), held[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(std::string(held[static_cast<size_t>(i)]).rfind(" xk-face-", 0), 0u) << i;
  }
}

}  // namespace
}  // namespace xk::gui::fonts_test
