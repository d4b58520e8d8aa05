// The result view: the outcome of the finished check (its headline and summary lines), the steps with
// their marks, where the record went and the buttons that hand it over (report page, PDF sheet,
// folder, link, QR code).
#pragma once

#include "gui/kit/ds_button.h"
#include "gui/model/run_state.h"

#include <FL/Fl_Group.H>

#include <string>
#include <vector>

namespace xk::gui {

struct ResultModel {
  std::string kicker;     // "“diagnostic” check · took 02:05"
  std::string headline;   // the summary's line 1, or the no-conclusion text
  int32_t headlineTone = 7;
  std::vector<std::string> lines;
  std::vector<StepRecord> steps;
  std::string handOff;    // where the record went, with <b> markup
  std::string runFile;
  std::string pdfPath;    // empty when no sheet exists
  std::string reportUrl;  // empty unless sent
};

class ResultView : public Fl_Group {
 public:
  ResultView(int x, int y, int w, int h);
  // Builds the model from the finished run (once per run) and shows the buttons it allows.
  void refresh(const RunDisplay& display, double seconds);
  // Sets how the run's results were kept (for the hand-off text).
  void setPolicy(bool localOnly, bool cliNoUpload, bool hasServer);
  void resize(int x, int y, int w, int h) override;
  const ResultModel& model() const { return m_model; }

  DsButton* openPage;
  DsButton* openPdf;
  DsButton* showFolder;
  DsButton* copyLink;

 protected:
  void draw() override;

 private:
  void place();
  ResultModel m_model;
  std::string m_builtFor;
  uint64_t m_builtRun = 0;
  bool m_localOnly = false, m_cliNoUpload = false, m_hasServer = false;
  int m_buttonsTop = 0;
};

// The text that says where the record went.
std::string handOffText(const RunDisplay& display, bool localOnly, bool cliNoUpload, bool hasServer);

}  // namespace xk::gui
