// Shared set-up of the desktop kit's tests: the private X server and the program's own fonts.
#pragma once

#include "gui/kit/dialog.h"
#include "gui/kit/kit.h"
#include "tests/support/build_paths.h"
#include "tests/support/gui_display.h"

#include <gtest/gtest.h>

#include <FL/Fl.H>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// Runs act on the dialog frame once one is shown, from inside the dialog's own event loop. With
// `besides` set, that frame does not count: a dialog opened from within another acts on the new one.
inline void whenShown(std::function<void(xk::gui::DialogFrame*)> act, const Fl_Window* besides = nullptr) {
  later([act, besides] {
    for (Fl_Window* w = Fl::first_window(); w != nullptr; w = Fl::next_window(w)) {
      auto* frame = dynamic_cast<xk::gui::DialogFrame*>(w);
      if (frame != nullptr && frame != besides) {
        settle();
        act(frame);
        return;
      }
    }
    whenShown(act, besides);
  });
}

// The texts of a message dialog's blocks, one line each.
inline std::string dialogText(const Fl_Group* group) {
  std::string text;
  for (int i = 0; i < group->children(); ++i) {
    const Fl_Widget* child = group->child(i);
    if (const auto* body = dynamic_cast<const xk::gui::DialogBody*>(child)) {
      for (const xk::gui::DialogBlock& block : body->spec().blocks) text += block.text + "\n";
    } else if (const auto* inner = dynamic_cast<const Fl_Group*>(child)) {
      text += dialogText(inner);
    }
  }
  return text;
}

// Guards a test that drives dialogs from their own loops. When it is still armed after `seconds`,
// it fails the test and hides every dialog frame then shown, so each waiting loop returns; a loop
// that no longer turns is ended with the process, its message on standard error, after twice as
// long. Disarmed when it goes out of scope.
class DialogWatchdog {
 public:
  explicit DialogWatchdog(double seconds) : m_hard([this, seconds] { hardStop(seconds * 2); }) {
    Fl::add_timeout(seconds, fire, this);
  }
  ~DialogWatchdog() {
    Fl::remove_timeout(fire, this);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_done = true;
    }
    m_wake.notify_all();
    m_hard.join();
  }
  DialogWatchdog(const DialogWatchdog&) = delete;
  DialogWatchdog& operator=(const DialogWatchdog&) = delete;

  bool fired() const { return m_fired; }

 private:
  static void fire(void* self) {
    static_cast<DialogWatchdog*>(self)->m_fired = true;
    ADD_FAILURE() << "a dialog was still waiting when the watchdog fired: closing every dialog";
    std::vector<Fl_Window*> open;
    for (Fl_Window* w = Fl::first_window(); w != nullptr; w = Fl::next_window(w)) {
      if (dynamic_cast<xk::gui::DialogFrame*>(w) != nullptr) open.push_back(w);
    }
    for (Fl_Window* w : open) w->hide();
  }
  void hardStop(double seconds) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_wake.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return m_done; })) return;
    std::fprintf(stderr, "DialogWatchdog: a dialog's loop stopped turning; ending the test process\n");
    std::_Exit(1);
  }

  bool m_fired = false;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_done = false;
  std::thread m_hard;
};

}  // namespace xk::test
