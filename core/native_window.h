// A bare window of the platform (an X11 window on Linux) for the graphics checks that draw on
// screen. libX11.so.6 is opened by its soname when the first window is asked for; without it, or
// without a display, no window opens and the caller goes on without one.
#pragma once

#include <memory>
#include <string>

namespace xk {

class NativeWindow {
 public:
  // A window of width x height with that title, shown; null with the reason when none can open.
  static std::unique_ptr<NativeWindow> open(const std::string& title, int width, int height, std::string& reason);
  ~NativeWindow();
  NativeWindow(const NativeWindow&) = delete;
  NativeWindow& operator=(const NativeWindow&) = delete;

  void* display() const { return m_display; }  // the Xlib Display*
  unsigned long window() const { return m_window; }

  // Handles the events that are waiting; a close request from the window manager
  // (WM_DELETE_WINDOW) sets the closed flag and leaves the window in place.
  void pump();
  bool closed() const { return m_closed; }
  void setTitle(const std::string& title);
  // The title as the window system holds it.
  std::string title() const;

  // Sends a window the window manager's close request, as a user closing it would (for tests and
  // tools); false when no display or library is there.
  static bool sendCloseRequest(unsigned long window);

 private:
  NativeWindow() = default;
  void* m_display = nullptr;
  unsigned long m_window = 0;
  unsigned long m_delete_atom = 0;
  bool m_closed = false;
};

}  // namespace xk
