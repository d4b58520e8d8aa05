// The kit's form, text and scrolling widgets. Each draws itself completely with the palette and
// faces of kit.h; the owner gives widths, and the check box, the disclosure and the text block size
// their own height from their wrapped text.
#pragma once

#include "gui/kit/kit.h"
#include "net/qr_matrix.h"

#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Menu_Item.H>
#include <FL/Fl_Widget.H>

#include <cstdint>
#include <string>
#include <vector>

namespace xk::gui {

// Redraws the widget's whole box, its parents' ground included (for widgets without a box).
void repaint(Fl_Widget* widget);
// The ground colour of the widget's parent (the window ground when it has none).
Fl_Color parentGround(const Fl_Widget* widget);

class DsCheck : public Fl_Check_Button {
 public:
  DsCheck(int x, int y, int w, std::string label, std::string description);
  std::string label;
  std::string description;
  // The wrapped text's layout: returns the widget height; draws when asked.
  int layout(bool draw);
  int handle(int event) override;

 protected:
  void draw() override;
};

class DsDisclosure : public Fl_Button {
 public:
  DsDisclosure(int x, int y, int w, std::string label);
  std::string label;
  bool expanded = false;
  // The label wrapped into the width beside the chevron: returns the widget height; draws when asked.
  int layout(bool draw);
  int handle(int event) override;

 protected:
  void draw() override;
};

class DsInput : public Fl_Input {
 public:
  DsInput(int x, int y, int w, int h);
  void setError(bool error);
  bool error() const { return m_error; }
  int handle(int event) override;

 protected:
  void draw() override;

 private:
  bool m_error = false;
};

class DsSelect : public Fl_Choice {
 public:
  DsSelect(int x, int y, int w, int h);
  void setOptions(std::vector<std::string> options);
  const std::vector<std::string>& options() const { return m_options; }
  int handle(int event) override;

 protected:
  void draw() override;

 private:
  std::vector<std::string> m_options;  // as given
  std::vector<std::string> m_escaped;  // every "&" doubled, what the menu shows
  std::vector<Fl_Menu_Item> m_items;   // one per option and a zero terminator
};

class DsText : public Fl_Widget {
 public:
  enum Style : int32_t { Caps = 0, Hint = 1, Error = 2, Small = 3, BoxedNote = 4, Term = 5, Body = 6 };
  DsText(int x, int y, int w, int32_t style, std::string text, std::string detail = {});
  void setText(std::string text);
  const std::string& text() const { return m_text; }
  int layout(bool draw);

 protected:
  void draw() override;

 private:
  int32_t m_style;
  std::string m_text;
  std::string m_detail;
};

class DsQr : public Fl_Widget {
 public:
  DsQr(int x, int y, int side, QrMatrix matrix);
  int32_t modulesPerSide() const { return m_size; }

 protected:
  void draw() override;

 private:
  int32_t m_size;
  std::vector<uint8_t> m_modules;
};

// Scrolls its first child: the caller adds the content, then sets its height.
class ScrollColumn : public Fl_Group {
 public:
  ScrollColumn(int x, int y, int w, int h);
  void setContentHeight(int height);
  int contentHeight() const { return m_content; }
  int offset() const { return m_offset; }
  void setOffset(int offset);
  int handle(int event) override;

 protected:
  void draw() override;

 private:
  void clamp();
  int m_content = 0;
  int m_offset = 0;
};

}  // namespace xk::gui
