#include "gui/views/running_view.h"

#include "core/texts.h"
#include "gui/kit/kit.h"
#include "gui/kit/text_draw.h"
#include "gui/model/phase_texts.h"
#include "report/tldr_format.h"

#include <FL/Fl.H>

#include <algorithm>
#include <cstdio>

namespace xk::gui {
int32_t stepMarkColour(StepMark mark) {
  switch (mark) {
    case StepMark::Passed: return kAccent;
    case StepMark::Failed:
    case StepMark::Error: return kError;
    case StepMark::Warning: return 0xFFC400;
    default: return kSecondaryText;
  }
}

std::string minutesSeconds(double seconds) {
  const auto whole = static_cast<long long>(std::max(0.0, seconds));
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld", whole / 60, whole % 60);
  return text;
}

RunningView::RunningView(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) {}

void RunningView::setCard(const CardSpec& spec) {
  m_model.spec = spec;
  m_model.hasSpec = true;
}

void RunningView::refresh(const RunDisplay& d, int64_t now, bool stopping) {
  RunningModel next;
  next.spec = m_model.spec;
  next.hasSpec = m_model.hasSpec;
  const int current = static_cast<int>(d.steps.size()) + (d.step.empty() ? 0 : 1);
  char line[96];
  std::snprintf(line, sizeof line, tr("gui.run.step_of"), std::max(current, 1), std::max(d.step_count, 1));
  next.stepLine = line;
  next.stepName = d.step.empty() ? std::string() : upperStep(d.step);
  next.stepWhat = d.step.empty() ? std::string() : stepWhatText(d.step);
  next.activity = d.activity;
  if (d.step_started_ms > 0 && now >= d.step_started_ms) {
    next.elapsed = minutesSeconds(static_cast<double>(now - d.step_started_ms) / 1000.0) + " " + tr("gui.run.on_step");
  }
  std::string readings;
  const auto add = [&readings](const std::string& part) { readings += (readings.empty() ? "" : "  \xC2\xB7  ") + part; };
  char part[64];
  if (d.live.has_edge) {
    std::snprintf(part, sizeof part, "%.0f %s", d.live.edge_c, tr("gui.run.c_now"));
    add(part);
  }
  if (d.live.has_power) {
    std::snprintf(part, sizeof part, "%.0f %s", d.live.power_w, tr("gui.run.w_now"));
    add(part);
  }
  next.readings = readings;
  next.steps = d.steps;
  if (stopping) next.stopping = tr("gui.run.stopping");
  next.overlay.running = true;
  if (!d.step.empty()) {
    next.overlay.live = stepLoadZones(d.step);
    next.overlay.live_step = d.step;
  }
  m_model = std::move(next);
  redraw();
}

void RunningView::draw() {
  const int X = x(), Y = y(), W = w();
  fillRect(X, Y, W, h(), kWindowGround);
  const RunningModel& m = m_model;
  drawCaps(m.stepLine, X + 32, centeredBaseline(Y + 32, 18, Face::MonoMedium, 11), kMutedText);
  int top = Y + 56;
  top += wrapRuns({{m.stepName, Face::SansBold, kBrightText}}, X + 32, top, W - 480, 28, scaled(28, 1.1), true);
  if (!m.stepWhat.empty()) top += wrapRuns({{m.stepWhat, Face::MonoRegular, kSecondaryText}}, X + 32, top, W - 480, 12, 20, true);
  top += 12;
  if (!m.activity.empty()) top += wrapRuns({{m.activity, Face::MonoRegular, kPrimaryText}}, X + 32, top, W - 480, 14, 23, true);
  if (!m.elapsed.empty()) top += wrapRuns({{m.elapsed, Face::MonoRegular, kSecondaryText}}, X + 32, top, W - 480, 12, 20, true);
  if (!m.readings.empty()) top += wrapRuns({{m.readings, Face::MonoRegular, kVendorMark}}, X + 32, top, W - 480, 12, 20, true);
  if (!m.stopping.empty()) {
    top += 12;
    top += wrapRuns({{m.stopping, Face::MonoBold, 0xFFC400}}, X + 32, top, W - 480, 12, 20, true);
  }
  top += 24;
  hLine(X + 32, top, W - 480, kRule);
  top += 8;
  for (const StepRecord& step : m.steps) {
    const int baseline = centeredBaseline(top, 22, Face::MonoRegular, 12);
    drawText(upperStep(step.name), X + 32, baseline, Face::MonoRegular, 12, kPrimaryText);
    const std::string tag = step.status == Status::Pass ? std::string("[PASS]") : statusTag(step.status);
    drawText(tag + "  " + minutesSeconds(step.seconds), X + 260, baseline, Face::MonoBold, 12, stepMarkColour(step.mark));
    top += 22;
  }
  if (m.hasSpec) {
    const int dw = 368;
    drawChipDiagram(X + W - dw - 48, Y + 40, dw, 216, m.spec, m.overlay, &m_tips);
  }
}

int RunningView::handle(int event) {
  if (event == FL_ENTER || event == FL_MOVE) {
    hoverTipZones(m_tips, this);
    return 1;
  }
  return Fl_Widget::handle(event);
}

}  // namespace xk::gui
