/*
 * Builds the graphics child's command line, runs it under a time limit and reduces its end to
 * worked or failed. The two probe functions stand apart from that path and only compare measured
 * watts.
 */
#include "modules/soak/graphics_child.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/child_process.h"

namespace xk {

std::vector<std::string> graphicsChildArgs(const std::string& executable, double budget_s, int vendor_id,
                                           bool temp_n_power, double work_scale, const std::string& pci_bus_id) {
  std::vector<std::string> args = {executable, "gfx",
                                   std::to_string(static_cast<long long>(std::trunc(budget_s + 0.5)))};
  if (temp_n_power) args.push_back("--temp-n-power");
  if (vendor_id != 0) {
    args.push_back("--gfx-vendor-id");
    args.push_back(std::to_string(vendor_id));
  }
  if (!pci_bus_id.empty()) {
    args.push_back("--gfx-pci-bus-id");
    args.push_back(pci_bus_id);
  }
  appendWorkScaleArgument(args, work_scale);
  return args;
}

void appendWorkScaleArgument(std::vector<std::string>& args, double work_scale) {
  // Written as a negated range so that NaN adds nothing either.
  if (!(work_scale > 0 && work_scale < 1)) return;
  char text[32];
  // 0.25 fails with one digit ("0.2") and stops at two. Seventeen digits identify any double, so
  // the loop ends with an exact text.
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, work_scale);
    if (std::strtod(text, nullptr) == work_scale) break;
  }
  args.push_back("--gfx-work-scale");
  args.push_back(text);
}

int32_t graphicsChildWatchdogMs(double budget_s) {
  // A 10 s budget gives 23000 ms, leaving room for startup and a slow finish.
  return 8000 + static_cast<int32_t>(std::trunc(1500.0 * budget_s));
}

bool graphicsChildWorked(const Result<ProcessResult>& end) {
  if (!end) return false;
  if (end->exited) return end->exit_code == 0;
  if (end->abnormal) return false;
  // A watchdog kill also sets `killed`; only the detail text tells a requested stop from a hang.
  return end->killed && end->detail == "cancelled";
}

bool runGraphicsChild(const std::string& executable, double budget_s, const std::atomic<bool>* stop, int vendor_id,
                      bool temp_n_power, double work_scale, const std::string& pci_bus_id) {
  if (!(budget_s > 0)) return true;
  const Result<ProcessResult> r =
      runChildWithTimeout(graphicsChildArgs(executable, budget_s, vendor_id, temp_n_power, work_scale, pci_bus_id),
                          graphicsChildWatchdogMs(budget_s), stop, true, ChildPoll{});
  return graphicsChildWorked(r);
}

bool graphicsProbeAnswer(double shed_w, double graphics_w) {
  if (!(shed_w > 0)) return true;
  if (!(graphics_w > 0)) return false;
  // With a 200 W baseline, graphics needs at least 194 W.
  return graphics_w >= 0.97 * shed_w;
}

int32_t dieProbeChoice(int32_t first, int32_t second, bool second_preferred, double first_w, double second_w) {
  if (!(first_w > 0 && second_w > 0)) return first;
  // Against 300 W, a preferred second recipe wins from 297 W, otherwise from 303 W.
  return second_w >= (second_preferred ? 0.99 : 1.01) * first_w ? second : first;
}

}  // namespace xk
