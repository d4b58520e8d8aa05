#include "tests/support/gui_display.h"

#include "tests/support/xvfb_display.h"

#include <FL/Fl.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace xk::test {
namespace {

struct Server {
  pid_t pid = -1;
  bool tried = false;
  bool ok = false;
  std::string display;
  ~Server() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

Server& server() {
  static Server s;
  return s;
}

std::string runCaptured(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return out;
  }
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  *status = pclose(pipe);
  return out;
}

}  // namespace

bool openTestDisplay(const char* screen) {
  Server& s = server();
  // Each test of a shared process starts from the environment before its first, which lacks the
  // server's DISPLAY: it is set again for every test, as the window images' tool reads it.
  if (s.ok) {
    setenv("DISPLAY", s.display.c_str(), 1);
    return true;
  }
  if (s.tried) return false;
  s.tried = true;
  s.display = startXvfb(screen, &s.pid, true);
  if (s.display.empty()) return false;
  setenv("DISPLAY", s.display.c_str(), 1);
  fl_open_display();
  s.ok = fl_display != nullptr;
  return s.ok;
}

void settle() {
  for (int i = 0; i < 5; ++i) {
    Fl::flush();
    XSync(fl_display, False);
    Fl::wait(0.01);
  }
  Fl::flush();
  XSync(fl_display, False);
}

void showAndSettle(Fl_Window* window) {
  window->show();
  window->redraw();
  for (int i = 0; i < 100 && !window->visible(); ++i) Fl::wait(0.01);
  settle();
}

int32_t probe(Fl_Window* window, int x, int y) {
  window->make_current();
  uchar pixel[3] = {0, 0, 0};
  fl_read_image(pixel, x, y, 1, 1);
  return (pixel[0] << 16) | (pixel[1] << 8) | pixel[2];
}

bool windowPng(Fl_Window* window, const std::string& path) {
  settle();
  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", static_cast<unsigned long>(fl_xid(window)));
  int status = 0;
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) return false;
  runCaptured(std::string("import -display ") + display + " -window " + id + " " + path + " 2>&1", &status);
  return status == 0 && std::filesystem::exists(path);
}

void keepShot(Fl_Window* window, const std::string& name) {
  const char* folder = std::getenv("XK_GUI_SHOTS");
  if (folder == nullptr || *folder == '\0') return;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  windowPng(window, std::string(folder) + "/" + name + ".png");
}

long goldenDifference(Fl_Window* window, const std::string& name) {
  const std::string golden = std::string(XK_SOURCE_DIR) + "/tests/gui/golden/" + name + ".png";
  const std::string shot = (std::filesystem::temp_directory_path() / ("xk-gui-" + name + "-" +
                                                                       std::to_string(getpid()) + ".png"))
                               .string();
  if (!windowPng(window, shot)) return -1;
  keepShot(window, name);
  const char* mode = std::getenv("XK_GUI_GOLDEN");
  if (mode != nullptr && std::string(mode) == "update") {
    std::filesystem::copy_file(shot, golden, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(shot);
    return 0;
  }
  if (!std::filesystem::exists(golden)) return -1;
  int status = 0;
  const std::string out =
      runCaptured("compare -metric AE -fuzz 3% " + golden + " " + shot + " null: 2>&1", &status);
  long differing = -1;
  std::istringstream(out) >> differing;
  if (differing == 0) std::filesystem::remove(shot);  // a failing shot stays for a look
  return differing;
}

int sendEvent(Fl_Window* window, int event, int x, int y) {
  Fl::e_x = x;
  Fl::e_y = y;
  Fl::e_x_root = window->x() + x;
  Fl::e_y_root = window->y() + y;
  Fl::e_clicks = 0;
  Fl::e_is_click = 0;
  Fl::e_keysym = event == FL_PUSH || event == FL_RELEASE ? FL_Button + 1 : 0;
  Fl::e_state = event == FL_PUSH ? FL_BUTTON1 : 0;
  const int handled = Fl::handle(event, window);
  Fl::flush();
  return handled;
}

int sendKey(Fl_Window* window, int keysym) {
  static char text[2] = {0, 0};
  text[0] = keysym == FL_Escape ? '\033' : static_cast<char>(keysym & 0x7F);
  Fl::e_keysym = keysym;
  Fl::e_text = text;
  Fl::e_length = 1;
  Fl::e_state = 0;
  const int handled = Fl::handle(FL_KEYBOARD, window);
  Fl::flush();
  return handled;
}

void later(std::function<void()> fn, double seconds) {
  auto* held = new std::function<void()>(std::move(fn));
  Fl::add_timeout(
      seconds,
      [](void* data) {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
        (*f)();
      },
      held);
}

FakeOpener::FakeOpener() {
  std::string pattern = (std::filesystem::temp_directory_path() / "xk-opener-XXXXXX").string();
  m_dir = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  const std::string script = m_dir + "/xdg-open";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" << m_dir << "/log\"\n";
  chmod(script.c_str(), 0755);
  const char* path = std::getenv("PATH");
  m_oldPath = path != nullptr ? path : "";
  setenv("PATH", (m_dir + ":" + m_oldPath).c_str(), 1);
}

FakeOpener::~FakeOpener() {
  setenv("PATH", m_oldPath.c_str(), 1);
  std::error_code ec;
  std::filesystem::remove_all(m_dir, ec);
}

std::vector<std::string> FakeOpener::calls(size_t expected, int wait_ms) const {
  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (true) {
    lines.clear();
    std::ifstream in(m_dir + "/log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() >= expected || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return lines;
}

}  // namespace xk::test
