// The kit's button: seven kinds, each drawn completely by the kit (no toolkit box or label).
#pragma once

#include "gui/kit/icons.h"
#include "gui/kit/kit.h"

#include <FL/Fl_Button.H>

#include <cstdint>
#include <string>

namespace xk::gui {

class DsButton : public Fl_Button {
 public:
  enum Kind : int32_t { Primary = 0, Secondary = 1, Toolbar = 2, IconOnly = 3, MenuRow = 4, Picker = 5, Link = 6 };

  DsButton(int x, int y, int w, int h, Kind kind);

  Kind kind;
  std::string label;   // Primary, Secondary and Toolbar may carry <b> markup
  std::string detail;  // MenuRow's right-hand hint, Picker's second text
  int32_t icon = More;
  bool hasIcon = false;
  bool iconTrailing = false;  // MenuRow: the icon follows the label
  bool hover = false;
  bool locked = false;  // Picker
  bool wide = false;    // Secondary: 16 px more preferred width
  int32_t marker = 3;   // Picker: the card's vendor; 3 draws no mark

  int preferredWidth() const;
  int typeSize() const;

  int handle(int event) override;

 protected:
  void draw() override;

 private:
  void drawCentred(int32_t colour, Face face);
  void drawToolbar();
  void drawMenuRow();
  void drawPicker();
};

}  // namespace xk::gui
