#include "gui/dialogs/mark_dialog.h"
#include "gui/dialogs/settings_dialog.h"
#include "gui/shell/gui_controller.h"

#include "core/texts.h"
#include "tests/gui/gui_test_env.h"
#include "tests/support/scratch_dir.h"

#include <FL/Fl_Input.H>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace xk::gui::settings_mark_dialog_test {
namespace {

// The dialog's body (the widget that draws its blocks).
DialogBody* bodyOf(DialogFrame* f) {
  for (int i = 0; i < f->children(); ++i) {
    if (auto* body = dynamic_cast<DialogBody*>(f->child(i))) return body;
  }
  return nullptr;
}

std::vector<DsInput*> inputsOf(DialogFrame* f) {
  std::vector<DsInput*> inputs;
  for (int i = 0; i < f->children(); ++i) {
    if (auto* input = dynamic_cast<DsInput*>(f->child(i))) inputs.push_back(input);
  }
  return inputs;
}

void pressRow(DialogFrame* f, size_t row) {
  DialogBody* body = bodyOf(f);
  ASSERT_NE(body, nullptr);
  test::sendEvent(f, FL_PUSH, body->x() + 100, body->band(row).first + 5);
}

TEST(SettingsModel, TheSendRowNamesTheHostOrSaysThereIsNone) {
  EXPECT_EQ(hostPart("https://results.example:8443/v1/runs"), "results.example:8443");
  EXPECT_EQ(hostPart("results.example/x"), "results.example");
  EXPECT_EQ(hostPart(""), "");

  SettingsModel named = buildSettingsModel({"results.example:8443", false, false});
  EXPECT_EQ(named.send_text, "Send to <b>results.example:8443</b>");
  EXPECT_TRUE(named.send_selected);
  EXPECT_FALSE(named.send_disabled);

  SettingsModel none = buildSettingsModel({"", false, false});
  EXPECT_EQ(none.send_text, tr("gui.set.send_none"));
  EXPECT_EQ(none.send_note, tr("gui.set.no_server"));
  EXPECT_TRUE(none.send_disabled);
  EXPECT_FALSE(buildSettingsModel({"", true, false}).send_disabled);  // keeping: send stays selectable

  SettingsModel flagged = buildSettingsModel({"", false, true});
  EXPECT_EQ(flagged.send_note, tr("gui.set.send_note"));
  EXPECT_FALSE(flagged.send_disabled);
  EXPECT_EQ(flagged.flag_text, tr("gui.set.flag"));
  EXPECT_EQ(settingsDialogSpec(flagged).blocks[3].kind, DialogBlock::Note);
}

class SettingsDialog : public test::GuiFacesTest {
 protected:
  test::ScratchDir store;
  void SetUp() override {
    GuiFacesTest::SetUp();
    setenv("XK_DATA_DIR", store.path().c_str(), 1);
  }
};

TEST_F(SettingsDialog, WithNoServerAndTheSettingOffMatchesItsGolden) {
  GuiController controller;
  long difference = -2;
  test::whenShown([&difference](DialogFrame* f) {
    difference = test::goldenDifference(f, "settings_dialog");
    f->do_callback();
  });
  controller.openSettingsDialog();
  EXPECT_EQ(difference, 0);
}

TEST_F(SettingsDialog, ChoosingARowWritesTheSettingAndThePolicyFollowsIt) {
  GuiController controller;
  controller.serverUrl = "https://results.example";
  test::whenShown([this](DialogFrame* f) {
    pressRow(f, 2);  // keep
    EXPECT_EQ(store.read("local_only"), "on\n");
    std::filesystem::remove(store.file("local_only"));
    pressRow(f, 2);  // already selected: nothing is written
    EXPECT_FALSE(std::filesystem::exists(store.file("local_only")));
    pressRow(f, 1);  // send
    EXPECT_EQ(store.read("local_only"), "off\n");
    pressRow(f, 2);
    f->do_callback();
  });
  controller.openSettingsDialog();
  EXPECT_TRUE(controller.policy.local_only);
  EXPECT_EQ(controller.policy.server_url, "");
}

TEST_F(SettingsDialog, AnUnwritableStoreKeepsTheSelection) {
  // A folder in the file's place: the setting reads as kept, and no write can replace it.
  std::filesystem::create_directory(store.file("local_only"));
  GuiController controller;
  controller.serverUrl = "https://results.example";
  bool sendSelected = true;
  test::whenShown([&sendSelected](DialogFrame* f) {
    pressRow(f, 1);  // send: the write fails
    sendSelected = bodyOf(f)->spec().blocks[1].selected;
    f->do_callback();
  });
  controller.openSettingsDialog();
  EXPECT_FALSE(sendSelected);
  EXPECT_TRUE(std::filesystem::is_directory(store.file("local_only")));
  EXPECT_TRUE(controller.policy.local_only);
}

class MarkDialog : public test::GuiFacesTest {};

TEST(MarkClasses, SplitAtBlanksCommasTabsAndFeedsOnly) {
  EXPECT_EQ(splitFaultClasses("vram_cell, ,fan"), (std::vector<std::string>{"vram_cell", "fan"}));
  EXPECT_EQ(splitFaultClasses("a\tb\nc\rd"), (std::vector<std::string>{"a", "b", "c\rd"}));
  EXPECT_TRUE(splitFaultClasses("").empty());
}

TEST_F(MarkDialog, SaveClearAndCancel) {
  GuiController controller;
  long difference = -2;
  test::whenShown([&difference](DialogFrame* f) {
    const auto inputs = inputsOf(f);
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_STREQ(inputs[0]->value(), "");  // no labels: the classes open empty
    inputs[0]->value("vram_cell, ,fan");
    inputs[1]->value("  reballed once");
    inputs[2]->value("RMA-2291");
    test::settle();
    difference = test::goldenDifference(f, "mark_dialog");
    f->footer()[2].first->do_callback();  // save
  });
  controller.openMarkDialog();
  EXPECT_EQ(difference, 0);
  EXPECT_EQ(controller.labels.fault_labels, (std::vector<std::string>{"vram_cell", "fan"}));
  EXPECT_EQ(controller.labels.note, "  reballed once");
  EXPECT_EQ(controller.labels.specimen_id, "RMA-2291");

  test::whenShown([](DialogFrame* f) {
    EXPECT_STREQ(inputsOf(f)[0]->value(), "vram_cell, fan");
    inputsOf(f)[0]->value("other");
    f->footer()[1].first->do_callback();  // cancel
  });
  controller.openMarkDialog();
  EXPECT_EQ(controller.labels.fault_labels, (std::vector<std::string>{"vram_cell", "fan"}));

  test::whenShown([](DialogFrame* f) {
    inputsOf(f)[2]->value("edited first");
    f->footer()[0].first->do_callback();  // clear
  });
  controller.openMarkDialog();
  EXPECT_TRUE(controller.labels.fault_labels.empty());
  EXPECT_EQ(controller.labels.note, "");
  EXPECT_EQ(controller.labels.specimen_id, "");
}

}  // namespace
}  // namespace xk::gui::settings_mark_dialog_test
