/*
 * Builds dialogs from a list of text blocks and footer buttons, and runs them until they are
 * closed. DialogFrame is the window with its title, close button and footer, and DialogBody
 * measures, paints and handles clicks for the blocks. showDialog joins the two: the body is
 * measured first, put in a scrolling column if too tall, then the footer is laid out, which sets
 * the window's height. The confirm and info helpers only fill in a spec and read the index of the
 * button pressed.
 */
#include "gui/kit/dialog.h"

#include "core/texts.h"
#include "gui/kit/form_widgets.h"
#include "gui/kit/openers.h"
#include "gui/kit/text_draw.h"

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <memory>

namespace xk::gui {

// --- callbacks

void hideWindowCallback(Fl_Widget* widget, void*) {
  // The callback may come from a window itself or from a widget inside one, so the widget is tried
  // as a window before its parent window is looked up.
  if (Fl_Window* window = widget->as_window() != nullptr ? widget->as_window() : widget->window()) window->hide();
}

void closeButtonCallback(Fl_Widget* widget, void*) {
  // Runs the window's own callback instead of hiding it, so a window with another closing rule
  // keeps that rule when its close button is pressed.
  if (Fl_Window* window = widget->window()) window->do_callback();
}

void flagAndHideCallback(Fl_Widget* widget, void* flag) {
  // The flag is written through a bare pointer, so the bool behind it must outlive the window;
  // null means nobody wants to know.
  if (flag != nullptr) *static_cast<bool*>(flag) = true;
  if (Fl_Window* window = widget->window()) window->hide();
}

void escapeProofCallback(Fl_Widget* widget, void*) {
  // FLTK reports Escape to a window's callback as a shortcut event. That one is ignored, and every
  // other way of closing goes on to hide the window.
  if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
  hideWindowCallback(widget, nullptr);
}

// --- DialogFrame

DialogFrame::DialogFrame(const std::string& title, bool wide)
    : Fl_Double_Window(wide ? 760 : 600, 1), m_title(title) {
  // The label is copied because a plain label keeps just the pointer, and the caller's string may
  // be gone while the window still shows.
  copy_label(title.c_str());
  box(FL_NO_BOX);
  color(toColor(kPanelGround));
  callback(hideWindowCallback);
  const int side = kHeaderHeight - 24;
  m_close = new DsButton(w() - side - 16, 12, side, side, DsButton::IconOnly);
  m_close->icon = Close;
  m_close->hasIcon = true;
  m_close->callback(closeButtonCallback);
}

DsButton* DialogFrame::addButton(const DialogButton& spec) {
  // Opens the frame's group again so the new button becomes its child, whichever group was current
  // before.
  begin();
  auto* button = new DsButton(0, 0, 10, buttonRowHeight(), spec.primary ? DsButton::Primary : DsButton::Secondary);
  button->wide = true;
  button->label = spec.label;
  button->hasIcon = spec.hasIcon;
  if (spec.hasIcon) button->icon = spec.icon;
  m_footer.emplace_back(button, spec.alignLeft);
  return button;
}

// Sets the final window height, so it must follow the last addButton and come before the window is
// shown. With a body ending at 300 and a row of 40, the footer height is 72, the window 396, the
// rule sits at 324 and the buttons span 340 to 380.
void DialogFrame::layoutFooter(int bodyBottom) {
  const int row = buttonRowHeight();
  m_footerHeight = m_footer.empty() ? 0 : row + 32;
  const int top = bodyBottom + 40;
  int left = 24;
  for (auto& [button, alignLeft] : m_footer) {
    if (!alignLeft) continue;
    const int width = button->preferredWidth();
    button->resize(left, top, width, row);
    left += width + 12;
  }
  int right = w() - 24;
  // Walked backwards from the right edge, so the button added last ends up rightmost and the row
  // reads in the order of adding.
  for (auto it = m_footer.rbegin(); it != m_footer.rend(); ++it) {
    if (it->second) continue;
    const int width = it->first->preferredWidth();
    it->first->resize(right - width, top, width, row);
    right -= width + 12;
  }
  size(w(), bodyBottom + m_footerHeight + 24);
}

void DialogFrame::centre() {
  // Asked before this dialog is shown, so it finds the window that was in front. With none, the
  // position is left alone.
  Fl_Window* first = Fl::first_window();
  if (first == nullptr || first == this) return;
  // The vertical offset is never negative: a dialog taller than its parent starts level with the
  // parent's top, not above it.
  position(first->x() + (first->w() - w()) / 2, first->y() + std::max(0, (first->h() - h()) / 2));
}

void DialogFrame::centerAndShow() {
  centre();
  show();
}

void DialogFrame::runModal(const std::function<void()>& tick) {
  centerAndShow();
  while (shown()) {
    if (tick) {
      // With a tick, the wait ends after 0.05 s at the latest, so the tick keeps running when no
      // events come; without one, the loop sleeps until something happens.
      Fl::wait(0.05);
      tick();
    } else {
      Fl::wait();
    }
  }
}

void DialogFrame::draw() {
  fillRect(0, 0, w(), h(), kPanelGround);
  drawText(ellipsize(m_title, Face::SansSemiBold, 23, w() - 48), 24,
           centeredBaseline(16, scaled(23, 1.1), Face::SansSemiBold, 23), Face::SansSemiBold, 23, kBrightText, -0.02);
  hLine(0, 56, w(), kRule);
  if (m_footerHeight > 0) hLine(0, h() - m_footerHeight, w(), kRule);
  draw_children();
}

// --- DialogBody

namespace {

constexpr int kBodyLine = 23;   // scaled(14, 1.65)
constexpr int kSmallLine = 18;  // scaled(12, 1.5)

// Neighbouring choices are 8 apart, bullets of one list have no gap, and any other pair gets 16.
int gapBefore(DialogBlock::Kind previous, DialogBlock::Kind current) {
  if (previous == DialogBlock::Choice && current == DialogBlock::Choice) return 8;
  if (previous == DialogBlock::Bullet && current == DialogBlock::Bullet) return 0;
  return 16;
}

std::vector<TextRun> paragraphRuns(const std::string& text) {
  return markupRuns(text, Face::MonoRegular, kBodyText, Face::MonoBold, kBrightText);
}

}  // namespace

// Keeps a pointer to the spec and changes the selection in it, so the spec must outlive this
// widget. The height of 1 holds until layout has measured the blocks.
DialogBody::DialogBody(int x, int y, int w, DialogSpec* spec) : Fl_Widget(x, y, w, 1), m_spec(spec) {
  box(FL_NO_BOX);
}

// One walk serves both measuring and painting, so the two cannot disagree about wrapping. It
// returns the total height, and each pass refills m_rows, which the mouse handling relies on.
int DialogBody::layout(bool draw) {
  const int X = x(), Y = y(), W = w();
  if (draw) fillRect(X, Y, W, h(), kPanelGround);
  const std::vector<DialogBlock>& blocks = m_spec->blocks;
  m_rows.assign(blocks.size(), {0, 0});
  int cursor = Y;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const DialogBlock& block = blocks[i];
    if (i > 0) cursor += gapBefore(blocks[i - 1].kind, block.kind);
    int height = 0;
    switch (block.kind) {
      case DialogBlock::Paragraph:
        height = wrapRuns(paragraphRuns(block.text), X, cursor, W, 14, kBodyLine, draw);
        break;
      case DialogBlock::Note:
        height = wrapRuns(markupRuns(block.text, Face::MonoRegular, kSecondaryText, Face::MonoBold, kPrimaryText), X,
                          cursor, W, 12, kSmallLine, draw);
        break;
      case DialogBlock::Heading: height = wrapCaps(block.text, X, cursor, W, kMutedText, draw); break;
      case DialogBlock::Bullet:
        if (draw) {
          drawText("\xC2\xB7", X, centeredBaseline(cursor, kBodyLine, Face::MonoRegular, 14), Face::MonoRegular, 14,
                   kSecondaryText);
        }
        // The text is indented by 16 and wraps in a width smaller by the same amount, so it stays
        // clear of the dot and inside the right edge.
        height = wrapRuns(paragraphRuns(block.text), X + 16, cursor, W - 16, 14, kBodyLine, draw);
        break;
      case DialogBlock::Choice: {
        const std::vector<TextRun> title =
            block.disabled ? markupRuns(block.text, Face::MonoRegular, kMutedText, Face::MonoMedium, kMutedText)
                           : markupRuns(block.text, Face::MonoRegular, kPrimaryText, Face::MonoMedium, kBrightText);
        // The detail may carry bold markup too (the settings texts do): never show the tags.
        const std::vector<TextRun> detail =
            markupRuns(block.detail, Face::MonoRegular, kSecondaryText, Face::MonoMedium, kPrimaryText);
        // Measured without drawing first: the box needs its full height and has to be painted
        // before the text that lies on it.
        const int titleHeight = wrapRuns(title, X + 40, cursor + 12, W - 56, 14, kBodyLine, false);
        // A title of one 23 px line makes a box of 47, with 12 above and below. One detail line of
        // 18 makes it 69: the detail starts at 39, ends at 57 and again leaves 12.
        height = titleHeight + 24;
        if (!block.detail.empty()) {
          height = titleHeight + wrapRuns(detail, X + 40, cursor + titleHeight + 16, W - 56, 12, kSmallLine, false) + 28;
        }
        if (draw) {
          if (block.selected) fillRect(X, cursor, W, height, kWindowGround);
          strokeRect(X, cursor, W, height, block.selected ? kSecondaryText : kRule);
          // Centres the 12 px ring on the first title line, 17 below the top of the box, however
          // many lines the title takes.
          const int ringTop = cursor + 12 + (kBodyLine - 12) / 2;
          const int32_t ring = block.selected ? kBrightText : (block.disabled ? kMutedText : kSecondaryText);
          fl_color(toColor(ring));
          fl_arc(X + 16, ringTop, 12, 12, 0, 360);
          if (block.selected) fl_pie(X + 19, ringTop + 3, 6, 6, 0, 360);
          wrapRuns(title, X + 40, cursor + 12, W - 56, 14, kBodyLine, true);
          if (!block.detail.empty()) wrapRuns(detail, X + 40, cursor + titleHeight + 16, W - 56, 12, kSmallLine, true);
        }
        break;
      }
    }
    // Stored in window coordinates, the same ones Fl::event_y uses, so rowAt can compare them
    // directly.
    m_rows[i] = {cursor, height};
    cursor += height;
  }
  return cursor - Y;
}

void DialogBody::draw() { layout(true); }

// A row includes its top edge but not its bottom one. The gaps between blocks belong to no row and
// give -1.
int DialogBody::rowAt(int py) const {
  for (size_t i = 0; i < m_rows.size(); ++i) {
    if (py >= m_rows[i].first && py < m_rows[i].first + m_rows[i].second) return static_cast<int>(i);
  }
  return -1;
}

int DialogBody::handle(int event) {
  auto choiceAt = [this](int py) -> int {
    const int row = rowAt(py);
    if (row < 0) return -1;
    const DialogBlock& block = m_spec->blocks[static_cast<size_t>(row)];
    return block.kind == DialogBlock::Choice ? row : -1;
  };
  switch (event) {
    case FL_PUSH: {
      const int row = choiceAt(Fl::event_y());
      if (row < 0) return 0;
      DialogBlock& block = m_spec->blocks[static_cast<size_t>(row)];
      // A disabled or already chosen row takes the click without acting on it, so onSelect is not
      // called again for the same choice.
      if (block.disabled || block.selected) return 1;
      // onSelect may refuse by returning false; it is asked before any flag changes, so the old
      // selection then stands.
      if (m_spec->onSelect && !m_spec->onSelect(row)) return 1;
      // All the choices in a spec form one group, even with text between them, so selecting one
      // clears the rest.
      for (DialogBlock& other : m_spec->blocks) {
        if (other.kind == DialogBlock::Choice) other.selected = false;
      }
      block.selected = true;
      redraw();
      return 1;
    }
    case FL_ENTER:
    case FL_MOVE: {
      const int row = choiceAt(Fl::event_y());
      const bool hand = row >= 0 && !m_spec->blocks[static_cast<size_t>(row)].disabled;
      if (Fl_Window* window = this->window()) window->cursor(hand ? FL_CURSOR_HAND : FL_CURSOR_DEFAULT);
      // FLTK sends the later move and leave events only to a widget that accepted the enter event.
      return 1;
    }
    case FL_LEAVE:
      if (Fl_Window* window = this->window()) window->cursor(FL_CURSOR_DEFAULT);
      return 1;
    default: return 0;
  }
}

// --- message dialogs

int showDialog(DialogSpec spec) {
  auto frame = std::make_unique<DialogFrame>(spec.title, false);
  const int bodyTop = DialogFrame::kHeaderHeight + 24;
  int X = 0, Y = 0, W = 0, H = 0;
  Fl::screen_work_area(X, Y, W, H);
  // The body may take three fifths of the screen's work area, 648 of 1080, before it has to
  // scroll.
  const int limit = H * 3 / 5;
  auto* body = new DialogBody(24, bodyTop, 600 - 48, &spec);
  const int bodyHeight = body->layout(false);
  body->size(body->w(), bodyHeight);
  int shownHeight = bodyHeight;
  if (bodyHeight > limit) {
    frame->remove(body);
    // Created while the frame's group is still open, so the column becomes the frame's child and
    // the body moves from the frame into the column.
    auto* column = new ScrollColumn(body->x(), body->y(), body->w() + 16, limit);
    column->add(body);
    column->end();
    column->setContentHeight(bodyHeight);
    shownHeight = limit;
  }
  int result = -1;
  struct Press {
    DialogSpec* spec;
    size_t index;
    int* result;
  };
  // Each record has its own allocation, so the address handed to a callback stays valid when the
  // vector grows.
  std::vector<std::unique_ptr<Press>> presses;
  for (size_t i = 0; i < spec.buttons.size(); ++i) {
    DsButton* button = frame->addButton(spec.buttons[i]);
    presses.push_back(std::make_unique<Press>(Press{&spec, i, &result}));
    button->callback(
        [](Fl_Widget* widget, void* data) {
          auto* press = static_cast<Press*>(data);
          const DialogButton& record = press->spec->buttons[press->index];
          // An onPress that returns false keeps the dialog open and leaves the result unset; a
          // button without one always closes.
          if (record.onPress && !record.onPress()) return;
          *press->result = static_cast<int>(press->index);
          if (Fl_Window* window = widget->window()) window->hide();
        },
        presses.back().get());
  }
  frame->end();
  // Uses the visible height, not the full one, so the footer of a scrolling dialog sits directly
  // below the column.
  frame->layoutFooter(bodyTop + shownHeight);
  frame->runModal();
  return result;
}

// Turns each line that is not blank into a block. Blank lines vanish, since the spacing between
// blocks comes from gapBefore.
std::vector<DialogBlock> messageBlocks(const std::string& text) {
  std::vector<DialogBlock> blocks;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    const size_t first = line.find_first_not_of(" \t\r");
    if (first != std::string::npos) {
      line.erase(0, first);
      while (!line.empty() && (line.back() == '\r')) line.pop_back();
      DialogBlock block;
      // Tested after the leading blanks are gone, so an indented "- item" is a bullet too; its
      // text is then "item", without the first two characters.
      block.kind = line.rfind("- ", 0) == 0 ? DialogBlock::Bullet : DialogBlock::Paragraph;
      block.text = block.kind == DialogBlock::Bullet ? line.substr(2) : line;
      blocks.push_back(std::move(block));
    }
    // Steps over the line break. For the last line this goes past the end of the text, which is
    // what stops the loop.
    start = end + 1;
  }
  return blocks;
}

namespace {

DialogButton footerButton(const std::string& label, bool primary) {
  DialogButton button;
  button.label = label;
  button.primary = primary;
  return button;
}

}  // namespace

bool confirmDialog(const std::string& title, const std::string& text, const std::string& confirmLabel) {
  DialogSpec spec;
  spec.title = title;
  spec.blocks = messageBlocks(text);
  spec.buttons.push_back(footerButton(tr("dialog.close"), false));
  spec.buttons.push_back(footerButton(confirmLabel, true));
  // Close is button 0 and the confirming button 1, so the order of the two lines above matters.
  // Closing the window gives -1, which counts as a refusal.
  return showDialog(std::move(spec)) == 1;
}

void infoDialog(const std::string& title, const std::string& text) {
  DialogSpec spec;
  spec.title = title;
  spec.blocks = messageBlocks(text);
  spec.buttons.push_back(footerButton(tr("dialog.close"), false));
  showDialog(std::move(spec));
}

void infoDialogWithAction(const std::string& title, const std::string& text, const std::string& actionLabel,
                          const std::string& path) {
  DialogSpec spec;
  spec.title = title;
  spec.blocks = messageBlocks(text);
  spec.buttons.push_back(footerButton(tr("dialog.close"), false));
  DialogButton action = footerButton(actionLabel, true);
  action.hasIcon = true;
  action.icon = Document;
  // The path is captured by copy, and returning false leaves the dialog open, so the file can be
  // opened more than once before closing.
  action.onPress = [path] {
    openPath(path, false);
    return false;
  };
  spec.buttons.push_back(std::move(action));
  showDialog(std::move(spec));
}

}  // namespace xk::gui
