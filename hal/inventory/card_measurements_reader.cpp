/*
 * Walks the stored steps under "modules", picks the "per_gpu" entries whose gpu_index equals
 * `index`, and moves their metrics into `in` by the step's name, leaving the fields of steps it
 * does not find untouched.
 */
#include "hal/inventory/card_measurements_reader.h"

#include <algorithm>
#include <optional>
#include <string>

#include "core/json_fields.h"

namespace xk {

using nlohmann::json;

void readCardMeasurements(const json& document, int64_t index, SkuCheckInput& in) {
  const json* modules = jsonMember(document, "modules");
  if (modules == nullptr || !modules->is_array()) return;
  // Static, so that `metrics` can refer to it when an entry has no metrics object; every lookup
  // then gives 0.
  static const json kEmpty = json::object();
  for (const json& module : *modules) {
    std::string name = jsonString(module, "module").value_or("");
    const json* per_gpu = jsonMember(module, "per_gpu");
    if (per_gpu == nullptr || !per_gpu->is_array()) continue;
    for (const json& entry : *per_gpu) {
      const json* gpu_index = jsonMember(entry, "gpu_index");
      // A missing or unreadable gpu_index becomes -1, so such an entry is passed over for any
      // index from 0 up.
      if ((gpu_index == nullptr ? std::nullopt : jsonTruncatedInt32(*gpu_index)).value_or(-1) != index) continue;
      const json* m = jsonMember(entry, "metrics");
      const json& metrics = m != nullptr && m->is_object() ? *m : kEmpty;
      auto metric = [&metrics](const char* key) {
        const json* v = jsonMember(metrics, key);
        return v == nullptr ? 0.0 : metricValue(*v);
      };
      if (name == "burnin" || name == "perf") {
        if (metrics.contains("gemm_tflops_best_of_fp64")) {
          // Keeps the larger rate whichever step comes first: 1.2 from one and 1.5 from the other
          // gives 1.5.
          in.measured_fp64_tflops = std::max(in.measured_fp64_tflops, metric("gemm_tflops_best_of_fp64"));
        }
      } else if (name == "silicon") {
        // Plain assignment, unlike the maxima: a later silicon entry of the same card replaces all
        // three values, and a metric it lacks resets its field to 0 or false.
        in.measured_compute_units = jsonTruncatedInt32(json(metric("silicon_compute_units_count"))).value_or(0);
        in.measured_fp64_per_unit_clock = metric("silicon_fp64_flops_per_unit_clock_ratio_median");
        in.power_headroom = metric("silicon_power_headroom_flag") == 1;
      } else if (name == "raytrace") {
        if (jsonString(entry, "status").value_or("") == "Pass" && metrics.contains("raytrace_rays_count")) {
          in.measured_rays = std::max(in.measured_rays, metric("raytrace_rays_count"));
        }
      }
    }
  }
}

}  // namespace xk
