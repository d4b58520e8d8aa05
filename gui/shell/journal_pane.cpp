/*
 * Keeps the journal in two parallel buffers, one of text and one of style letters, and shows both
 * in the pane's display. Lines come in singly through appendLine or in batches through
 * feedFromRun, and both ways also write to standard output and update the journal bar. Each
 * character of text needs its style letter at the same position, so the buffers have to grow
 * together. They exist before a pane is attached, so earlier lines appear once it is.
 */
#include "gui/shell/journal_pane.h"

#include "gui/engine/journal_lines.h"
#include "gui/kit/bars.h"
#include "gui/kit/kit.h"

#include <FL/Fl_Scrollbar.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <cstdio>

namespace xk::gui {
namespace {

constexpr int32_t kJournalGround = 0x0F1113;

// Built on first use and static, since the display keeps a pointer to the table and not a copy.
// Letter A selects entry 0, C entry 2, and H the last, entry 7.
Fl_Text_Display::Style_Table_Entry* styleTable() {
  static Fl_Text_Display::Style_Table_Entry table[8];
  static bool filled = false;
  if (!filled) {
    const struct {
      int32_t colour;
      Face face;
    } rows[8] = {{0xE9EAED, Face::MonoRegular}, {0x6C7077, Face::MonoRegular}, {0xF4F5F6, Face::MonoBold},
                 {0xF4F5F6, Face::MonoBold},    {0xE5382B, Face::MonoBold},    {0x8EA2B8, Face::MonoBold},
                 {0x9DA0A7, Face::MonoBold},    {0xF4F5F6, Face::MonoBold}};
    for (int i = 0; i < 8; ++i) table[i] = {toColor(rows[i].colour), faceFont(rows[i].face), 12, 0};
    filled = true;
  }
  return table;
}

}  // namespace

JournalPane::JournalPane(int x, int y, int w, int h) : Fl_Group(x, y, w, h) {
  m_display = new Fl_Text_Display(x, y, w, h);
  m_display->box(FL_FLAT_BOX);
  m_display->color(toColor(kJournalGround));
  m_display->textfont(faceFont(Face::MonoRegular));
  m_display->textsize(12);
  m_display->textcolor(toColor(0xE9EAED));
  m_display->scrollbar_width(8);
  for (int i = 0; i < m_display->children(); ++i) {
    auto* bar = dynamic_cast<Fl_Scrollbar*>(m_display->child(i));
    if (bar == nullptr) continue;
    bar->box(FL_FLAT_BOX);
    bar->color(toColor(kJournalGround));
    bar->selection_color(toColor(kStrongBorder));
    bar->labelcolor(toColor(kMutedText));
  }
  end();
  resizable(nullptr);
  resize(x, y, w, h);
}

void JournalPane::resize(int x, int y, int w, int h) {
  Fl_Group::resize(x, y, w, h);
  // Margins of 24 at the sides and 16 above and below: a 1280 by 300 pane gives a 1232 by 268
  // display. Up to 48 wide or 32 high the size becomes 0, never negative.
  m_display->resize(x + 24, y + 16, w >= 49 ? w - 48 : 0, h >= 33 ? h - 32 : 0);
}

void JournalPane::draw() {
  fillRect(x(), y(), w(), h(), kJournalGround);
  hLine(x(), y(), w(), kStrongBorder);
  draw_children();
}

Journal::Journal() : m_text(new Fl_Text_Buffer(0, 1024)), m_styles(new Fl_Text_Buffer(0, 1024)) {}

Journal::~Journal() {
  // The display still points at m_text, so it has to let go before the buffer is deleted; an
  // attached pane must therefore still exist here.
  if (m_pane != nullptr) m_pane->display()->buffer(nullptr);
  delete m_text;
  delete m_styles;
}

void Journal::attach(JournalPane* pane, JournalBar* bar) {
  m_pane = pane;
  m_bar = bar;
  if (pane != nullptr) {
    pane->display()->buffer(m_text);
    pane->display()->highlight_data(m_styles, styleTable(), 8, 'A', nullptr, nullptr);
    pane->display()->wrap_mode(Fl_Text_Display::WRAP_AT_BOUNDS, 0);
  }
  showEnd();
}

void Journal::append(const std::string& text, const std::string& styles) {
  m_text->append(text.c_str());
  m_styles->append(styles.c_str());
}

void Journal::showEnd() {
  if (m_pane != nullptr) {
    Fl_Text_Display* display = m_pane->display();
    display->insert_position(m_text->length());
    display->show_insert_position();
  }
  // A time of 0 means that no line was written yet.
  if (m_bar != nullptr && m_lastLineAt != 0) m_bar->setLine(clockText(m_lastLineAt), m_lastLine);
}

void Journal::appendLine(const std::string& text, int32_t tone) {
  m_lastLineAt = unixNowMs();
  m_lastLine = text;
  const std::string line = journalLineText(m_lastLineAt, text);
  const std::string styles = journalLineStyles(line, tone);
  append(line, styles);
  std::fputs(ansiJournalLine(line, styles).c_str(), stdout);
  std::fflush(stdout);
  showEnd();
}

void Journal::feedFromRun(const RunDisplay& display) {
  // Counts the run's dropped lines too, so a line keeps its number when older ones leave the log.
  // With 100 dropped and 50 kept the total is 150; after 120 were fed the loop takes 120 to 149,
  // at log positions 20 to 49.
  const uint64_t total = display.log.size() + display.log_dropped;
  if (display.run_number != m_run) {
    // A new run: a blank line separates it from the last run's lines.
    if (m_run != 0 && m_text->length() > 0) append("\n", "A");
    m_run = display.run_number;
    m_fed = 0;
  }
  // Without a new line there is no scrolling to the end either, so older lines can be read between
  // ticks.
  if (m_fed >= total) return;
  std::string text, styles;
  for (uint64_t i = std::max(m_fed, display.log_dropped); i < total; ++i) {
    const LogLine& entry = display.log[i - display.log_dropped];
    const std::string line = journalLineText(entry.at_ms, entry.text);
    const std::string style = journalLineStyles(line, entry.style);
    std::fputs(ansiJournalLine(line, style).c_str(), stdout);
    text += line;
    styles += style;
    m_lastLineAt = entry.at_ms;
    m_lastLine = entry.text;
  }
  append(text, styles);
  std::fflush(stdout);
  m_fed = total;
  showEnd();
}

}  // namespace xk::gui
