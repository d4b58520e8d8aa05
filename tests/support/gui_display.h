// GUI test support: a private X server for the test process, pixel probes, window images compared
// with goldens, synthesized toolkit events and a fake `xdg-open` that logs its arguments.
#pragma once

#include <FL/Fl_Widget.H>
#include <FL/Fl_Window.H>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace xk::test {

// Starts an Xvfb of 1280 x 800 x 24 (or the given screen) for this process (once: the first call
// decides; stopped when the process ends), points DISPLAY at it and opens the toolkit's display.
// False when no server could be started.
bool openTestDisplay(const char* screen = "1280x800x24");

// Shows the window and lets it draw: the toolkit's queue is drained and the server synced.
void showAndSettle(Fl_Window* window);
// Drains the toolkit's queue and the server's.
void settle();

// The 0xRRGGBB colour of the window's pixel at (x, y), window coordinates.
int32_t probe(Fl_Window* window, int x, int y);

// The window's image as a PNG file (ImageMagick `import -window <id>`); false when it failed.
bool windowPng(Fl_Window* window, const std::string& path);
// Under XK_GUI_SHOTS=<folder>, the window's image as <folder>/<name>.png, for a look at what a test
// drew; nothing otherwise.
void keepShot(Fl_Window* window, const std::string& name);
// Compares the window's image with tests/gui/golden/<name>.png (ImageMagick `compare -metric AE
// -fuzz 3%`): the number of differing pixels, or -1 when either image is missing. Under
// XK_GUI_GOLDEN=update the golden is rewritten and 0 returned. The image is kept as keepShot keeps it.
long goldenDifference(Fl_Window* window, const std::string& name);

// Sends an event through the toolkit's dispatch with the pointer at (x, y) of the window.
int sendEvent(Fl_Window* window, int event, int x, int y);
// A key press (keysym, e.g. FL_Escape) through the toolkit's dispatch.
int sendKey(Fl_Window* window, int keysym);
// Runs fn from inside the next event-loop turn (for windows that wait in a loop of their own).
void later(std::function<void()> fn, double seconds = 0.05);

// A folder whose `xdg-open` logs each call's arguments as one line of `log()`. Put first on PATH
// while it lives.
class FakeOpener {
 public:
  FakeOpener();
  ~FakeOpener();
  FakeOpener(const FakeOpener&) = delete;
  FakeOpener& operator=(const FakeOpener&) = delete;
  // The logged calls, waiting up to wait_ms for at least `expected` of them.
  std::vector<std::string> calls(size_t expected = 0, int wait_ms = 2000) const;
  const std::string& dir() const { return m_dir; }

 private:
  std::string m_dir;
  std::string m_oldPath;
};

}  // namespace xk::test
