#include "net/diag_document.h"

#include <cstdio>
#include <string_view>

#include "core/atomic_replace.h"
#include "core/bounded_json.h"
#include "records/integrity/canonical_form.h"
#include "records/cbor_document.h"
#include "records/host_block.h"

namespace xk {

namespace {

constexpr const char* kErrorClassNames[] = {
    "gpu-not-enumerated",  "driver-too-old",       "ptx-jit-fail",     "below-floor-arch",        "no-kernel-image",
    "amd-kfd-permission",  "amd-rocm-unsupported", "amdsmi-missing",   "amd-windows-unsupported", "amd-windows-limited",
    "crashed",             "host-crash",           "ran-ok",           "host-unstable",           "no-gpu-present",
    "vendor-driver-not-bound", "device-stopped",
};

const char* bindingName(DriverBinding binding) {
  switch (binding) {
    case DriverBinding::vendor: return "vendor";
    case DriverBinding::generic: return "generic";
    case DriverBinding::foreign: return "foreign";
    case DriverBinding::none: return "none";
    case DriverBinding::unknown: break;
  }
  return "unknown";
}

void putIfNotEmpty(nlohmann::json& object, const char* key, const std::string& value) {
  if (!value.empty()) object[key] = value;
}

bool anyTotalAbove(const HostEventCounts& counts) {
  for (const HostEventCounter& row : kHostEventCounters) {
    if (counts.*row.count > 0) return true;
  }
  return false;
}

nlohmann::json hostHealthJson(const DiagFacts& facts) {
  nlohmann::json health = nlohmann::json::object();
  if (facts.health_read == ReadingState::collected && !facts.health_source.empty()) {
    health["source"] = facts.health_source;
    health["host_driver_reset_count"] = facts.counts_total.host_driver_reset_count;
    health["host_gpu_driver_error_count"] = facts.counts_total.host_gpu_driver_error_count;
  } else if (facts.health_read == ReadingState::collected) {
    health = hostEventCountsJson(facts.os, facts.counts_total);
  } else {
    health["read"] = readingStateName(facts.health_read);
  }
  if (facts.has_log_oldest) health["log_oldest_unix"] = facts.log_oldest_unix;
  if (facts.since_card) {
    health["since_card"] = hostEventCountsJson(facts.os, facts.counts_since_card);
    health["card_epoch_unix"] = facts.card_epoch_unix;
    if (facts.has_crash_epoch) health["crash_epoch_unix"] = facts.crash_epoch_unix;
  }
  return health;
}

}  // namespace

const char* errorClassName(ErrorClass error_class) {
  const auto index = static_cast<int32_t>(error_class);
  constexpr auto count = static_cast<int32_t>(sizeof kErrorClassNames / sizeof kErrorClassNames[0]);
  return index >= 0 && index < count ? kErrorClassNames[index] : "unknown";
}

nlohmann::json hostEventCountsJson(const std::string& os, const HostEventCounts& counts) {
  nlohmann::json out = nlohmann::json::object();
  for (const HostEventCounter& row : kHostEventCounters) {
    const std::string_view platform = row.platform;
    if (platform.empty() || (!os.empty() && platform.find(os) != std::string_view::npos)) {
      out[row.key] = counts.*row.count;
    }
  }
  return out;
}

nlohmann::json driverRecordJson(const DisplayAdapter& adapter, bool redact) {
  nlohmann::json out = nlohmann::json::object();
  out["source"] = adapter.source;
  putIfNotEmpty(out, "vendor", adapter.vendor);
  putIfNotEmpty(out, "model", adapter.model);
  putIfNotEmpty(out, "pci", adapter.pci);
  putIfNotEmpty(out, "arch", adapter.arch);
  if (adapter.cc_major > 0) out["cc"] = std::to_string(adapter.cc_major) + "." + std::to_string(adapter.cc_minor);
  if (adapter.source == "pci-scan") out["enumerated_by_driver"] = adapter.enumerated;
  if (adapter.status_read) out["problem_code"] = adapter.problem_code;
  if (adapter.binding_known) {
    out["driver_binding"] = bindingName(adapter.binding);
    putIfNotEmpty(out, "bound_driver", adapter.bound_driver);
    putIfNotEmpty(out, "generic_driver_desc", adapter.generic_driver_desc);
  }
  if (!redact) {
    putIfNotEmpty(out, "uuid", adapter.uuid);
    putIfNotEmpty(out, "serial", adapter.serial);
    putIfNotEmpty(out, "instance_id", adapter.instance_id);
    putIfNotEmpty(out, "driver_inf", adapter.driver_inf);
  }
  return out;
}

std::string buildDiagDocument(const BuildInfo& build, const DiagFacts& facts) {
  nlohmann::json doc = nlohmann::json::object();
  doc["schema_version"] = "1.0";
  doc["kind"] = "diagnostic";
  doc["error_class"] = errorClassName(facts.error_class);
  doc["redacted"] = facts.redact;

  nlohmann::json tool = {{"name", "quenvale"}, {"version", build.version}};
  putIfNotEmpty(tool, "commit", build.commit);
  putIfNotEmpty(tool, "built", build.built);
  if (build.dirty) tool["dirty"] = true;
  doc["tool"] = std::move(tool);

  doc["host"] = {{"os", facts.os}, {"os_version", facts.os_version}, {"cpu", facts.cpu}, {"ram_gb", facts.ram_gb},
                 {"arch", facts.arch}};
  if (facts.health_read != ReadingState::collected || anyTotalAbove(facts.counts_total)) {
    doc["host_health"] = hostHealthJson(facts);
  }

  nlohmann::json drivers = {{"nvidia_driver", facts.nvidia_driver},
                            {"cuda_runtime", facts.cuda_runtime.empty() ? build.cuda_runtime : facts.cuda_runtime},
                            {"amd_driver", facts.amd_driver}};
  putIfNotEmpty(drivers, "nvidia_smi", facts.nvidia_smi);
  doc["drivers"] = std::move(drivers);

  nlohmann::json probed = nlohmann::json::array();
  for (const DisplayAdapter& adapter : facts.adapters) probed.push_back(driverRecordJson(adapter, facts.redact));
  doc["gpus_probed"] = std::move(probed);
  doc["failure_contexts"] = facts.failure_contexts;

  nlohmann::json run = nullptr;
  if (!facts.run_json.empty()) {
    run = parseJsonBounded(facts.run_json);
    if (run.is_discarded()) run = nullptr;
  }
  doc["run"] = std::move(run);
  putIfNotEmpty(doc, "os_log", facts.os_log);
  putIfNotEmpty(doc, "notes", facts.error_text);
  putIfNotEmpty(doc, "contributor_id", build.contributor_id);

  sanitizeStringValues(doc);
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> diagDocumentBytes(const BuildInfo& build, const DiagFacts& facts) {
  try {
    return jsonToCbor(buildDiagDocument(build, facts));
  } catch (const std::exception& e) {
    return Error{FailureKind::driver_error, std::string("cannot encode the diagnostic document: ") + e.what()};
  }
}

Result<Unit> writeDiagDocument(const std::string& path, const BuildInfo& build, const DiagFacts& facts) {
  Result<std::string> bytes = diagDocumentBytes(build, facts);
  if (!bytes) return bytes.error();
  return atomicReplace(path, *bytes);
}

Result<std::string> writeNewDiagDocument(const std::string& path, const BuildInfo& build, const DiagFacts& facts) {
  Result<std::string> bytes = diagDocumentBytes(build, facts);
  if (!bytes) return bytes.error();
  return atomicCreateNumbered(path, kDiagSuffix, *bytes);
}

}  // namespace xk
