#include "records/host_block.h"

#include <cmath>
#include <cstring>

#include "core/vendor.h"

namespace xk {

using nlohmann::json;

bool hostEventCounterApplies(const HostEventCounter& row) {
  return row.platform[0] == '\0' || std::strstr(row.platform, kHostPlatform) != nullptr;
}

json hostEventsToJson(const HostEventCounts& counts) {
  json o = json::object();
  for (const HostEventCounter& row : kHostEventCounters) {
    if (hostEventCounterApplies(row)) o[row.key] = counts.*row.count;
  }
  return o;
}

std::string versionMajorMinor(std::string_view version) {
  std::size_t first = version.find('.');
  if (first == std::string_view::npos || first + 1 == version.size()) return std::string(version);
  std::size_t second = version.find('.', first + 1);
  if (second == std::string_view::npos) return std::string(version);
  return std::string(version.substr(0, second));
}

std::string stripBuildSuffix(std::string_view os_version) {
  if (os_version.size() < 8) return std::string(os_version);
  std::size_t at = os_version.rfind(" (build ");
  if (at == std::string_view::npos || os_version.back() != ')') return std::string(os_version);
  std::string_view head = os_version.substr(0, at);
  while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
  return std::string(head);
}

std::string kernelRelease(std::string_view kernel) {
  std::string_view release = kernel.substr(0, std::min(kernel.find_first_of("-+ "), kernel.size()));
  std::size_t last_dot = release.rfind('.');
  if (!release.empty() && last_dot != std::string_view::npos) return std::string(release.substr(0, last_dot));
  return std::string(release);
}

json hostToJson(const HostInfo& host, bool production) {
  json o = json::object();
  o["os"] = kHostPlatform;
  o["vendor"] = vendorName(host.vendor);
  o["driver_version"] = production ? versionMajorMinor(host.driver_version) : host.driver_version;
  if (!host.nvml_version.empty()) {
    o["nvml_version"] = production ? host.nvml_version.substr(0, host.nvml_version.find('.')) : host.nvml_version;
  }
  if (!host.os_version.empty()) o["os_version"] = production ? stripBuildSuffix(host.os_version) : host.os_version;
  if (!host.kernel.empty()) o["kernel"] = production ? kernelRelease(host.kernel) : host.kernel;
  if (!host.cpu_arch.empty()) o["cpu_arch"] = host.cpu_arch;

  json container = {{"status", readingStateName(host.container.state)}};
  if (host.container.state == ReadingState::collected && !host.container.kind.empty()) {
    container["kind"] = host.container.kind;
  }
  o["container"] = std::move(container);

  if (!host.gpu_runtime.empty()) {
    o["gpu_runtime"] = host.gpu_runtime;
    o["gpu_runtime_version"] =
        production ? versionMajorMinor(host.gpu_runtime_version) : host.gpu_runtime_version;
  }
  if (host.ambient && std::isfinite(host.ambient->ambient_c)) {
    o["ambient_c"] = host.ambient->ambient_c;
    o["ambient_source"] = host.ambient->ambient_source;
    if (!host.ambient->ambient_sensor.empty()) o["ambient_sensor"] = host.ambient->ambient_sensor;
  }

  json events = {{"status", readingStateName(host.os_event_log.state)}};
  if (host.os_event_log.state == ReadingState::collected) {
    events["recent"] = hostEventsToJson(host.os_event_log.recent);
    events["during_run"] = hostEventsToJson(host.os_event_log.during_run);
  }
  o["os_event_log"] = std::move(events);

  const KernelLog& log = host.kernel_log;
  json kernel_log = {{"status", readingStateName(log.state)}};
  if (!log.source.empty()) kernel_log["source"] = log.source;
  if (!log.errno_text.empty()) kernel_log["errno"] = log.errno_text;
  if (!log.reason.empty()) kernel_log["reason"] = log.reason;
  if (log.state == ReadingState::collected) kernel_log["driver_lines"] = log.lines.size();
  if (log.truncated) kernel_log["truncated"] = true;
  o["kernel_log"] = std::move(kernel_log);

  if (!host.cards_not_tested.empty()) {
    json untested = json::array();
    for (const CardsNotTested& cards : host.cards_not_tested) {
      untested.push_back({{"vendor", vendorName(cards.vendor)}, {"count", cards.models.size()}, {"models", cards.models}});
    }
    o["cards_not_tested"] = std::move(untested);
  }
  return o;
}

}  // namespace xk
