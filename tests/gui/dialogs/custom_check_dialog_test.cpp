#include "gui/dialogs/custom_check_dialog.h"

#include "core/custom_suite.h"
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

namespace xk::gui {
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
    // With its load blocks open the dialog is 1166 px high: a taller screen shows its footer.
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

}  // namespace
}  // namespace xk::gui
