#include "gui/dialogs/update_dialog.h"

#include "tests/gui/gui_test_env.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace xk::gui::update_dialog_test {
namespace {

UpdateOffer twoNotes() {
  UpdateOffer offer;
  offer.latest = "1.4.0";
  offer.url = "https://downloads.example/quenvale/1.4.0";
  offer.notes = {{"1.4.0", "2026-12-01", {"Faster memory sweep on HBM cards", "The journal keeps 400 lines"}},
                 {"1.3.2", "", {"Fixes the fan reading on some boards"}}};
  return offer;
}

class UpdateDialog : public test::GuiFacesTest {};

TEST_F(UpdateDialog, MatchesItsGoldenWithTwoNotesOneWithoutDate) {
  test::ScratchDir store;
  setenv("XK_DATA_DIR", store.path().c_str(), 1);
  long difference = -2;
  test::whenShown([&difference](DialogFrame* f) {
    difference = test::goldenDifference(f, "update_dialog");
    f->do_callback();
  });
  showUpdateDialog(twoNotes(), "1.3.1");
  EXPECT_EQ(difference, 0);
}

TEST_F(UpdateDialog, SkipAndDownloadRecordTheVersionLaterAndCloseDoNot) {
  struct Case {
    const char* how;
    std::function<void(DialogFrame*)> act;
    bool recorded;
    size_t opened;
  };
  const Case cases[] = {
      {"skip", [](DialogFrame* f) { f->footer()[0].first->do_callback(); }, true, 0},
      {"later", [](DialogFrame* f) { f->footer()[1].first->do_callback(); }, false, 0},
      {"download", [](DialogFrame* f) { f->footer()[2].first->do_callback(); }, true, 1},
      {"close button", [](DialogFrame* f) { f->closeButton()->do_callback(); }, false, 0},
  };
  for (const Case& c : cases) {
    test::ScratchDir store;
    setenv("XK_DATA_DIR", store.path().c_str(), 1);
    test::FakeOpener opener;
    test::whenShown(c.act);
    showUpdateDialog(twoNotes(), "1.3.1");
    EXPECT_EQ(store.read("version_skipped").rfind("1.4.0", 0) == 0, c.recorded) << c.how;
    const auto calls = opener.calls(c.opened, c.opened != 0 ? 2000 : 200);
    ASSERT_EQ(calls.size(), c.opened) << c.how;
    if (c.opened != 0) {
      EXPECT_EQ(calls[0], "https://downloads.example/quenvale/1.4.0");
    }
  }
}

TEST(UpdateDialogSpec, VersionStepNotesAndTheLatestAlone) {
  const DialogSpec spec = updateDialogSpec(twoNotes(), "1.3.1");
  ASSERT_EQ(spec.blocks.size(), 7u);
  EXPECT_EQ(spec.blocks[0].text, "1.3.1  \xE2\x86\x92  <b>1.4.0</b>");
  EXPECT_EQ(spec.blocks[2].text, "<b>1.4.0</b>  (2026-12-01)");
  EXPECT_EQ(spec.blocks[3].kind, DialogBlock::Bullet);
  EXPECT_EQ(spec.blocks[5].text, "<b>1.3.2</b>");
  UpdateOffer bare;
  bare.latest = "2.0";
  const DialogSpec alone = updateDialogSpec(bare, "");
  EXPECT_EQ(alone.blocks[0].text, "<b>2.0</b>");
  ASSERT_EQ(alone.blocks.size(), 3u);
  EXPECT_EQ(alone.blocks[2].text, "2.0");
}

}  // namespace
}  // namespace xk::gui::update_dialog_test
