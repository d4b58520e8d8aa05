#include "hal/telemetry/telemetry_writer.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/platform.h"

namespace xk {
namespace {

int64_t unixMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char* availabilityName(FieldAvailability availability) {
  switch (availability) {
    case FieldAvailability::not_supported: return "not_supported";
    case FieldAvailability::not_collected: return "not_collected";
    default: return "collected";
  }
}

}  // namespace

void setSampleField(SampleValues& values, const std::string& name, bool present, double value) {
  if (present && std::isfinite(value)) values[name] = value;
}

TelemetryWriter::TelemetryWriter(const std::filesystem::path& path, std::string run_id)
    : m_path(path), m_run_id(std::move(run_id)) {
  if (path.empty()) return;
  m_file = std::fopen(path.c_str(), "wb");
  // Unbuffered: each record reaches the system in full before the call returns, and a failed
  // record leaves nothing behind in a buffer to spill into the next one.
  if (m_file != nullptr) std::setvbuf(m_file, nullptr, _IONBF, 0);
}

TelemetryWriter::~TelemetryWriter() {
  if (m_file == nullptr) return;
  std::fclose(m_file);
  if (m_failed > 0) std::fprintf(stderr, "warning: %s\n", failureText().c_str());
}

void TelemetryWriter::writeHeader(const TelemetryHeader& header) {
  if (!isOpen()) return;
  nlohmann::json record = nlohmann::json::object();
  record["rec"] = "header";
  record["v"] = 2;
  if (!m_run_id.empty()) record["run_id"] = m_run_id;
  if (!header.vendor.empty()) record["vendor"] = header.vendor;
  if (!header.stage.empty()) record["stage"] = header.stage;
  if (!header.module.empty()) record["module"] = header.module;
  if (std::isfinite(header.cadence_ms) && header.cadence_ms > 0) record["cadence_ms"] = header.cadence_ms;
  record["t0_unix_ms"] = unixMsNow();
  nlohmann::json fields = nlohmann::json::array();
  for (const TelemetryField& field : header.fields) {
    nlohmann::json f = nlohmann::json::object();
    f["name"] = field.name;
    if (!field.unit.empty()) f["unit"] = field.unit;
    if (field.availability != FieldAvailability::not_stated) {
      f["availability"] = availabilityName(field.availability);
      if (!field.note.empty()) f["note"] = field.note;
    }
    fields.push_back(std::move(f));
  }
  record["fields"] = std::move(fields);
  writeRecord(record);
}

void TelemetryWriter::writeMark(const std::string& kind, const std::string& name, int32_t gpu_index) {
  if (!isOpen()) return;
  nlohmann::json record = nlohmann::json::object();
  record["rec"] = "mark";
  record["kind"] = kind;
  if (!name.empty()) record["name"] = name;
  if (gpu_index >= 0) record["gpu_index"] = gpu_index;
  record["t_unix_ms"] = unixMsNow();
  writeRecord(record);
}

void TelemetryWriter::writeSample(int32_t gpu_index, double t_seconds, const SampleValues& values) {
  if (!isOpen()) return;
  nlohmann::json record = nlohmann::json::object();
  for (const auto& [name, value] : values) {
    if (std::isfinite(value)) record[name] = value;
  }
  // Set after the values, so a field that shadows a record key cannot change the record's shape.
  record["rec"] = "sample";
  record["gpu_index"] = gpu_index;
  record["t_seconds"] = t_seconds;
  writeRecord(record);
}

void TelemetryWriter::writeRecord(nlohmann::json& record) {
  std::lock_guard<std::mutex> lock(m_mutex);
  record["seq"] = m_next_seq++;
  const std::vector<uint8_t> bytes = nlohmann::json::to_cbor(record);
  errno = 0;
  const size_t written = std::fwrite(bytes.data(), 1, bytes.size(), m_file);
  if (written == bytes.size() && std::fflush(m_file) == 0) {
    m_good_size += bytes.size();
    return;
  }
  const int error = errno;
  ++m_failed;
  if (m_first_error.empty()) m_first_error = error != 0 ? os::errorMessage(error) : "short write";
  // Cut a torn record back out, so a reader of the sequence reaches the records after it.
  std::clearerr(m_file);
  std::error_code ignored;
  if (written > 0) std::filesystem::resize_file(m_path, m_good_size, ignored);
  std::fseek(m_file, static_cast<long>(m_good_size), SEEK_SET);
}

uint64_t TelemetryWriter::failedRecords() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_failed;
}

std::string TelemetryWriter::failureText() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_failed == 0) return {};
  return "telemetry stream " + m_path.string() + ": " + std::to_string(m_failed) + " of " +
         std::to_string(m_next_seq) + " record(s) could not be written (" + m_first_error + ")";
}

}  // namespace xk
