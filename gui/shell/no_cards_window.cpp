/*
 * Shows a window that lists each vendor's answer in place of cards, and waits in an event loop
 * until it is closed. showNoCardsWindow builds a top bar with its controls switched off, a body,
 * and a journal bar that carries the same answers in one line. The body lays itself out by running
 * its drawing routine once without drawing. The two buttons work through callbacks on locals of
 * the waiting function, which stay valid as long as the loop runs.
 */
#include "gui/shell/no_cards_window.h"

#include "core/texts.h"
#include "gui/kit/dialog.h"
#include "gui/kit/ds_button.h"
#include "gui/kit/kit.h"
#include "gui/kit/text_draw.h"

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>

#include <algorithm>
#include <ctime>

namespace xk::gui {
namespace {

const char* shownVendorName(Vendor vendor) {
  switch (vendor) {
    case Vendor::NVIDIA: return "NVIDIA";
    case Vendor::AMD: return "AMD";
    case Vendor::APPLE: return "APPLE";
    default: return "UNKNOWN";
  }
}

class NoCardsBody : public Fl_Group {
 public:
  NoCardsBody(int x, int y, int w, int h, std::vector<VendorAnswer> rows) : Fl_Group(x, y, w, h), m_rows(std::move(rows)) {
    again = new DsButton(x, y, 10, 10, DsButton::Primary);
    again->label = tr("gui.nogpu.again");
    again->icon = Restart;
    again->hasIcon = true;
    again->wide = true;
    copy = new DsButton(x, y, 10, 10, DsButton::Secondary);
    copy->label = tr("gui.nogpu.copy");
    copy->wide = true;
    end();
    resizable(nullptr);
    place();
  }

  void resize(int x, int y, int w, int h) override {
    // Fl_Widget::resize skips the group's own handling of its children, which place() positions
    // instead.
    Fl_Widget::resize(x, y, w, h);
    place();
  }

  // Measures first, then centres the content, a gap of 24 and the button row, with at least 32
  // above. Content 300 high and a button row of 40 in a height of 708 give an offset of (708 - 40
  // - 300 - 24) / 2 = 172.
  void place() {
    m_top = y();
    const int c = pass(false);
    m_top = y() + std::max(32, (h() - buttonRowHeight() - c - 24) / 2);
    const int top = m_top + c + 24;
    const int aw = again->preferredWidth();
    again->resize(x() + 64, top, aw, buttonRowHeight());
    copy->resize(x() + 64 + aw + 12, top, copy->preferredWidth(), buttonRowHeight());
  }

  DsButton* again;
  DsButton* copy;

 protected:
  void draw() override {
    fillRect(x(), y(), w(), h(), kWindowGround);
    pass(true);
    draw_children();
  }

 private:
  // Measuring and drawing share this routine, so both use the same positions; the result is the
  // height counted from m_top. The text is 632 wide at most, and a body 700 wide leaves 572.
  int pass(bool draw) {
    const int left = x() + 64;
    const int cw = w() <= 760 ? w() - 128 : 632;
    const int top = m_top;
    const int titleLine = scaled(41, 0.98);
    if (draw) {
      drawText(ellipsize(tr("gui.nogpu.title"), Face::SansBold, 41, cw), left,
               centeredBaseline(top, titleLine, Face::SansBold, 41), Face::SansBold, 41, kBrightText, -0.03);
    }
    const int a = wrapRuns({{tr("gui.nogpu.lead"), Face::MonoRegular, kSecondaryText}}, left, top + 64, cw, 12, 18, draw);
    if (draw) hLine(left, top + 40 + a + 48, cw, kRule);
    int nw = 0;
    for (const VendorAnswer& row : m_rows) nw = std::max(nw, textWidth(shownVendorName(row.vendor), Face::MonoMedium, 14));
    // The answers share one column behind the widest vendor name: names are drawn 16 in, which
    // leaves a gap of 24.
    const int tx = left + nw + 40;
    int r = top + 40 + a + 65;
    bool first = true;
    for (const VendorAnswer& row : m_rows) {
      if (!first) r += 8;
      first = false;
      if (draw) {
        drawMarker(static_cast<int>(row.vendor), left, r + 7, 8);
        drawText(shownVendorName(row.vendor), left + 16, centeredBaseline(r, 23, Face::MonoMedium, 14), Face::MonoMedium,
                 14, kBrightText);
      }
      r += wrapRuns({{row.text, Face::MonoRegular, kSecondaryText}}, tx, r, cw + left - tx, 14, 23, draw);
    }
    const int t = wrapRuns({{tr("gui.nogpu.try"), Face::MonoRegular, kSecondaryText}}, left, r + 24, cw, 12, 18, draw);
    return r + 24 + t + 24 - top;
  }

  std::vector<VendorAnswer> m_rows;
  int m_top = 0;
};

struct CopyData {
  std::string details;
  NoCardsBody* body;
};

void copyDetailsCallback(Fl_Widget*, void* data) {
  auto* copy = static_cast<CopyData*>(data);
  // Destination 1 is the clipboard, not the mouse selection.
  Fl::copy(copy->details.c_str(), static_cast<int>(copy->details.size()), 1);
  copy->body->copy->label = tr("gui.nogpu.copied");
  // The new label can need another width, so the buttons are laid out again.
  copy->body->place();
  copy->body->redraw();
}

}  // namespace

// Gives the title followed by, for example, ": NVIDIA — text; AMD — text"; with no rows it is the
// title alone.
std::string noCardsSummary(const std::vector<VendorAnswer>& rows) {
  std::string text = tr("gui.nogpu.title");
  bool first = true;
  for (const VendorAnswer& row : rows) {
    text += first ? ": " : "; ";
    first = false;
    text += std::string(shownVendorName(row.vendor)) + " \xE2\x80\x94 " + row.text;
  }
  return text;
}

bool showNoCardsWindow(std::vector<VendorAnswer> rows, const TopBarModel& model, const std::string& details,
                       const std::string& title) {
  // The window is a local and deletes the widgets added to it, so those created below need no
  // delete.
  Fl_Double_Window window(1280, 800);
  window.copy_label(title.c_str());
  window.color(toColor(kWindowGround));
  auto* top = new TopBar(0, 0, 1280, 56);
  top->update(model);
  top->picker->deactivate();
  top->storage->deactivate();
  top->run->deactivate();
  top->more->hide();
  // Taken before rows is moved into the body.
  const std::string summary = noCardsSummary(rows);
  auto* body = new NoCardsBody(0, 56, 1280, 708, std::move(rows));
  auto* bar = new JournalBar(0, 764, 1280, 36);
  bar->toggle->hide();
  char clock[16];
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  bar->setLine(clock, summary);
  window.end();
  // Extra size goes to the body; the bars keep their heights of 56 and 36.
  window.resizable(body);
  window.size_range(1120, 720);
  bool again = false;
  CopyData copy{details, body};
  window.callback(escapeProofCallback);
  body->again->callback(flagAndHideCallback, &again);
  body->copy->callback(copyDetailsCallback, &copy);
  window.show();
  while (window.shown()) Fl::wait();
  return again;
}

}  // namespace xk::gui
