// The result view's side panel: where the finished check's record went with the buttons that hand
// it on (report page or PDF sheet, link, PDF, QR code, folder), the QR code of a queued run, and
// "What was checked", the chip diagram coloured by the result.
#pragma once

#include "gui/kit/ds_button.h"
#include "gui/model/card_spec.h"
#include "gui/model/result_summary.h"
#include "gui/views/chip_diagram.h"
#include "net/qr_matrix.h"

#include <FL/Fl_Group.H>

#include <string>

namespace xk::gui {

class ResultSide : public Fl_Group {
 public:
  ResultSide(int x, int y, int w, int h);
  void setSummary(const ResultSummary* summary, const CardSpec* spec, QrMatrix qr);
  // Places the buttons (showing or hiding each) and, when drawing, draws the card and the chip
  // section; the content height.
  int layoutResultSide(bool draw);
  int handle(int event) override;
  void resize(int x, int y, int w, int h) override;

  const ResultSummary* summary = nullptr;
  const CardSpec* spec = nullptr;
  QrMatrix qr;
  DsButton* primary;
  DsButton* copyLink;
  DsButton* openPdf;
  DsButton* showQr;
  DsButton* showFolder;

 protected:
  void draw() override;

 private:
  TipZoneList m_zones;
};

// The part of a path after its last '/' or '\'.
std::string fileNameOf(const std::string& path);
// The status text key and icon of a hand-off state.
const char* handoffTextKey(HandoffState state);
int32_t handoffIcon(HandoffState state);

}  // namespace xk::gui
