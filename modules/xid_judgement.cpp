/*
 * Turns the Xid codes a driver raised into evidence text, a peak metric and a status on a GPU
 * result. The caller owns the set that links the two steps: collectXidCodes fills it from
 * telemetry, then judgeXids sorts its codes with isHardwareClassXid. Nothing is remembered here
 * between calls; an earlier peak is read back from the result itself.
 */
#include "modules/xid_judgement.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/metric_ids.h"
#include "modules/common/evidence_text.h"

namespace xk {

namespace {

std::string joinCodes(const std::vector<int32_t>& codes) {
  std::string text;
  for (size_t i = 0; i < codes.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(codes[i]);
  }
  return text;
}

}  // namespace

bool isHardwareClassXid(int32_t code) {
  // Both ends of a pair are inclusive, so 63 matches {62, 64} and 65 matches nothing; a single
  // code is a pair of equal ends.
  static const int32_t kRanges[][2] = {{48, 48},   {62, 64},   {74, 74},   {79, 79},   {92, 92},   {94, 95},
                                       {119, 121}, {140, 140}, {143, 150}, {156, 158}, {160, 161}, {167, 169},
                                       {171, 173}, {175, 175}, {177, 177}, {179, 179}, {181, 182}};
  for (const auto& r : kRanges)
    if (code >= r[0] && code <= r[1]) return true;
  return false;
}

void collectXidCodes(IGpuTelemetry* telemetry, std::set<int32_t>& seen, std::vector<int32_t>* order) {
  if (telemetry == nullptr) return;
  const XidEvents events = telemetry->xidEvents();
  if (events.state != ReadingState::collected) return;
  for (const XidEvent& e : events.events) {
    seen.insert(e.xid);
    if (order != nullptr) order->push_back(e.xid);
  }
}

void judgeXids(GpuModuleResult& result, const std::set<int32_t>& codes) {
  std::vector<int32_t> unclassified, hardware;
  // The set iterates in ascending order, so the same codes give the same sentence whatever order
  // they arrived in, which the once-only append relies on.
  for (int32_t code : codes) {
    if (code < 1 || code > 184) {
      unclassified.push_back(code);
    } else if (isHardwareClassXid(code)) {
      // A code in 1..184 outside the table, such as 13, lands in neither list and leaves no trace.
      hardware.push_back(code);
    }
  }
  if (!unclassified.empty())
    appendEvidenceOnce(result, "the driver raised Xid " + joinCodes(unclassified) +
                                     ", which this version does not classify, while this ran");
  if (hardware.empty()) return;
  appendEvidenceOnce(result, "the driver raised hardware-class Xid " + joinCodes(hardware) + " while this ran");
  // The peak is the largest count of distinct codes from one call, not a sum: after 2, a call with
  // {79} keeps 2.
  double earlier = metricValueOrZero(result, "xid_critical_count_peak");
  setMetric(result, metric::xid_critical_count_peak,
            Measurement(std::max(earlier, static_cast<double>(hardware.size()))));
  // Any status other than Pass stands, so a worse verdict is not softened to Warning.
  if (result.status == Status::Pass) result.status = Status::Warning;
}

}  // namespace xk
