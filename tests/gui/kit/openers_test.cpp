#include "gui/kit/openers.h"

#include "tests/support/gui_display.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace xk::gui {
namespace {

using Calls = std::vector<std::string>;

// What the refused or ignored requests did is shown by a last request that always opens: the log
// then holds exactly the calls before it plus that one.
Calls callsEndingWith(const test::FakeOpener& opener, const std::string& sentinel, size_t before) {
  openUrl(sentinel);
  return opener.calls(before + 1);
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
  const Calls calls = callsEndingWith(opener, "https://sentinel.example/", 3);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], dir.path());
  EXPECT_EQ(calls[1], dir.file("report.PDF"));
  EXPECT_EQ(calls[2], dir.path());  // select opens the file's folder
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
  const Calls calls = callsEndingWith(opener, "http://127.0.0.1:1/", 2);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "https://a.example/run/a%20b?x=1&y=[2]#frag");
  EXPECT_EQ(calls[1], longest);
}

}  // namespace
}  // namespace xk::gui
