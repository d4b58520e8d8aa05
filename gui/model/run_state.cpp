/*
 * Carries data from the check worker to the GUI thread and supplies the run settings. Events and
 * live readings enter a GuiRunState under its single mutex, which these functions take themselves,
 * so a caller must not already hold it. The profile table, upload policy and saved setting do not
 * touch that shared state.
 */
#include "gui/model/run_state.h"

#include "core/local_store.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace xk::gui {
namespace {

// A fixed-size text up to its first zero byte or its size.
std::string boundedText(const char* text, size_t size) {
  // The search is limited to the array's size, so a text without a zero byte is taken whole and
  // not read past its end.
  const void* zero = std::memchr(text, 0, size);
  return std::string(text, zero != nullptr ? static_cast<const char*>(zero) - text : size);
}

}  // namespace

const std::vector<ProfileRow>& profileRows() {
  // Built once on the first call, so the returned reference stays valid for later callers.
  static const std::vector<ProfileRow> rows = {
      {Profile::Stress, "stress", "profile.s.stress"},
      {Profile::Diagnostic, "diagnostic", "profile.s.diagnostic"},
      {Profile::Endurance, "endurance", "profile.s.endurance"},
      {Profile::Custom, "custom", "profile.s.custom"},
  };
  return rows;
}

std::string profileNameList() {
  std::string list;
  for (const ProfileRow& row : profileRows()) {
    if (!list.empty()) list += '|';
    list += row.name;
  }
  return list;
}

GuiRunState::~GuiRunState() {
  // Destroying a joinable std::thread would end the program. No stop is requested here, so the
  // wait lasts until the worker returns.
  if (m_worker.joinable()) m_worker.join();
}

int64_t unixNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void pushGuiEvent(GuiRunState& state, GuiEvent event) {
  // Stamped before locking, so time spent waiting for the mutex does not shift the event.
  if (event.at_ms == 0) event.at_ms = unixNowMs();
  std::lock_guard<std::mutex> lock(state.m_mutex);
  state.m_events.push_back(std::move(event));
}

UploadPolicy uploadPolicy(bool cliNoUpload, bool savedLocal, const std::string& serverUrl) {
  UploadPolicy policy;
  policy.local_only = cliNoUpload || savedLocal;
  if (!policy.local_only) policy.server_url = serverUrl;
  return policy;
}

bool savedLocalOnly() {
  const Result<std::string> dir = dataDir();
  return dir.ok() && readLocalOnly(dir.value());
}

void recordLiveTelemetry(GuiRunState& state, const LiveTelemetry& reading) {
  std::lock_guard<std::mutex> lock(state.m_mutex);
  state.m_live = reading;
  // A reading without a rate keeps the previous value, unit and label, and the count advances only
  // with new rates.
  if (reading.has_rate) {
    state.m_live_value = reading.rate;
    state.m_live_unit = boundedText(reading.rate_unit, sizeof reading.rate_unit);
    state.m_live_label = boundedText(reading.rate_label, sizeof reading.rate_label);
    ++state.m_live_count;
  }
  LivePeaks& peaks = state.m_peaks;
  const auto keepMax = [](float value, float& peak, bool& has) {
    peak = has ? std::max(peak, value) : value;
    has = true;
  };
  // The precise edge temperature takes the place of the plain one; within a reading the two are
  // not mixed.
  if (reading.has_precise_edge) {
    keepMax(reading.precise_edge_c, peaks.edge_peak, peaks.has_edge);
  } else if (reading.has_edge) {
    keepMax(reading.edge_c, peaks.edge_peak, peaks.has_edge);
  }
  if (reading.has_hotspot) keepMax(reading.hotspot_c, peaks.hotspot_peak, peaks.has_hotspot);
  if (reading.has_memory_temp) keepMax(reading.memory_c, peaks.memory_peak, peaks.has_memory);
  if (reading.has_power) {
    keepMax(reading.power_w, peaks.power_peak, peaks.has_power);
    // Sum and count move together so that their quotient is the mean: 200, 250 and 300 W give 750
    // over 3, or 250 W.
    peaks.power_sum += reading.power_w;
    ++peaks.power_count;
  }
}

}  // namespace xk::gui
