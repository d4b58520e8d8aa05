// A long step's live readings as a CBOR sequence: one header record, then mark and sample records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace xk {

// Stored as one byte; never renumber.
enum class FieldAvailability : uint8_t { not_stated = 0, not_supported = 1, not_collected = 2, collected = 3 };

// One column of the samples.
struct TelemetryField {
  std::string name;  // the sample key: snake case with a unit suffix ("power_w")
  std::string unit;  // "W", "C", "MHz", "pct", ... (may be empty)
  FieldAvailability availability = FieldAvailability::not_stated;
  std::string note;  // why, when availability is stated
};

struct TelemetryHeader {
  std::string vendor;  // "nvidia", "amd" or empty
  std::string stage;
  std::string module;
  double cadence_ms = 0;  // nominal sampling period; 0 when not stated
  std::vector<TelemetryField> fields;
};

// Field name to value; a field absent from a sample was not read at that tick.
using SampleValues = std::map<std::string, double>;

// Stores value under name only when it was read (present) and is a finite number.
void setSampleField(SampleValues& values, const std::string& name, bool present, double value);

// Owns one stream file. Every record is one CBOR map written and flushed at once, so the file stays
// readable up to the last whole record if the process dies. Records take "seq" numbers 0, 1, 2, ...
// in file order under one mutex, from any number of threads.
//
// A record that cannot be written is cut back out of the file (so later records still decode), its
// "seq" number stays unused, and it is counted; a writer with failed records prints one warning with
// the count to standard error when it is destroyed.
class TelemetryWriter {
 public:
  // Creates or truncates path. An empty path, or one that cannot be opened, gives a writer that
  // ignores every write. run_id goes into the header when non-empty.
  TelemetryWriter(const std::filesystem::path& path, std::string run_id);
  ~TelemetryWriter();
  TelemetryWriter(const TelemetryWriter&) = delete;
  TelemetryWriter& operator=(const TelemetryWriter&) = delete;

  bool isOpen() const { return m_file != nullptr; }

  // Callers write the header before any sample or mark.
  void writeHeader(const TelemetryHeader& header);
  // kind: what happened ("window_open"); name: which instance, may be empty; gpu_index -1: none.
  void writeMark(const std::string& kind, const std::string& name, int32_t gpu_index);
  // t_seconds: the caller's monotonic time of the sample since its own start.
  void writeSample(int32_t gpu_index, double t_seconds, const SampleValues& values);

  uint64_t failedRecords() const;
  // For the evidence of the step that wrote the stream: the count of lost records and the first
  // reason; empty when every record was written.
  std::string failureText() const;

 private:
  void writeRecord(nlohmann::json& record);

  std::filesystem::path m_path;
  std::string m_run_id;
  std::FILE* m_file = nullptr;
  mutable std::mutex m_mutex;
  uint64_t m_next_seq = 0;
  uint64_t m_good_size = 0;  // bytes of whole records in the file
  uint64_t m_failed = 0;
  std::string m_first_error;
};

}  // namespace xk
