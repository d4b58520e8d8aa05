#include "gui/kit/openers.h"

#include "tests/support/gui_display.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace xk::gui::openers_test {
namespace {

using Calls = std::vector<std::string>;

// The openers' children run at once and log in any order: the calls sorted, once the expected
// number arrived and a moment passed for any further one to show.
Calls sortedCalls(const test::FakeOpener& opener, size_t expected) {
  opener.calls(expected);
  Calls calls = opener.calls(expected + 1, 300);
  std::sort(calls.begin(), calls.end());
  return calls;
}

TEST(Openers, FoldersAndPdfsOpenOnceAndOtherFilesAndLinksNotAtAll) {
  test::FakeOpener opener;
  test::ScratchDir dir;
  dir.write("report.PDF", "%PDF-1.7");
  dir.write("notes.txt", "x");
  dir.write("run.run.cbor", "x");
  ASSERT_EQ(symlink(dir.file("report.PDF").c_str(), dir.file("link.pdf").c_str()), 0);

  openPath(dir.path(), false);
  openPath(dir.file("report.PDF"), false);
  openPath(dir.file("notes.txt"), false);  // ignored: not a PDF, no select
  openPath(dir.file("link.pdf"), false);   // ignored: a link
  openPath(dir.file("link.pdf"), true);    // ignored: a link, even with select
  openPath(dir.file("missing"), true);     // ignored
  openPath(dir.file("run.run.cbor"), true);
  // The folder, the PDF, and the run file's folder (select opens the folder).
  Calls expected = {dir.path(), dir.file("report.PDF"), dir.path()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sortedCalls(opener, 3), expected);
}

TEST(Openers, OpenUrlRefusesEverythingOutsideItsRules) {
  test::FakeOpener opener;
  const std::string refused[] = {
      "http://",                                  // 7 bytes
      "https://x.example/" + std::string(1983, 'a'),  // 2001 bytes
      "ftp://files.example/a",
      "file:///etc/passwd",
      "https://a.example/with blank",
      "https://a.example/\"quoted\"",
      "https://a.example/(paren)",
      "https://a.example/caf\xC3\xA9",
      "https://a.example/\nnext",
      "javascript:alert(1)",
  };
  for (const std::string& url : refused) openUrl(url);
  openUrl("https://a.example/run/a%20b?x=1&y=[2]#frag");
  const std::string longest = "https://x.example/" + std::string(1982, 'a');  // 2000 bytes
  ASSERT_EQ(longest.size(), 2000u);
  openUrl(longest);
  Calls expected = {"https://a.example/run/a%20b?x=1&y=[2]#frag", longest};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sortedCalls(opener, 2), expected);
}

}  // namespace
}  // namespace xk::gui::openers_test
