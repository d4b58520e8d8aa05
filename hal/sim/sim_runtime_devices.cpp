/*
 * Answers the device-level calls of one vendor's simulated runtime: enumeration, properties,
 * device selection, error queries and peer access. Device numbers index the runtime's own card
 * list, and most calls turn one into a SimCard first, through cardAt or, for the selected device,
 * current. Calls that act on a card pass through begin, which lets the card refuse the call and
 * then reports an error the card already holds. Failures go through fail, which records the status
 * for getLastError and peekAtLastError. The mutex m_mu guards what threads share here: pinned
 * allocations, driver contexts and the peer sets.
 */
#include "hal/sim/sim_gpu_runtime.h"

#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "hal/sim/sim_status_names.h"
#include "hal/sim/sim_unit_schedule.h"
#include "hal/sim/sim_card_rates.h"
#include "hal/sim/sim_mma_amd.h"

namespace xk {

SimGpuRuntime::SimGpuRuntime(SimMachine& machine, Vendor vendor, const SimVisibleDevices& visible)
    : m_machine(machine), m_vendor(vendor) {
  // Both lists hold this vendor's cards only and stay in step, because the positions that come
  // back index them and not the machine's full list. The card pointers are borrowed; the machine
  // owns the cards.
  std::vector<SimCard*> cards;
  std::vector<std::string> uuids;
  for (auto& c : machine.m_cards) {
    if (c->spec().vendor != vendor) continue;
    cards.push_back(c.get());
    uuids.push_back(c->spec().uuid);
  }
  for (size_t position : simRuntimeDevices(vendor, visible, uuids)) m_cards.push_back(cards[position]);
}

SimGpuRuntime::~SimGpuRuntime() {
  // The map records the size the caller asked for, while munmap needs the mapped size, so it is
  // worked out again with pinnedSize.
  for (auto& [p, bytes] : m_pinned) munmap(p, pinnedSize(bytes));
  for (DriverContext* ctx : m_contexts) delete ctx;
}

Vendor SimGpuRuntime::vendor() const { return m_vendor; }

const char* SimGpuRuntime::family() const { return m_vendor == Vendor::AMD ? "hip" : "cuda"; }

bool SimGpuRuntime::simulated() const { return true; }

bool SimGpuRuntime::servesRangeProfiler() const { return m_machine.spec().driver.profiler; }

double SimGpuRuntime::workScale() const { return m_machine.spec().work_scale; }

SimCard* SimGpuRuntime::deviceCard(int device) const { return cardAt(device); }

// Contexts are reported as a single line with their count, pinned allocations one line each.
// Primary contexts live in m_primary and are not counted.
std::vector<std::string> SimGpuRuntime::leaks() const {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(m_mu);
  if (!m_contexts.empty())
    out.push_back(std::to_string(m_contexts.size()) + " driver context(s) made and not destroyed");
  for (const auto& [p, bytes] : m_pinned) {
    char line[160];
    std::snprintf(line, sizeof line, "%s: pinned host allocation of %zu bytes not freed",
                  m_vendor == Vendor::AMD ? "AMD runtime" : "NVIDIA runtime", bytes);
    out.emplace_back(line);
  }
  return out;
}

int SimGpuRuntime::getDeviceCount(int* count) {
  *count = static_cast<int>(m_cards.size());
  // With no visible card the caller gets both a count of 0 and an error status.
  return m_cards.empty() ? fail(gpu_status::kNoDevice) : 0;
}

int SimGpuRuntime::getDeviceProperties(DeviceProperties* out, int device) {
  SimCard* c = cardAt(device);
  if (!c) return fail(gpu_status::kInvalidDevice);
  // Goes to enter directly and not through begin, so properties can still be read from a card that
  // holds a sticky error.
  if (int st = c->enter("getdeviceproperties", false)) return fail(st);
  const SimCardSpec& s = c->spec();
  *out = DeviceProperties{};
  std::snprintf(out->name, sizeof out->name, "%s", s.name.c_str());
  std::snprintf(out->gcn_arch_name, sizeof out->gcn_arch_name, "%s", s.gfx.c_str());
  // Packs the hexadecimal digits of the text into 16 bytes, high half first, skipping everything
  // else. "GPU-1a2b" starts with bytes 0x1a and 0x2b, since G, P, U and the dash are not
  // hexadecimal digits. Digits after the 32nd are ignored, and a shorter text leaves the remaining
  // bytes zero.
  for (size_t i = 0, j = 0; i < s.uuid.size() && j < 32; ++i) {
    char ch = s.uuid[i];
    if (!std::isxdigit(static_cast<unsigned char>(ch))) continue;
    int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : (std::tolower(ch) - 'a' + 10);
    // Each half is ORed in, which relies on the structure having been cleared above.
    out->uuid[j / 2] = static_cast<uint8_t>(out->uuid[j / 2] | (j % 2 == 0 ? v << 4 : v));
    ++j;
  }
  out->total_global_mem = s.vram_bytes;
  out->shared_mem_per_block = 48 * 1024;
  out->shared_mem_per_block_optin = optinShared(s);
  out->shared_mem_per_multiprocessor = optinShared(s) + 1024;
  out->regs_per_block = 65536;
  out->warp_size = s.vendor == Vendor::AMD ? static_cast<int>(simWaveLanes(s.gfx)) : 32;
  out->max_threads_per_block = 1024;
  out->max_threads_dim[0] = 1024;
  out->max_threads_dim[1] = 1024;
  out->max_threads_dim[2] = 64;
  out->max_grid_size[0] = 0x7fffffff;
  out->max_grid_size[1] = 65535;
  out->max_grid_size[2] = 65535;
  out->clock_rate_khz = s.clock_mhz * 1000;
  out->memory_clock_rate_khz = s.mem_clock_mhz * 1000;
  if (s.vendor == Vendor::AMD) gfxVersion(s.gfx, &out->major, &out->minor);
  else {
    out->major = s.cc_major;
    out->minor = s.cc_minor;
  }
  out->multi_processor_count = s.sm_count;
  out->integrated = s.integrated ? 1 : 0;
  out->ecc_enabled = s.ecc ? 1 : 0;
  out->max_threads_per_multiprocessor = 1536;
  out->can_map_host_memory = 1;
  out->unified_addressing = 1;
  out->pci_domain_id = static_cast<int>(s.pci_domain);
  out->pci_bus_id = static_cast<int>(s.pci_bus);
  out->pci_device_id = static_cast<int>(s.pci_device);
  out->memory_bus_width = s.mem_bus_bits;
  // The field is an int, so a larger cache is clamped to the greatest int before the cast.
  out->l2_cache_size = static_cast<int>(std::min<uint64_t>(s.l2_bytes, 0x7fffffff));
  return 0;
}

// Built on getDeviceProperties, so a bad device number or a refusal by the card returns the same
// status here, and the value is then left unwritten.
int SimGpuRuntime::deviceGetAttribute(int* value, DeviceAttr attr, int device) {
  DeviceProperties p;
  if (int st = getDeviceProperties(&p, device)) return st;
  switch (attr) {
    case DeviceAttr::ComputeCapabilityMajor: *value = p.major; break;
    case DeviceAttr::ComputeCapabilityMinor: *value = p.minor; break;
    case DeviceAttr::MultiProcessorCount: *value = p.multi_processor_count; break;
    case DeviceAttr::ClockRateKhz: *value = p.clock_rate_khz; break;
    case DeviceAttr::MemoryClockRateKhz: *value = p.memory_clock_rate_khz; break;
    case DeviceAttr::MemoryBusWidth: *value = p.memory_bus_width; break;
    case DeviceAttr::L2CacheSize: *value = p.l2_cache_size; break;
    // The card cannot be null here, as the properties call above has already accepted the device
    // number.
    case DeviceAttr::KernelExecTimeout: *value = cardAt(device)->spec().exec_timeout ? 1 : 0; break;
    case DeviceAttr::Integrated: *value = p.integrated; break;
    case DeviceAttr::HostNativeAtomicSupported: *value = 0; break;
    case DeviceAttr::PageableMemoryAccessUsesHostPageTables: *value = 0; break;
    case DeviceAttr::NumaId: *value = -1; break;
    case DeviceAttr::MaxSharedMemoryPerBlockOptin: *value = static_cast<int>(p.shared_mem_per_block_optin); break;
    case DeviceAttr::MaxThreadsPerBlock: *value = p.max_threads_per_block; break;
    case DeviceAttr::WarpSize: *value = p.warp_size; break;
    case DeviceAttr::WallClockRateKhz:
      // This attribute exists for AMD cards only; an NVIDIA runtime answers with an invalid value
      // and leaves the output alone.
      if (m_vendor != Vendor::AMD) return fail(gpu_status::kInvalidValue);
      *value = static_cast<int>(kSimWallClockKhz);
      break;
  }
  return 0;
}

int SimGpuRuntime::deviceGetPciBusId(char* buf, int len, int device) {
  SimCard* c = cardAt(device);
  if (!c) return fail(gpu_status::kInvalidDevice);
  // A length of at least 1 leaves room for the terminator; a text that does not fit is cut short
  // without an error.
  if (!buf || len < 1) return fail(gpu_status::kInvalidValue);
  std::snprintf(buf, static_cast<size_t>(len), "%s", c->spec().pciBusIdText().c_str());
  return 0;
}

int SimGpuRuntime::runtimeGetVersion(int* v) {
  *v = m_vendor == Vendor::AMD ? 70000000 : 13000;
  return 0;
}

// Gives the runtime's number, so a caller comparing driver and runtime versions finds them equal.
int SimGpuRuntime::driverGetVersion(int* v) { return runtimeGetVersion(v); }

int SimGpuRuntime::setDevice(int device) {
  SimCard* c = cardAt(device);
  if (!c) return fail(gpu_status::kInvalidDevice);
  if (int st = begin(c, "setdevice")) return st;
  // Stored only after the card has accepted the call; a failed call leaves the earlier selection
  // in force.
  state().device = device;
  return 0;
}

int SimGpuRuntime::getDevice(int* device) {
  *device = state().device;
  return 0;
}

int SimGpuRuntime::deviceSynchronize() {
  SimCard* c = current();
  if (!c) return fail(gpu_status::kInvalidDevice);
  if (int st = begin(c, "devicesynchronize")) return st;
  c->drain();
  // Read after the drain, so an error the card records while finishing its queued work is returned
  // by this same call.
  return fail(c->stickyError());
}

// Returns the recorded status and clears it, then falls back to the card's sticky error, which is
// not cleared. With both present, the first call gives the recorded status and later calls keep
// giving the sticky one.
int SimGpuRuntime::getLastError() {
  ThreadState& ts = state();
  int v = ts.last_error;
  ts.last_error = 0;
  SimCard* c = current();
  if (v == 0 && c) v = c->stickyError();
  return v;
}

// Same lookup as getLastError, but the recorded status stays for the next caller.
int SimGpuRuntime::peekAtLastError() {
  int v = state().last_error;
  SimCard* c = current();
  if (v == 0 && c) v = c->stickyError();
  return v;
}

std::string SimGpuRuntime::errorString(int status) {
  const char* m = simStatusMessage(status);
  return m ? m : "";
}

// The table's names carry no vendor prefix, so the family is put in front; an unknown status gives
// an empty string.
std::string SimGpuRuntime::errorName(int status) {
  const char* n = simStatusName(status);
  return n ? std::string(family()) + n : "";
}

// A refusal on either side rules the pair out, and a card is not its own peer. "No" is a
// successful answer: the status stays 0. Refusals are looked up by card ordinal, which can differ
// from the device number when a device list reorders cards.
int SimGpuRuntime::deviceCanAccessPeer(int* can, int device, int peer) {
  *can = 0;
  SimCard* a = cardAt(device);
  SimCard* b = cardAt(peer);
  if (!a || !b) return fail(gpu_status::kInvalidDevice);
  *can = (device != peer && !a->peerRefused(b->ordinal()) && !b->peerRefused(a->ordinal())) ? 1 : 0;
  return 0;
}

int SimGpuRuntime::deviceEnablePeerAccess(int peer, unsigned) {
  SimCard* c = current();
  SimCard* p = cardAt(peer);
  if (!c || !p || p == c) return fail(gpu_status::kInvalidDevice);
  if (int st = begin(c, "deviceenablepeeraccess", false, p->ordinal())) return st;
  if (c->peerRefused(p->ordinal()) || p->peerRefused(c->ordinal())) return fail(gpu_status::kPeerAccessUnsupported);
  std::lock_guard<std::mutex> lock(m_mu);
  // The set belongs to the current card and holds device numbers, so access is enabled in one
  // direction only. A failed insert means the peer was already there.
  if (!c->peerAccess().insert(peer).second) return fail(gpu_status::kPeerAccessAlreadyEnabled);
  return 0;
}

int SimGpuRuntime::deviceDisablePeerAccess(int peer) {
  SimCard* c = current();
  SimCard* p = cardAt(peer);
  if (!c || !p) return fail(gpu_status::kInvalidDevice);
  if (int st = begin(c, "devicedisablepeeraccess", false, p->ordinal())) return st;
  std::lock_guard<std::mutex> lock(m_mu);
  // Nothing erased means access was not enabled, which is an error and not a harmless repeat.
  if (c->peerAccess().erase(peer) == 0) return fail(gpu_status::kPeerAccessNotEnabled);
  return 0;
}

SimGpuRuntime::ThreadState& SimGpuRuntime::state() { return t_states[m_id]; }

// Success leaves an earlier recorded status untouched, so an error survives later good calls until
// getLastError takes it. Returning the status lets callers record and return in one step.
int SimGpuRuntime::fail(int status) {
  if (status != 0) state().last_error = status;
  return status;
}

SimCard* SimGpuRuntime::cardAt(int device) const {
  return device >= 0 && static_cast<size_t>(device) < m_cards.size() ? m_cards[static_cast<size_t>(device)] : nullptr;
}

SimCard* SimGpuRuntime::current() { return cardAt(state().device); }

// The whole range has to belong to one card; null means that none of this runtime's cards owns it.
SimCard* SimGpuRuntime::owner(const void* p, size_t bytes) const {
  for (SimCard* c : m_cards) {
    if (c->ownsRange(p, bytes)) return c;
  }
  return nullptr;
}

// The order decides which error is seen: a refusal of this particular call comes before the sticky
// error. Either one is recorded through fail, so callers return the status as it is.
int SimGpuRuntime::begin(SimCard* c, const char* call, bool work, int peer) {
  if (!c) return fail(gpu_status::kInvalidDevice);
  if (int st = c->enter(call, work, peer)) return fail(st);
  if (int st = c->stickyError()) return fail(st);
  return 0;
}

}  // namespace xk
