#include "records/run_paths.h"

#include <chrono>
#include <ctime>
#include <random>

namespace xk {

std::filesystem::path telemetryPath(const std::filesystem::path& base, int32_t gpu_index) {
  std::string path = base.string();
  if (gpu_index >= 0) path += ".gpu" + std::to_string(gpu_index);
  path += kTelemetrySuffix;
  return path;
}

std::string sanitizeLabel(std::string_view text) {
  std::string slug;
  for (const char raw : text) {
    if (slug.size() >= kMaxLabelLength) break;
    const char c = raw >= 'A' && raw <= 'Z' ? char(raw - 'A' + 'a') : raw;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug += c;
    } else if (c == ' ' || c == '-' || c == '_') {
      slug += '-';
    }
  }
  return slug.empty() ? "run" : slug;
}

std::string runStamp(int64_t unix_ms) {
  const std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

namespace {

void fillFromStem(RunPaths& paths) {
  paths.run_file_name = paths.file_stem + kRunFileSuffix;
  paths.run_file = paths.output_dir / paths.run_file_name;
  paths.runs_index = paths.output_dir / kRunsIndexName;
  paths.parts_dir = paths.output_dir / (paths.file_stem + kPartsFolderSuffix);
  paths.group_part = paths.parts_dir / kGroupPartName;
  paths.journal = (paths.output_dir / (paths.file_stem + kJournalSuffix)).string();
  paths.telemetry = telemetryPath(paths.output_dir / paths.file_stem, -1);
}

}  // namespace

RunPaths automaticRunPaths(int64_t start_ms, const std::string& output_dir, std::string_view label,
                           uint16_t random) {
  RunPaths paths;
  paths.start_ms = start_ms;
  const std::string stamp = runStamp(start_ms);
  const std::string slug = sanitizeLabel(label);
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04x", unsigned(random));
  paths.run_id = stamp + "-" + slug + "-" + hex;
  paths.run_label = slug;
  paths.file_stem = stamp + "_" + slug + "_" + hex;
  paths.output_dir = output_dir;
  fillFromStem(paths);
  return paths;
}

RunPaths explicitRunPaths(int64_t start_ms, const std::filesystem::path& run_path) {
  RunPaths paths;
  paths.start_ms = start_ms;
  paths.output_dir = run_path.parent_path();
  std::string stem = run_path.filename().string();
  if (stem.empty() || stem == "." || stem == "..") stem = "run";
  paths.file_stem = stem;
  fillFromStem(paths);
  return paths;
}

uint16_t drawRunRandom() {
  std::random_device source;
  return static_cast<uint16_t>(source() & 0xFFFFu);
}

int64_t unixMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isRecordLogName(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (endsWith(name, kJournalSuffix) || endsWith(name, kTelemetrySuffix) || name == kRunsIndexName) return true;
  return path.extension() == ".cbor" && path.parent_path().filename() == "baseline";
}

}  // namespace xk
