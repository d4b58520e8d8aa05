/*
 * Turns members of a parsed run document into the typed values, labels and formatted text the
 * report prints, with a fallback where a member is missing or of another type. The small readers
 * at the top carry the later functions: the card lookup serves the label and the simulated check,
 * and the list of unreached steps is gathered first and put into words after. Wording comes from
 * the language table through tr, and number formats are measured before they are printed. Nothing
 * is kept between calls, but the card lookup returns a reference into the caller's document, which
 * must outlive it.
 */
#include "report/pdf_report_data.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/json_fields.h"
#include "core/metric_value.h"
#include "core/texts.h"
#include "judge/assessment_reader.h"
#include "judge/run/run_readers.h"
#include "judge/stored_assessment.h"
#include "report/partial_run_summary.h"

namespace xk {

namespace {

using nlohmann::json;

// printf of the doubles with the format, measured first; the format itself when printf refuses.
std::string formatDoubles(const char* format, int count, double a, double b, double c) {
  // The format must not ask for more doubles than count passes, because printf would then read
  // arguments that are not there.
  auto print = [&](char* out, size_t size) {
    switch (count) {
      case 1: return std::snprintf(out, size, format, a);
      case 2: return std::snprintf(out, size, format, a, b);
      default: return std::snprintf(out, size, format, a, b, c);
    }
  };
  const int n = print(nullptr, 0);
  // A negative length cast to size_t would become a huge allocation.
  if (n < 0) return format;
  // The extra byte holds the terminator snprintf writes, and the resize drops it again: "%.0f W"
  // with 250 measures 5, prints into 6 bytes and returns 5.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  print(out.data(), out.size());
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string sectionTitle(const std::string& name) {
  for (const auto& row : kReportSections) {
    if (name == row.name) return tr(row.heading_key);
  }
  return name;
}

std::string jsonStringOr(const json& value, const char* key, const std::string& fallback) {
  return jsonString(value, key).value_or(fallback);
}

double jsonNumberOr(const json& value, const char* key, double fallback) {
  return jsonNumber(value, key).value_or(fallback);
}

Status jsonStatus(const json& value, const std::string& fallback) {
  // The fallback goes through the same comparison, so "Pass" as fallback makes a missing status a
  // pass, while "pass" in lower case ends as Inconclusive.
  const std::string text = jsonStringOr(value, "status", fallback);
  if (text == "Pass") return Status::Pass;
  if (text == "Warning") return Status::Warning;
  if (text == "Fail") return Status::Fail;
  return Status::Inconclusive;
}

bool metricsValue(const json& value, const char* name, double& out) {
  const json* metrics = jsonMember(value, "metrics");
  return metrics != nullptr && readMetric(*metrics, name, out);
}

const json& gpuByIndex(const json& doc, int32_t index) {
  const json& gpus = arrayMember(doc, "gpus");
  int position = 0;
  for (const json& entry : gpus) {
    // The position counts every entry passed, so in [{"index": 2}, {}] the second entry answers to
    // 1. The first match wins.
    if (jsonIntOr(entry, "index", position) == index) return entry;
    ++position;
  }
  // Callers can read members of the result without a null check.
  return objectMember(json(), "");
}

std::string gpuLabel(const json& doc, int32_t index) {
  if (arrayMember(doc, "gpus").size() < 2) return {};
  std::string label = index < 0 ? "GPU ?" : "GPU " + std::to_string(index);
  const std::string model = jsonStringOr(gpuByIndex(doc, index), "model", "");
  if (!model.empty()) label += " - " + model;
  return label;
}

std::string gpuPrefix(const json& doc, const json& item) {
  if (arrayMember(doc, "gpus").size() < 2) return {};
  const int n = jsonIntOr(item, "gpu_index", -1);
  return n < 0 ? "GPU ?: " : "GPU " + std::to_string(n) + ": ";
}

bool simulatedCard(const json& doc, int32_t index) {
  if (jsonBool(gpuByIndex(doc, index), "simulated").value_or(false)) return true;
  // An assessment card without an index counts as -1, so it cannot match a card numbered 0 or
  // higher.
  for (const StoredCard& card : readStoredAssessment(doc).cards) {
    if (card.gpu_index.value_or(-1) == index && card.simulated) return true;
  }
  return false;
}

bool simulatedRun(const json& doc) {
  for (const json& gpu : arrayMember(doc, "gpus")) {
    if (jsonBool(gpu, "simulated").value_or(false)) return true;
  }
  for (const StoredCard& card : readStoredAssessment(doc).cards) {
    if (card.simulated) return true;
  }
  return false;
}

std::vector<std::string> stepsLeft(const json& doc) {
  std::vector<std::string> names;
  if (!isPartialRun(doc)) return names;
  for (const json& worker : arrayMember(objectMember(objectMember(doc, "run"), "partial"), "workers")) {
    for (const json& left : arrayMember(worker, "steps_left")) {
      // The type test has to come first, since get_ref throws on a value that is no string.
      if (!left.is_string() || left.get_ref<const std::string&>().empty()) continue;
      const std::string& name = left.get_ref<const std::string&>();
      // Workers may list the same step: [a, b] and [b, c] give a, b, c.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  return names;
}

std::vector<std::string> stepsNotRun(const json& doc) {
  std::vector<std::string> shown;
  for (const std::string& name : stepsLeft(doc)) {
    const std::string plain = "tldr.step." + name;
    shown.push_back(keyHasText(plain) ? name + " (" + tr(plain.c_str()) + ")" : name);
  }
  return shown;
}

std::string stopReasonText(const json& doc) {
  if (!isPartialRun(doc)) return {};
  const std::string word = readAssessment(doc).stopped_by;
  if (word.empty()) return {};
  const std::string key = "pdf.why.stop." + word;
  // Without this test an unknown stop word would print its raw key in the report.
  return keyHasText(key) ? std::string(tr(key.c_str())) : std::string();
}

std::optional<ReferenceGpu> referenceRowFor(const ReferenceData& data, const json& entry) {
  if (data.gpus.empty()) return std::nullopt;
  DeviceProps props;
  props.arch = jsonStringOr(entry, "arch", "");
  const std::string pci = jsonStringOr(entry, "pci_device_id", "");
  // Base 0 lets the prefix decide: "0x10" gives 16, "10" gives 10, and text without a number gives
  // 0.
  if (!pci.empty()) props.pci_device_id = static_cast<uint32_t>(std::strtoul(pci.c_str(), nullptr, 0));
  MemoryInfo memory;
  const json* vram = jsonMember(entry, "vram_bytes");
  if (vram != nullptr && vram->is_number_unsigned()) memory.total_bytes = vram->get<uint64_t>();
  return findReferenceGpu(data, props, memory);
}

bool keyHasText(const std::string& key) { return tr(key.c_str()) != key; }

// The zeros only fill the unused parameters; the count keeps them out of the printf call.
std::string trFormat(const char* key, double value) { return formatDoubles(tr(key), 1, value, 0, 0); }
std::string trFormat2(const char* key, double a, double b) { return formatDoubles(tr(key), 2, a, b, 0); }
std::string trFormat3(const char* key, double a, double b, double c) { return formatDoubles(tr(key), 3, a, b, c); }

std::string trFormatText(const char* key, const std::string& text) {
  const char* format = tr(key);
  // The text is passed as an argument, so a percent sign in it prints as it stands; the format
  // itself must take one string.
  const int size = std::snprintf(nullptr, 0, format, text.c_str());
  if (size < 0) return format;
  std::string out(static_cast<size_t>(size) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, text.c_str());
  out.resize(static_cast<size_t>(size));
  return out;
}

}  // namespace xk
