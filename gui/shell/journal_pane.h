// The journal: a timestamped line for the start of the application, each selected card and every
// line of a run's log, kept in a text buffer and a style buffer, shown by the journal pane over the
// bottom of the views and written to standard output. Its state is one object owned by the
// controller.
#pragma once

#include "gui/model/run_state.h"

#include <FL/Fl_Group.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>

#include <cstdint>
#include <string>

namespace xk::gui {

class JournalBar;

class JournalPane : public Fl_Group {
 public:
  JournalPane(int x, int y, int w, int h);
  void resize(int x, int y, int w, int h) override;
  Fl_Text_Display* display() { return m_display; }

 protected:
  void draw() override;

 private:
  Fl_Text_Display* m_display;
};

class Journal {
 public:
  Journal();
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Shows the buffers in the pane's display with the style table.
  void attach(JournalPane* pane, JournalBar* bar);
  // One line stamped with the current time.
  void appendLine(const std::string& text, int32_t tone);
  // The run-log lines not yet shown; a new run begins after a blank line.
  void feedFromRun(const RunDisplay& display);

  Fl_Text_Buffer* text() { return m_text; }
  Fl_Text_Buffer* styles() { return m_styles; }
  const std::string& lastLine() const { return m_lastLine; }
  int64_t lastLineAt() const { return m_lastLineAt; }

 private:
  void append(const std::string& text, const std::string& styles);
  void showEnd();

  Fl_Text_Buffer* m_text;
  Fl_Text_Buffer* m_styles;
  JournalPane* m_pane = nullptr;
  JournalBar* m_bar = nullptr;
  uint64_t m_fed = 0;
  uint64_t m_run = 0;
  int64_t m_lastLineAt = 0;
  std::string m_lastLine;
};

}  // namespace xk::gui
