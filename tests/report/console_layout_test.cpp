#include "report/console_layout.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace xk::console_layout_test {
namespace {

TEST(ConsoleLayout, Widths) {
  struct Case {
    const char* text;
    int32_t width;
  } cases[] = {
      {"abc", 3},
      {"\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97", 6},  // three ideographs
      {"e\xcc\x81", 1},                               // a combining acute
      {"\xe4", 1},                                    // a lone lead byte
      {"\xe2\x80\x8b", 0},                            // zero-width space
      {"\xef\xbc\x88", 2},                            // a fullwidth bracket
  };
  for (const Case& c : cases) EXPECT_EQ(displayWidth(c.text), c.width) << c.text;
  EXPECT_EQ(decodeUtf8At("\xe4\xb8", 0), (std::pair<uint32_t, int>{0xe4, 1}));
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  for (const WrapWord& w : splitWords(text)) out.push_back((w.space_before ? "_" : "") + w.text);
  return out;
}

TEST(ConsoleLayout, WordsSplitAtSpacesAndBetweenIdeographs) {
  EXPECT_EQ(words("  a  b "), (std::vector<std::string>{"a", "_b"}));
  // A closing mark stays with the ideograph before it; an opening bracket binds forward.
  EXPECT_EQ(words("\xe4\xb8\x80\xe4\xba\x8c\xe4\xb8\x89\xe3\x80\x82"),
            (std::vector<std::string>{"\xe4\xb8\x80", "\xe4\xba\x8c", "\xe4\xb8\x89\xe3\x80\x82"}));
  EXPECT_EQ(words("\xef\xbc\x88\xe4\xb8\x80\xe4\xba\x8c"), (std::vector<std::string>{"\xef\xbc\x88\xe4\xb8\x80", "\xe4\xba\x8c"}));
  // A Latin word glued to an ideograph is a word of its own, with no space before it.
  EXPECT_EQ(words("\xe4\xb8\x80GPU x"), (std::vector<std::string>{"\xe4\xb8\x80", "GPU", "_x"}));
}

TEST(ConsoleLayout, WrappingWithAHangingIndent) {
  std::string out;
  appendWrapped(out, "", 2, "", 0, 20);
  EXPECT_EQ(out, "  \n");
  out.clear();
  appendWrapped(out, "one two three four five six", 2, "", 0, 20);
  EXPECT_EQ(out, "  one two three four\n      five six\n");
  out.clear();
  appendWrapped(out, "aaaa bbbb", 2, "[x] ", 4, 15);  // the mark's columns count, its bytes do not
  EXPECT_EQ(out, "  [x] aaaa bbbb\n");
  out.clear();
  appendWrapped(out, "aaaa bbbbb", 2, "\x1b[1;97;41m[x]\x1b[0m ", 4, 14);
  EXPECT_EQ(out, "  \x1b[1;97;41m[x]\x1b[0m aaaa\n      bbbbb\n");
  out.clear();
  appendWrapped(out, "\xe4\xb8\x80\xe4\xba\x8c\xe4\xb8\x89", 0, "", 0, 4);
  EXPECT_EQ(out, "\xe4\xb8\x80\xe4\xba\x8c\n    \xe4\xb8\x89\n");
}

TEST(ConsoleLayout, JoinWith) {
  EXPECT_EQ(joinWith({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(joinWith({"", "b"}, ", "), "b");
}

TEST(ConsoleLayout, ARedirectedOutputIsWideAndPlain) {
  std::FILE* redirected = std::freopen("/dev/null", "w", stdout);
  ASSERT_NE(redirected, nullptr);
  setenv("COLUMNS", "60", 1);
  EXPECT_EQ(screenWidth(), 100);
  EXPECT_FALSE(useColour());
}

}  // namespace
}  // namespace xk::console_layout_test
