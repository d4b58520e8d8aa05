// Shared set-up of the desktop kit's tests: the private X server and the program's own fonts.
#pragma once

#include "gui/kit/kit.h"
#include "tests/support/gui_display.h"

#include <gtest/gtest.h>

#include <cstdlib>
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

}  // namespace xk::test
