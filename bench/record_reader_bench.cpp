// Reading a stored run record whose one member is a string at the readers' cap (16 MiB), as the
// readers of `verify`, `score` and `cat` read it: the file to JSON text (loadRunJson), then the seal
// recomputed over that text. A byte string is refused at the first byte of its item, so it costs its
// read and nothing more; a text string of the same size is carried through the whole path:
//
//   xk_bench --benchmark_filter=RecordReader
//
// Every case reports bytes per second over the stored file, so the rates compare directly.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "records/cbor_document.h"
#include "records/integrity/integrity.h"

namespace {

using nlohmann::json;

constexpr size_t kCapBytes = size_t(16) << 20;

// A sealed record whose gpus[0].uuid is `uuid`, stored at a temporary path removed at exit.
class StoredRecord {
 public:
  explicit StoredRecord(const json& uuid) {
    json doc = {{"run", {{"verdict", "Pass"}, {"run_id", "bench"}}}, {"gpus", json::array({{{"index", 0}}})}};
    xk::sealRunDocument(doc, false);
    doc["gpus"][0]["uuid"] = uuid;
    const std::vector<uint8_t> bytes = json::to_cbor(doc);
    char name[] = "/tmp/xk-record-reader-bench-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    m_path = name;
    std::ofstream(m_path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    m_size = int64_t(bytes.size());
  }
  ~StoredRecord() { std::remove(m_path.c_str()); }
  const std::string& path() const { return m_path; }
  int64_t size() const { return m_size; }

 private:
  std::string m_path;
  int64_t m_size = 0;
};

const StoredRecord& byteStringRecord() {
  static const StoredRecord record(json::binary(std::vector<uint8_t>(kCapBytes, 0x41)));
  return record;
}

const StoredRecord& textStringRecord() {
  static const StoredRecord record(std::string(kCapBytes, 'A'));
  return record;
}

// What verify does with a stored record: its text, then the seal recomputed over it.
void readAndVerify(benchmark::State& state, const StoredRecord& record) {
  for (auto _ : state) {
    std::string refusal;
    const std::string text = xk::loadRunJson(record.path(), refusal);
    if (!text.empty()) benchmark::DoNotOptimize(xk::verifyIntegrity(text));
    benchmark::DoNotOptimize(refusal);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * record.size());
}

void BM_RecordReaderByteStringAtTheCap(benchmark::State& state) { readAndVerify(state, byteStringRecord()); }
BENCHMARK(BM_RecordReaderByteStringAtTheCap)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecordReaderTextStringAtTheCap(benchmark::State& state) { readAndVerify(state, textStringRecord()); }
BENCHMARK(BM_RecordReaderTextStringAtTheCap)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
