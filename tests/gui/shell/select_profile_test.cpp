// Picking the custom profile on the ready view runs its dialog: Cancel keeps the profile chosen
// before, Save writes the recipe and selects the custom profile.
#include "gui/shell/gui_controller.h"

#include "gui/kit/kit.h"
#include "gui/views/ready_view.h"
#include "tests/gui/gui_test_env.h"
#include "tests/support/scratch_dir.h"

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace xk::gui::select_profile_test {
namespace {

class SelectProfile : public test::GuiFacesTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::openTestDisplay("1280x1200x24"));
    GuiFacesTest::SetUp();
    setenv("XK_DATA_DIR", store.path().c_str(), 1);
  }
  test::ScratchDir store;
};

TEST_F(SelectProfile, ACustomClickRunsTheDialogAndOnlyASaveSelectsIt) {
  Fl_Double_Window window(1280, 708, "ready view");
  GuiController c;
  c.readyView = new ReadyView(0, 0, 1280, 708);
  window.end();
  c.readyView->onSelect = [&c](Profile profile) { c.selectProfile(profile); };
  CardSummary summary;
  for (const ProfileRow& row : profileRows()) summary.profiles.push_back({row.id, row.name, "", "", false});
  applyCardSummary(*c.readyView, summary, CardSpec{});
  test::showAndSettle(&window);
  ProfileOption* custom = c.readyView->option(3);
  const auto click = [&] {
    test::sendEvent(&window, FL_PUSH, custom->x() + 20, custom->y() + 12);
    test::sendEvent(&window, FL_RELEASE, custom->x() + 20, custom->y() + 12);
  };

  c.selectedProfile = Profile::Stress;
  bool shown = false;
  test::whenShown([&shown](DialogFrame* f) {
    shown = true;
    f->do_callback();  // closed without saving
  });
  click();
  EXPECT_TRUE(shown);
  EXPECT_EQ(c.selectedProfile, Profile::Stress);
  EXPECT_FALSE(std::filesystem::exists(store.file("gui_custom_suite.json")));

  test::whenShown([](DialogFrame* f) { f->footer()[1].first->do_callback(); });  // save
  click();
  EXPECT_EQ(c.selectedProfile, Profile::Custom);
  EXPECT_TRUE(c.dirty);
  EXPECT_TRUE(std::filesystem::exists(store.file("gui_custom_suite.json")));
}

}  // namespace
}  // namespace xk::gui::select_profile_test
