// Shared set-up of the desktop kit's tests: the private X server and the program's own fonts.
#pragma once

#include "gui/kit/dialog.h"
#include "gui/kit/kit.h"
#include "tests/support/gui_display.h"

#include <gtest/gtest.h>

#include <FL/Fl.H>

#include <cstdlib>
#include <functional>
#include <string>

namespace xk::test {

// The resources folder the build wrote beside the program (fonts included).
inline std::string builtResources() {
  const std::string binary = XK_TEST_BINARY;
  return binary.substr(0, binary.find_last_of('/')) + "/resources";
}

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(openTestDisplay()) << "no Xvfb";
    setenv("XK_RESOURCE_DIR", builtResources().c_str(), 1);
  }
};

// As GuiTest, with the six faces registered (English).
class GuiFacesTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    static const int registered = xk::gui::registerFonts("en");
    ASSERT_EQ(registered, xk::gui::kFaceCount);
  }
};

// Runs act on the dialog frame once one is shown, from inside the dialog's own event loop.
inline void whenShown(std::function<void(xk::gui::DialogFrame*)> act) {
  later([act] {
    for (Fl_Window* w = Fl::first_window(); w != nullptr; w = Fl::next_window(w)) {
      if (auto* frame = dynamic_cast<xk::gui::DialogFrame*>(w)) {
        settle();
        act(frame);
        return;
      }
    }
    whenShown(act);
  });
}

}  // namespace xk::test
