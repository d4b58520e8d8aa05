/*
 * Turns the reference JSON into ReferenceGpu rows and picks the row that fits a card. Text passes
 * through parseReferenceData and readRow, which put defaults in place of absent members. Lookups
 * reduce the card to a CardKey and hand it to findRow, which findReferenceGpu and
 * ReferenceData::vramTypeOf share, so both settle on the same row. sharedReferenceData caches
 * parsed data by file path under a mutex; stored data is const, so callers read it without the
 * lock.
 */
#include "hal/reference_data.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "core/bounded_json.h"
#include "core/json_fields.h"
#include "core/resource_files.h"
#include "core/vram_type_name.h"

namespace xk {

using nlohmann::json;

namespace {

// The file is a few hundred rows; anything far larger is not ours.
constexpr size_t kMaxReferenceBytes = size_t(16) << 20;

// Returns a reference into the row, or to a static empty object in which later lookups simply find
// nothing. The row must outlive the reference.
const json& objectOrEmpty(const json& row, const char* key) {
  static const json kEmpty = json::object();
  const json* v = jsonMember(row, key);
  return v != nullptr && v->is_object() ? *v : kEmpty;
}

std::vector<int32_t> readDeviceIds(const json& match) {
  std::vector<int32_t> ids;
  const json* list = jsonMember(match, "device_id");
  if (list == nullptr || !list->is_array()) return ids;
  for (const json& e : *list) {
    if (!e.is_string()) continue;
    const std::string& text = e.get_ref<const std::string&>();
    // Base 16 accepts the text with or without a prefix: "0x2684" and "2684" both give 9860. The
    // mask keeps the 16 bits of a PCI device id.
    unsigned long v = std::strtoul(text.c_str(), nullptr, 16);
    ids.push_back(static_cast<int32_t>(v & 0xffffu));
  }
  return ids;
}

ReferenceGpu readRow(const json& row) {
  ReferenceGpu g;
  const json& match = objectOrEmpty(row, "match");
  const json& mem = objectOrEmpty(row, "mem");
  g.device_ids = readDeviceIds(match);
  g.arch = jsonString(row, "arch").value_or("");
  g.mem_type = parseVramType(jsonString(match, "mem_type").value_or(""));
  // The match object wins for both type and size; mem is consulted only where match leaves them
  // unknown or 0.
  if (g.mem_type == VramType::unknown) g.mem_type = parseVramType(jsonString(mem, "type").value_or(""));
  g.mem_gb = jsonInt32(match, "mem_gb").value_or(0);
  if (g.mem_gb == 0) g.mem_gb = jsonInt32(mem, "gb").value_or(0);
  g.sm_count = jsonInt32(row, "sm_count").value_or(0);
  g.cc = jsonString(row, "cc").value_or("");
  g.gpc_count = jsonInt32(row, "gpc_count");
  g.hbm_stacks = jsonInt32(row, "hbm_stacks");
  g.xcd = jsonInt32(row, "xcd");
  g.rt_cores = jsonInt32(row, "rt_cores").value_or(-1);
  g.nvlink_gen = jsonInt32(objectOrEmpty(row, "nvlink"), "gen").value_or(0);
  g.fp64_vec_tflops = jsonNumber(row, "fp64_vec_tflops");
  g.fp64_rate = g.fp64_vec_tflops.value_or(0.0);
  g.fp_consumer_validated = jsonBool(row, "fp_consumer_validated").value_or(false);
  g.process = jsonString(row, "process").value_or("");
  g.die_mm2 = jsonNumber(row, "die_mm2");
  g.transistors_b = jsonNumber(row, "transistors_b");
  g.released = jsonString(row, "released").value_or("");
  g.base_clock_mhz = jsonInt32(row, "base_clock_mhz");
  g.tdp_w = jsonNumber(row, "tdp_w");
  g.fp32_tflops = jsonNumber(row, "fp32_tflops");
  g.tf32_tflops = jsonNumber(row, "tf32_tflops");
  g.bf16_tflops = jsonNumber(row, "bf16_tflops");
  g.fp16_tflops = jsonNumber(row, "fp16_tflops");
  g.fp8_tflops = jsonNumber(row, "fp8_tflops");
  g.int8_tops = jsonNumber(row, "int8_tops");
  g.bw_gbps = jsonNumber(mem, "bw_gbps");
  if (!g.bw_gbps) {
    // A TB/s figure counts only when the row has no GB/s one: 3.35 becomes 3350.
    if (auto tbps = jsonNumber(mem, "bw_tbps")) g.bw_gbps = *tbps * 1000.0;
  }
  return g;
}

struct CardKey {
  int32_t id = 0;     // PCI device id; 0 = unknown
  int64_t gib = 0;    // whole GiB
  // Points into the DeviceProps the key was made from, so a key must not outlive it.
  const std::string* arch = nullptr;
  VramType vram_type = VramType::unknown;
};

// The device id sits above the 16-bit vendor id: 0x268410DE gives 0x2684. The shift by 30 rounds
// down, so a card reporting 24564 MiB counts as 23 GiB and would miss a 24 GiB row if sizes were
// compared for equality.
CardKey cardKey(const DeviceProps& props, const MemoryInfo& memory) {
  CardKey k;
  k.id = static_cast<int32_t>(props.pci_device_id >> 16);
  k.gib = static_cast<int64_t>(memory.total_bytes >> 30);
  k.arch = &props.arch;
  k.vram_type = static_cast<VramType>(memory.vram_type);
  return k;
}

bool listsId(const ReferenceGpu& g, int32_t id) {
  for (int32_t d : g.device_ids) {
    if (d == id) return true;
  }
  return false;
}

int64_t absDiff(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

bool matchesByArch(const ReferenceGpu& g, const CardKey& k) {
  if (g.arch.empty() || g.arch != *k.arch) return false;
  if (g.mem_type != VramType::unknown && k.vram_type != VramType::unknown && g.mem_type != k.vram_type) return false;
  // An unknown size on either side does not rule the row out. Known sizes may differ by up to 4
  // GiB: a 23 GiB card fits a 24 GiB row but not a 16 GiB one, which is 7 away.
  return g.mem_gb < 1 || k.gib < 1 || absDiff(k.gib, g.mem_gb) <= 4;
}

// The row as findReferenceGpu finds it, by position; -1 for none.
int findRow(const ReferenceData& data, const CardKey& k, bool& by_id) {
  by_id = false;
  if (k.id != 0) {
    int best = -1;
    int64_t best_distance = 0;
    for (size_t i = 0; i < data.gpus.size(); ++i) {
      const ReferenceGpu& g = data.gpus[i];
      if (!listsId(g, k.id)) continue;
      // If rows of 40 and 80 GiB list the same id, a 79 GiB card gets distances 39 and 1 and takes
      // the second. An unknown size counts as distance 0, and the strict comparison below keeps
      // the earlier row on a tie.
      int64_t distance = (k.gib != 0 && g.mem_gb != 0) ? absDiff(k.gib, g.mem_gb) : 0;
      if (best < 0 || distance < best_distance) {
        best = static_cast<int>(i);
        best_distance = distance;
      }
    }
    if (best >= 0) {
      by_id = true;
      return best;
    }
  }
  for (size_t i = 0; i < data.gpus.size(); ++i) {
    if (matchesByArch(data.gpus[i], k)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

const char* vramTypeSourceName(VramTypeSource source) {
  switch (source) {
    case VramTypeSource::driver: return "driver";
    case VramTypeSource::reference: return "reference";
    case VramTypeSource::reference_arch: return "reference_arch";
    case VramTypeSource::unknown: break;
  }
  return "";
}

ReferenceData parseReferenceData(std::string_view text) {
  ReferenceData data;
  if (text.size() > kMaxReferenceBytes) return data;
  json doc = parseJsonBounded(text);
  const json* gpus = jsonMember(doc, "gpus");
  if (gpus == nullptr || !gpus->is_array()) return data;
  data.data_revision = jsonString(doc, "data_revision").value_or("");
  for (const json& row : *gpus) {
    if (row.is_object()) data.gpus.push_back(readRow(row));
  }
  return data;
}

ReferenceData loadReferenceData(const std::string& path) {
  std::string file = path.empty() ? resourcePath("reference.json") : path;
  if (file.empty()) return ReferenceData{};
  return parseReferenceData(readWholeFile(file, kMaxReferenceBytes));
}

const ReferenceData& sharedReferenceData() {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<const ReferenceData>> read;
  const std::string file = resourcePath("reference.json");
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = read[file];
  // The lock is held through the load, so concurrent first callers parse a file once. Entries are
  // never erased or replaced, so returned references stay valid while the map grows.
  if (!slot) slot = std::make_unique<const ReferenceData>(file.empty() ? ReferenceData{} : loadReferenceData(file));
  return *slot;
}

std::optional<ReferenceGpu> findReferenceGpu(const ReferenceData& data, const DeviceProps& props,
                                             const MemoryInfo& memory, bool* matched_by_id) {
  bool by_id = false;
  int row = findRow(data, cardKey(props, memory), by_id);
  if (matched_by_id != nullptr) *matched_by_id = by_id;
  if (row < 0) return std::nullopt;
  return data.gpus[static_cast<size_t>(row)];
}

VramType ReferenceData::vramTypeOf(const DeviceProps& props, const MemoryInfo& memory,
                                   VramTypeSource* source) const {
  auto settle = [source](VramTypeSource s) {
    if (source != nullptr) *source = s;
  };
  // Set first, so that each return below that settles nothing leaves the source as unknown.
  settle(VramTypeSource::unknown);
  if (memory.vram_type != 0) {
    settle(VramTypeSource::driver);
    return static_cast<VramType>(memory.vram_type);
  }
  if (gpus.empty()) return VramType::unknown;
  CardKey k = cardKey(props, memory);
  bool by_id = false;
  int row = findRow(*this, k, by_id);
  if (row < 0) return VramType::unknown;
  VramType found = gpus[static_cast<size_t>(row)].mem_type;
  if (found == VramType::unknown) return VramType::unknown;
  if (by_id) {
    settle(VramTypeSource::reference);
    return found;
  }
  // An architecture can span several memory types, so the first fitting row is not proof enough.
  // If one fitting row says GDDR6 and another GDDR6X, the answer is unknown; rows without a type
  // do not count as disagreement.
  for (const ReferenceGpu& g : gpus) {
    if (matchesByArch(g, k) && g.mem_type != VramType::unknown && g.mem_type != found) return VramType::unknown;
  }
  settle(VramTypeSource::reference_arch);
  return found;
}

}  // namespace xk
