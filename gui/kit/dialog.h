// Every dialog is a DialogFrame: a title row with a close button, a body its owner fills and a
// footer of buttons, run in a nested event loop until hidden (the shell window and its timer keep
// running meanwhile). Plain messages are described as data (DialogSpec) and run by showDialog.
#pragma once

#include "gui/kit/ds_button.h"

#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Widget.H>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace xk::gui {

struct DialogBlock {
  enum Kind : int32_t { Paragraph = 0, Note = 1, Heading = 2, Bullet = 3, Choice = 4 };
  Kind kind = Paragraph;
  std::string text;    // <b> markup for Paragraph, Note, Bullet and Choice
  std::string detail;  // a Choice's second line
  bool selected = false;
  bool disabled = false;
};

struct DialogButton {
  std::string label;  // may carry <b> markup
  bool primary = false;
  bool hasIcon = false;
  int32_t icon = 0;
  bool alignLeft = false;
  std::function<bool()> onPress;  // false keeps the dialog open
};

struct DialogSpec {
  std::string title;
  std::vector<DialogBlock> blocks;
  std::vector<DialogButton> buttons;
  std::function<bool(int)> onSelect;  // a Choice block's index; false refuses the selection
};

class DialogFrame : public Fl_Double_Window {
 public:
  static constexpr int kHeaderHeight = 57;  // scaled(23, 1.1) + 32

  // 760 px wide when wide, else 600; stays the open group, so the owner's widgets become children.
  DialogFrame(const std::string& title, bool wide);

  DsButton* addButton(const DialogButton& button);
  // Places the footer under bodyBottom and sets the window's height.
  void layoutFooter(int bodyBottom);
  // Centres, shows and returns once hidden; tick (when set) runs every 50 ms meanwhile.
  void runModal(const std::function<void()>& tick = {});
  void centerAndShow();

  int footerHeight() const { return m_footerHeight; }
  DsButton* closeButton() const { return m_close; }
  const std::vector<std::pair<DsButton*, bool>>& footer() const { return m_footer; }

 protected:
  void draw() override;

 private:
  void centre();
  std::string m_title;
  int m_footerHeight = 0;
  DsButton* m_close = nullptr;
  std::vector<std::pair<DsButton*, bool>> m_footer;  // button, align left
};

// Draws a spec's blocks: paragraphs, notes, caps headings, bullets and selectable choice rows.
class DialogBody : public Fl_Widget {
 public:
  DialogBody(int x, int y, int w, DialogSpec* spec);
  // Lays the blocks out from the top; returns the height; draws when asked.
  int layout(bool draw);
  int handle(int event) override;
  const DialogSpec& spec() const { return *m_spec; }
  // The (top, height) block i took at the last layout.
  std::pair<int, int> band(size_t i) const { return i < m_rows.size() ? m_rows[i] : std::pair<int, int>{0, 0}; }

 protected:
  void draw() override;

 private:
  int rowAt(int y) const;
  DialogSpec* m_spec;
  std::vector<std::pair<int, int>> m_rows;  // top, height of each block at the last layout
};

// Runs the spec as a 600 px dialog: the index of the footer button that closed it, or -1 when the
// close button, Escape or the window manager closed it. A body taller than three fifths of the
// work area scrolls in a column of that height.
int showDialog(DialogSpec spec);
bool confirmDialog(const std::string& title, const std::string& text, const std::string& confirmLabel);
void infoDialog(const std::string& title, const std::string& text);
// As infoDialog with an action that opens the file at path and keeps the dialog open.
void infoDialogWithAction(const std::string& title, const std::string& text, const std::string& actionLabel,
                          const std::string& path);
// One Paragraph per non-blank line, leading blanks removed; "- " lines become Bullets.
std::vector<DialogBlock> messageBlocks(const std::string& text);

// Window callbacks for any window of the application.
void hideWindowCallback(Fl_Widget* widget, void*);
void closeButtonCallback(Fl_Widget* widget, void*);
void flagAndHideCallback(Fl_Widget* widget, void* flag);  // flag: a bool*
void escapeProofCallback(Fl_Widget* widget, void*);

}  // namespace xk::gui
