/*
 * Fills and lays out the panel that follows a finished run. setSummary stores the run, writes the
 * button labels and places the buttons; draw then goes through the same layout routine with
 * painting switched on, so measured and painted positions come from one set of sums. That routine
 * walks down the panel with a running y position and returns the height used. The hand-off state
 * decides which texts and buttons appear. Summary and card are held as plain pointers, so their
 * owner must keep them alive until they are replaced.
 */
#include "gui/views/hand_off_card.h"

#include "core/texts.h"
#include "gui/kit/icons.h"
#include "gui/kit/kit.h"
#include "gui/kit/text_draw.h"

#include <FL/Fl.H>
#include <FL/Fl_Tooltip.H>

#include <algorithm>

namespace xk::gui {
namespace {

// The 10 x 10 size is a placeholder until the layout places the row. It must be called while the
// panel is still the current FLTK group, because that is how the new button becomes its child.
DsButton* menuRow(int x, int y, int32_t icon, const char* key) {
  auto* button = new DsButton(x, y, 10, 10, DsButton::MenuRow);
  button->icon = icon;
  button->hasIcon = true;
  button->label = tr(key);
  return button;
}

std::vector<TextRun> markup(const std::string& text) {
  return markupRuns(text, Face::MonoRegular, kSecondaryText, Face::MonoMedium, kPrimaryText);
}

}  // namespace

std::string fileNameOf(const std::string& path) {
  // Both separators are accepted, so paths from Windows and Linux work alike. A path without one
  // is returned whole; one that ends in a separator gives an empty name.
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

const char* handoffTextKey(HandoffState state) {
  switch (state) {
    case HandoffState::Sent: return "gui.hand.sent";
    case HandoffState::Queued: return "gui.hand.queued";
    case HandoffState::NotQueued: return "gui.hand.not_queued";
    case HandoffState::Refused: return "gui.hand.refused";
    case HandoffState::NoServer: return "gui.hand.nowhere";
    case HandoffState::KeptBySetting: return "gui.hand.kept_setting";
    case HandoffState::KeptByFlag: return "gui.hand.kept_flag";
    case HandoffState::NotWritten: return "gui.hand.not_written";
    default: return "gui.hand.stopped";
  }
}

int32_t handoffIcon(HandoffState state) {
  switch (state) {
    case HandoffState::Sent: return CloudUpload;
    case HandoffState::NotQueued:
    case HandoffState::Refused:
    case HandoffState::NotWritten: return Warning;
    // States that kept the record on this computer without an error share the drive icon with any
    // state not listed.
    default: return HardDrive;
  }
}

ResultSide::ResultSide(int x, int y, int w, int h) : Fl_Group(x, y, w, h) {
  primary = new DsButton(x, y, 10, 10, DsButton::Primary);
  copyLink = menuRow(x, y, Link, "gui.hand.copy_link");
  openPdf = menuRow(x, y, Document, "gui.hand.open_pdf");
  showQr = menuRow(x, y, QrCode, "gui.hand.show_qr");
  showFolder = menuRow(x, y, FolderOpen, "gui.hand.show_folder");
  // Closes the group so that widgets created later do not land in it. Its own resize places the
  // children, hence no resizable child.
  end();
  resizable(nullptr);
}

void ResultSide::setSummary(const ResultSummary* s, const CardSpec* c, QrMatrix code) {
  summary = s;
  spec = c;
  qr = std::move(code);
  if (summary != nullptr) {
    // Only a sent run has a page to open; in every other state the main button offers the PDF, and
    // the layout hides it if there is none.
    const bool sent = summary->handoff == HandoffState::Sent;
    primary->label = tr(sent ? "gui.hand.open_page" : "gui.hand.open_pdf");
    primary->icon = sent ? ExternalLink : Document;
    primary->hasIcon = true;
    const std::string& url = summary->report_url;
    const size_t scheme = url.find("://");
    // Shows the address without its scheme by skipping the three characters of "://"; text without
    // that mark is shown unchanged.
    copyLink->detail = scheme == std::string::npos ? url : url.substr(scheme + 3);
    openPdf->detail = fileNameOf(summary->pdf_path);
    showFolder->detail = fileNameOf(summary->run_path);
  }
  // Runs for a null summary too, since that is what hides the buttons of the previous run.
  layoutResultSide(false);
}

int ResultSide::layoutResultSide(bool draw) {
  const int X = x(), Y = y(), W = w();
  const int L = X + 24, C = W - 48;
  if (summary == nullptr) {
    for (DsButton* button : {primary, copyLink, openPdf, showQr, showFolder}) button->hide();
    return 0;
  }
  const ResultSummary& s = *summary;
  if (draw) {
    drawText(tr("gui.hand.title"), L, centeredBaseline(Y + 24, 25, Face::SansSemiBold, 23), Face::SansSemiBold, 23,
             kBrightText, -0.02);
  }
  int c = Y + 65;
  if (draw) drawIcon(handoffIcon(s.handoff), L, c + 4, 16, kPrimaryText);
  c += wrapRuns(markup(tr(handoffTextKey(s.handoff))), X + 52, c, C - 28, 12, 18, draw);
  const bool sent = s.handoff == HandoffState::Sent;
  const bool queued = s.handoff == HandoffState::Queued;
  const bool hasPdf = !s.pdf_path.empty();
  if (hasPdf && !sent) {
    const char* key = queued ? "gui.hand.sheet_for_now" : "gui.hand.sheet";
    // The sum is an 8 px gap, the wrapped text and a 16 px gap; wrapRuns returns its height
    // whether or not it paints.
    c += 8 + wrapRuns({{tr(key), Face::MonoRegular, kSecondaryText}}, X + 52, c + 8, C - 28, 12, 18, draw) + 16;
  } else {
    c += 16;
  }
  const int primaryHeight = scaled(14, 1.65) + 24;
  if (sent || hasPdf) {
    primary->resize(L, c, C, primaryHeight);
    primary->show();
    c += primaryHeight + 16;
  } else {
    primary->hide();
  }
  const int rowHeight = scaled(14, 1.65) + 16;
  const bool hasQr = qr.size > 0;
  // Pairs each row with its condition, in display order. The PDF row appears only for a sent run,
  // because otherwise the main button already opens the PDF. A queued run offers the QR row only
  // if a code exists.
  const std::pair<DsButton*, bool> rows[] = {
      {copyLink, sent},
      {openPdf, sent && hasPdf},
      {showQr, sent || (queued && hasQr)},
      {showFolder, !sent && !s.run_path.empty()},
  };
  for (const auto& [button, shown] : rows) {
    if (!shown) {
      button->hide();
      continue;
    }
    // Rows reach 12 px past the text column on both sides, and a hidden row takes no height, so
    // the next one moves up.
    button->resize(L - 12, c, C + 24, rowHeight);
    button->show();
    c += rowHeight + 4;
  }
  if (queued && hasQr) {
    c += 12;
    // Whole pixels per module keep the code's edges sharp. A 33 module code gets 128 / 33 = 3 px
    // each and is 99 px wide; the lower bound of 1 keeps codes above 128 modules from vanishing.
    const int module = std::max(1, 128 / qr.size);
    const int side = qr.size * module;
    std::string hint_text = tr("gui.hand.qr_hint");
    if (summary->simulated) hint_text += std::string(" ") + tr("gui.hand.qr_simulated");
    const std::vector<TextRun> hint = markup(hint_text);
    const int hintHeight = wrapRuns(hint, L + side + 16, c + 16, C - side - 16, 12, 18, draw);
    if (draw) {
      fillRect(L, c, side, side, kBrightText);
      for (int j = 0; j < qr.size; ++j) {
        for (int k = 0; k < qr.size; ++k) {
          // Only dark modules are painted, over the bright square; j is the row and k the column.
          if (qr.dark(j, k)) fillRect(L + k * module, c + j * module, module, module, kWindowGround);
        }
      }
    }
    // The hint starts 16 px below the top of the code, so its height counts with that offset and
    // the taller of the two sets the next position.
    c += std::max(side, hintHeight + 16) + 4;
  }
  if (draw) hLine(X, c + 20, W, kRule);
  if (draw) drawCaps(tr("gui.chip.title"), L, centeredBaseline(c + 45, 18, Face::MonoMedium, 11), kMutedText);
  const int H = c + 63;
  ChipOverlay overlay;
  overlay.passed = s.passed_zones;
  overlay.failed = s.failed_zones;
  overlay.warned = s.warned_zones;
  overlay.skipped = s.skipped_zones;
  overlay.zone_steps = s.zone_steps;
  overlay.memory_text = s.memory_coverage;
  overlay.memory_partitions = s.memory_partitions;
  overlay.memory_bad_partitions = s.memory_bad_partitions;
  overlay.result = true;
  if (draw && spec != nullptr) drawChipDiagram(L, H + 8, C, 176, *spec, overlay, &m_zones);
  // The legend starts 192 px down: 8 px gap, 176 px diagram, 8 px gap. It is measured in both
  // passes because its height is part of the result, and an empty card stands in when there is no
  // spec.
  const int G = drawChipLegend(L, H + 192, C, spec != nullptr ? *spec : CardSpec{}, overlay, draw);
  return H + 192 + G + 24 - Y;
}

void ResultSide::draw() {
  fillRect(x(), y(), w(), h(), kWindowGround);
  vLine(x(), y(), h(), kRule);
  if (summary != nullptr) layoutResultSide(true);
  // Comes last, since the fills above would otherwise cover the buttons, which the layout call has
  // just placed.
  draw_children();
}

int ResultSide::handle(int event) {
  const int answer = Fl_Group::handle(event);
  if (event == FL_ENTER || event == FL_MOVE) {
    // The group has already offered the event to its children. If one of them is now under the
    // mouse, the diagram's tooltip area is cleared so that it does not linger over a button.
    if (Fl::belowmouse() == this) {
      hoverTipZones(m_zones, this);
    } else {
      Fl_Tooltip::enter_area(this, 0, 0, 0, 0, nullptr);
    }
  }
  return answer;
}

void ResultSide::resize(int x, int y, int w, int h) {
  // Calls the base widget's version, not Fl_Group's, so that FLTK does not shift the children
  // itself; the layout sets their places.
  Fl_Widget::resize(x, y, w, h);
  if (summary != nullptr) layoutResultSide(false);
}

}  // namespace xk::gui
