// Names of a run's files. Every file of a run lies in one output directory and is named after the
// run's file stem:
//   <stem>.run.cbor             the sealed run file
//   <stem>.label.cbor           the fault labels of a labelled run
//   <stem>.progress.cbor        the progress journal, deleted on a clean finish
//   <stem>.telemetry.cbor, <stem>.gpu<i>.telemetry.cbor   telemetry streams
//   <stem>.run.cbor.parts/      owner.lock, local-only, part-*.cbor, the workers' journals and locks,
//                               "recovered" once crash recovery made the run file from it, "probe"
//                               in the output-folder probe's scratch folder
//   runs.index.cbor             one entry per run of the directory
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace xk {

inline constexpr const char* kRunFileSuffix = ".run.cbor";
inline constexpr const char* kLabelFileSuffix = ".label.cbor";
inline constexpr const char* kJournalSuffix = ".progress.cbor";
inline constexpr const char* kTelemetrySuffix = ".telemetry.cbor";
inline constexpr const char* kPartsFolderSuffix = ".run.cbor.parts";
inline constexpr const char* kRunsIndexName = "runs.index.cbor";
inline constexpr const char* kOwnerLockName = "owner.lock";
inline constexpr const char* kLocalOnlyName = "local-only";
inline constexpr const char* kRecoveredMarkerName = "recovered";
inline constexpr const char* kProbeMarkerName = "probe";
inline constexpr const char* kGroupPartName = "part-group.cbor";
inline constexpr const char* kInventoryPartName = "part-inventory.cbor";

// The longest label a run's id and file names carry; longer labels are cut.
inline constexpr std::size_t kMaxLabelLength = 64;

// The telemetry stream beside a run: base + ".telemetry.cbor" for the run's own stream (gpu_index
// negative), base + ".gpu<i>.telemetry.cbor" for the worker of card i. base is the output
// directory joined with the run's file stem.
std::filesystem::path telemetryPath(const std::filesystem::path& base, int32_t gpu_index);

// The label slug of a run: ASCII letters lowered, letters and digits kept, space, "-" and "_" each
// become "-", every other byte (every byte of a non-ASCII character too) dropped; cut to
// kMaxLabelLength; "run" when nothing is left.
std::string sanitizeLabel(std::string_view text);

// UTC seconds of unix_ms as "%Y%m%dT%H%M%SZ", e.g. "20261215T043000Z".
std::string runStamp(int64_t unix_ms);

// The paths of one run.
struct RunPaths {
  int64_t start_ms = 0;        // UTC ms when the paths were assigned; the run's generated_at
  std::string run_id;          // stamp-label-random; empty under an explicit run path
  std::string run_label;       // the sanitised label; empty under an explicit run path
  std::string file_stem;       // stamp_label_random, or the explicit path's last component
  std::string run_file_name;   // stem + ".run.cbor", the name the runs index stores
  std::filesystem::path output_dir;
  std::filesystem::path run_file;
  std::filesystem::path runs_index;
  std::filesystem::path parts_dir;
  std::filesystem::path group_part;
  std::string journal;
  std::filesystem::path telemetry;
};

// Automatic naming: random is the low 16 bits of a random draw. output_dir is kept as passed (it may
// be relative or empty).
RunPaths automaticRunPaths(int64_t start_ms, const std::string& output_dir, std::string_view label,
                           uint16_t random);
// Naming by an explicit run path (directory and stem). A last component that is empty, "." or ".."
// cannot name a run and becomes "run".
RunPaths explicitRunPaths(int64_t start_ms, const std::filesystem::path& run_path);

// Draws the random part of a run's name from the system's non-deterministic source.
uint16_t drawRunRandom();
// UTC milliseconds since 1970 from the system clock.
int64_t unixMsNow();

// Whether the file at path is, by its name, a record log: a progress journal, a telemetry stream,
// a runs index, or a specimen history (a ".cbor" file in a "baseline" folder).
bool isRecordLogName(const std::filesystem::path& path);

// Whether text is longer than suffix and ends with it (case-sensitive).
bool endsWith(std::string_view text, std::string_view suffix);

}  // namespace xk
