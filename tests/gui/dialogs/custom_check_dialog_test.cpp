#include "gui/dialogs/custom_check_dialog.h"

#include "modules/custom_suite.h"
#include "core/texts.h"
#include "gui/shell/gui_controller.h"
#include "tests/gui/gui_test_env.h"
#include "tests/support/scratch_dir.h"

#include <FL/Fl.H>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace xk::gui::custom_check_dialog_test {
namespace {

// The form living on the dialog's stack, found through the Save button's user data.
CustomForm& formOf(DialogFrame* f) { return *static_cast<CustomForm*>(f->footer()[1].first->user_data()); }

void typeInto(DsInput* input, const char* text) {
  input->value(text);
  input->do_callback();
}

class CustomCheckDialog : public test::GuiFacesTest {
 protected:
  test::ScratchDir store;
  void SetUp() override {
    // With its load blocks open the dialog is 1180 px high: a taller screen shows its footer.
    ASSERT_TRUE(test::openTestDisplay("1280x1200x24"));
    GuiFacesTest::SetUp();
    setenv("XK_DATA_DIR", store.path().c_str(), 1);
  }
};

TEST_F(CustomCheckDialog, AStreamsErrorOpensTheBlocksAndDisablesSave) {
  GuiController controller;
  long difference = -2;
  int32_t saveFill = 0;
  test::whenShown([&](DialogFrame* f) {
    CustomForm& form = formOf(f);
    form.underLoad->value(1);
    typeInto(form.streams, "0");  // collapsed: the section opens to show the error
    EXPECT_TRUE(form.blocksToggle->expanded);
    EXPECT_TRUE(form.streams->visible());
    EXPECT_EQ(form.streamsError->text(), tr("custom.err.streams"));
    EXPECT_FALSE(form.save->active());
    test::settle();
    saveFill = test::probe(f, form.save->x() + 3, form.save->y() + 3);
    difference = test::goldenDifference(f, "custom_check_dialog");
    f->do_callback();
  });
  EXPECT_FALSE(openCustomCheckDialog(controller));
  EXPECT_EQ(saveFill, mixRgb(kAccent, kWindowGround, 0.45));
  EXPECT_EQ(difference, 0);
  EXPECT_FALSE(std::filesystem::exists(store.file("gui_custom_suite.json")));  // cancelled: nothing written
}

// The steps between cards are never in a custom check; each names the true reason on its machine:
// too few cards on one, the Diagnostic check on three.
TEST_F(CustomCheckDialog, TheStepsBetweenCardsSayWhyTheyCannotBeTicked) {
  for (size_t cards : {size_t{1}, size_t{3}}) {
    Inventory inventory;
    inventory.gpus.resize(cards);
    GuiController controller;
    controller.inventory = &inventory;
    std::vector<std::string> reasons;
    std::vector<bool> active;
    test::whenShown([&](DialogFrame* f) {
      CustomForm& form = formOf(f);
      for (size_t i = 8; i < form.steps.size(); ++i) {
        reasons.push_back(form.steps[i]->description);
        active.push_back(form.steps[i]->active() != 0);
      }
      f->do_callback();
    });
    EXPECT_FALSE(openCustomCheckDialog(controller));
    const std::string why = tr(cards >= 2 ? "custom.not_custom" : "custom.needs2");
    EXPECT_EQ(reasons, (std::vector<std::string>{why, why})) << cards;
    EXPECT_EQ(active, (std::vector<bool>{false, false})) << cards;
  }
}

TEST_F(CustomCheckDialog, ADamagedRecipeIsNamedWithTheWordsCollectRefusesItWith) {
  store.write("gui_custom_suite.json", R"({"selftest": false, "sparsity_iters": -1e308})");
  GuiController controller;
  std::string shown;
  test::whenShown([&](DialogFrame* f) {
    shown = formOf(f).recipeError->text();
    EXPECT_TRUE(formOf(f).recipeError->visible());
    EXPECT_GT(formOf(f).recipeError->h(), 0);
    f->do_callback();
  });
  EXPECT_FALSE(openCustomCheckDialog(controller));
  EXPECT_EQ(shown, "the custom recipe " + store.file("gui_custom_suite.json") +
                       ": sparsity_iters must be a whole number from 0 to 2147483647");
}

TEST_F(CustomCheckDialog, SavingMemoryOnlyWritesTheRecipeThatReproducesTheForm) {
  GuiController controller;
  test::whenShown([](DialogFrame* f) {
    CustomForm& form = formOf(f);
    form.underLoad->value(1);
    typeInto(form.length, "3600");
    EXPECT_TRUE(form.save->active());
    form.unit->value(1);  // minutes: 216000 s, re-validated at once
    form.unit->do_callback();
    EXPECT_EQ(form.lengthError->text(), tr("custom.err.length_max"));
    form.unit->value(0);
    form.target->value(1);  // memory only
    form.target->do_callback();
    EXPECT_FALSE(form.blocks[1]->active());
    EXPECT_FALSE(form.memHeat->active());
    EXPECT_EQ(form.split->text(), tr("custom.split.memory_only"));
    EXPECT_FALSE(form.steps[8]->active());  // two-card steps never chosen here
    EXPECT_EQ(form.steps[8]->value(), 0);
    f->footer()[1].first->do_callback();  // save
  });
  EXPECT_TRUE(openCustomCheckDialog(controller));
  const auto saved = nlohmann::json::parse(store.read("gui_custom_suite.json"));
  EXPECT_EQ(saved["soak_s_sum"], 3600);
  EXPECT_EQ(saved["load_hbm"], true);
  for (const char* flag : {"load_auto", "load_gemm", "load_compute", "load_tensor", "load_tensor_fp8", "load_fp64",
                           "load_copy", "load_raytrace", "run_gfx", "load_mma", "load_mma_mem"}) {
    EXPECT_EQ(saved[flag], false) << flag;
  }
  EXPECT_EQ(saved["memory_window_s"], 0);
  EXPECT_EQ(controller.customRecipe.soak_s_sum, 3600);
}


// A folder in the recipe file's place fails the save, also for root. Save still selects the custom
// profile with the form's recipe for this window, and a notice that follows the closed form names
// the store's error and says that the recipe ends with the program. The notice is closed from its
// own loop; the watchdog fails the test instead of waiting should either dialog stay open.
TEST_F(CustomCheckDialog, AFailedSaveKeepsTheRecipeForThisWindowAndSaysSo) {
  const std::string file = store.file("gui_custom_suite.json");
  std::filesystem::create_directory(file);
  GuiController controller;
  controller.selectedProfile = Profile::Stress;
  bool formHidden = false;
  std::string title, notice;
  size_t buttons = 0;
  {
    const test::DialogWatchdog watchdog(30);
    test::whenShown([&](DialogFrame* f) {
      CustomForm& form = formOf(f);
      form.underLoad->value(1);
      typeInto(form.length, "900");
      EXPECT_TRUE(form.save->active());
      test::whenShown(
          [&, f](DialogFrame* info) {
            formHidden = !f->shown();
            title = info->label();
            notice = test::dialogText(info);
            buttons = info->footer().size();
            info->footer()[0].first->do_callback();  // Close
          },
          f);
      f->footer()[1].first->do_callback();  // Save
    });
    controller.selectProfile(Profile::Custom);
    EXPECT_FALSE(watchdog.fired());
  }
  EXPECT_TRUE(formHidden) << "the notice shows once the form is closed";
  EXPECT_EQ(title, tr("custom.title"));
  EXPECT_EQ(buttons, 1u);
  EXPECT_EQ(notice.rfind("The recipe could not be saved: cannot save the custom recipe " + file + ": ", 0), 0u)
      << notice;
  EXPECT_NE(notice.find("\nIt serves the checks of this window until the program ends.\n"), std::string::npos)
      << notice;
  EXPECT_EQ(controller.selectedProfile, Profile::Custom);
  EXPECT_TRUE(controller.customLoaded);
  EXPECT_EQ(controller.customRecipe.soak_s_sum, 900);
  EXPECT_TRUE(std::filesystem::is_directory(file));  // nothing written in its place

  // Opened again in the same window, the form shows the recipe kept, not the defaults.
  std::string length;
  {
    const test::DialogWatchdog watchdog(30);
    test::whenShown([&length](DialogFrame* f) {
      length = formOf(f).length->value();
      f->do_callback();
    });
    EXPECT_FALSE(openCustomCheckDialog(controller));
  }
  EXPECT_EQ(length, "900");
}
}  // namespace
}  // namespace xk::gui::custom_check_dialog_test
