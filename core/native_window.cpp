#include "core/native_window.h"

#include <dlfcn.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

namespace xk {
namespace {

// The Xlib entry points this window uses, from libX11.so.6.
struct Xlib {
  decltype(&XOpenDisplay) OpenDisplay = nullptr;
  decltype(&XCloseDisplay) CloseDisplay = nullptr;
  decltype(&XDefaultScreen) default_screen = nullptr;
  decltype(&XRootWindow) root_window = nullptr;
  decltype(&XBlackPixel) black_pixel = nullptr;
  decltype(&XCreateSimpleWindow) CreateSimpleWindow = nullptr;
  decltype(&XDestroyWindow) DestroyWindow = nullptr;
  decltype(&XStoreName) StoreName = nullptr;
  decltype(&XFetchName) FetchName = nullptr;
  decltype(&XFree) Free = nullptr;
  decltype(&XInternAtom) InternAtom = nullptr;
  decltype(&XSetWMProtocols) SetWMProtocols = nullptr;
  decltype(&XMapRaised) MapRaised = nullptr;
  decltype(&XFlush) Flush = nullptr;
  decltype(&XSync) Sync = nullptr;
  decltype(&XPending) Pending = nullptr;
  decltype(&XNextEvent) NextEvent = nullptr;
  decltype(&XSendEvent) SendEvent = nullptr;
  bool ok = false;
};

const Xlib& xlib() {
  static const Xlib x = [] {
    Xlib l;
    void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return l;
    bool all = true;
    auto load = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      all = all && fn != nullptr;
    };
    load(l.OpenDisplay, "XOpenDisplay");
    load(l.CloseDisplay, "XCloseDisplay");
    load(l.default_screen, "XDefaultScreen");
    load(l.root_window, "XRootWindow");
    load(l.black_pixel, "XBlackPixel");
    load(l.CreateSimpleWindow, "XCreateSimpleWindow");
    load(l.DestroyWindow, "XDestroyWindow");
    load(l.StoreName, "XStoreName");
    load(l.FetchName, "XFetchName");
    load(l.Free, "XFree");
    load(l.InternAtom, "XInternAtom");
    load(l.SetWMProtocols, "XSetWMProtocols");
    load(l.MapRaised, "XMapRaised");
    load(l.Flush, "XFlush");
    load(l.Sync, "XSync");
    load(l.Pending, "XPending");
    load(l.NextEvent, "XNextEvent");
    load(l.SendEvent, "XSendEvent");
    l.ok = all;
    return l;
  }();
  return x;
}

}  // namespace

std::unique_ptr<NativeWindow> NativeWindow::open(const std::string& title, int width, int height, std::string& reason) {
  const Xlib& x = xlib();
  if (!x.ok) {
    reason = "libX11.so.6 is not available";
    return nullptr;
  }
  Display* display = x.OpenDisplay(nullptr);
  if (!display) {
    reason = "no X display";
    return nullptr;
  }
  std::unique_ptr<NativeWindow> w(new NativeWindow);
  w->m_display = display;
  const int screen = x.default_screen(display);
  w->m_window = x.CreateSimpleWindow(display, x.root_window(display, screen), 0, 0, static_cast<unsigned>(width),
                                     static_cast<unsigned>(height), 0, x.black_pixel(display, screen),
                                     x.black_pixel(display, screen));
  if (!w->m_window) {
    reason = "the window could not be created";
    return nullptr;
  }
  x.StoreName(display, w->m_window, title.c_str());
  Atom del = x.InternAtom(display, "WM_DELETE_WINDOW", False);
  w->m_delete_atom = del;
  x.SetWMProtocols(display, w->m_window, &del, 1);
  x.MapRaised(display, w->m_window);
  x.Sync(display, False);
  return w;
}

NativeWindow::~NativeWindow() {
  const Xlib& x = xlib();
  auto* display = static_cast<Display*>(m_display);
  if (!display) return;
  if (m_window) x.DestroyWindow(display, m_window);
  x.CloseDisplay(display);
}

void NativeWindow::pump() {
  const Xlib& x = xlib();
  auto* display = static_cast<Display*>(m_display);
  while (x.Pending(display) > 0) {
    XEvent e;
    x.NextEvent(display, &e);
    if (e.type == ClientMessage && static_cast<unsigned long>(e.xclient.data.l[0]) == m_delete_atom) m_closed = true;
  }
}

void NativeWindow::setTitle(const std::string& title) {
  const Xlib& x = xlib();
  x.StoreName(static_cast<Display*>(m_display), m_window, title.c_str());
  x.Flush(static_cast<Display*>(m_display));
}

std::string NativeWindow::title() const {
  const Xlib& x = xlib();
  char* name = nullptr;
  std::string out;
  if (x.FetchName(static_cast<Display*>(m_display), m_window, &name) && name) {
    out = name;
    x.Free(name);
  }
  return out;
}

bool NativeWindow::sendCloseRequest(unsigned long window) {
  const Xlib& x = xlib();
  if (!x.ok) return false;
  Display* display = x.OpenDisplay(nullptr);
  if (!display) return false;
  XEvent e;
  std::memset(&e, 0, sizeof(e));
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = x.InternAtom(display, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(x.InternAtom(display, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  x.SendEvent(display, window, False, NoEventMask, &e);
  x.Sync(display, False);
  x.CloseDisplay(display);
  return true;
}

}  // namespace xk
