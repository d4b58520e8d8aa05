// The description of a simulated machine, read from `XK_SIM_GPUS`: either the short form
// "nvidia:2,amd:1" (vendor, optionally a colon and a count of 1 to 64; entries joined by commas) or
// the path of a JSON machine description:
//
//   {"clock_scale": 100,
//    "cards": [{"vendor": "nvidia", "name": "...", "compute_capability": "8.9", "sm_count": 128,
//               "clock_mhz": 2520, "mem_clock_mhz": 10501, "vram_bytes": 1073741824,
//               "pci_bus_id": "00000000:01:00.0", "pci_device_id": 9860, "uuid": "GPU-...",
//               "host_gbps": 25, "peer_gbps": 50, "memory_gbps": 800,
//               "telemetry": {"temperature_c": 41, "power_w": 35, "power_limit_w": 450,
//                             "pcie_gen": 4, "pcie_width": 16, "pcie_max_gen": 4, "pcie_max_width": 16},
//               "faults": [{"kind": "stuck_bit", "address": 4096, "bit": 3, "value": 1}]},
//              {"vendor": "amd", "gfx": "gfx1031", ...}]}
//
// Fault kinds (address = byte offset in the card's memory; peer = the other card's runtime index):
//   stuck_bit    address, bit, value          the bit reads `value` after every write
//   flip_bit     address, bit[, every]        every `every`-th write that changes the byte stores
//                                             the bit inverted
//   wrong_word   kernel, word[, xor | value][, word_bytes 4|8][, nth]
//                                             the kernel's output word is wrong (every launch, or
//                                             only the nth)
//   call_fails   call, status, nth[, sticky]  the call fails with status on its nth use (and every
//                                             later use when sticky); call names such as
//                                             "cudaMemcpy", "hipMalloc" or "memcpy"
//   device_lost  after_calls[, status][, silent]
//                                             after that many work calls every call fails, or with
//                                             silent every call succeeds and does nothing
//   hang         call, nth | kernel[, nth]    the call (or the kernel) never finishes
//   peer_refuse  peer                         no peer access to that card
//   peer_corrupt peer, word[, xor]            copies to that card come out with the word wrong
//   link         peer | host: true, gbps      the link's bandwidth
//   drop_copy    copy[, nth]                  copies of that direction ("host_to_device",
//                                             "device_to_host", "device_to_device") take their
//                                             time and move nothing (every one, or only the nth)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/vendor.h"

namespace xk {

// The environment variable that selects simulated cards.
inline constexpr const char* kSimGpusVariable = "XK_SIM_GPUS";

enum class SimFaultKind {
  stuck_bit,
  flip_bit,
  wrong_word,
  call_fails,
  device_lost,
  hang,
  peer_refuse,
  peer_corrupt,
  link,
  drop_copy
};

struct SimFault {
  SimFaultKind kind = SimFaultKind::stuck_bit;
  uint64_t address = 0;
  int bit = 0;
  int value = 0;
  uint64_t every = 1;
  std::string kernel;
  uint64_t word = 0;
  uint64_t xor_mask = 1;
  std::optional<uint64_t> set_value;
  int word_bytes = 4;
  uint64_t nth = 0;  // 0 = every use
  std::string call;  // normalised: lower case without the "cuda"/"hip" prefix
  int status = 0;
  bool sticky = false;
  uint64_t after_calls = 0;
  bool silent = false;
  int peer = -1;
  bool host = false;
  double gbps = 0;
  int copy_kind = 0;  // drop_copy: the CopyKind value of the direction
};

struct SimCardSpec {
  Vendor vendor = Vendor::NVIDIA;
  std::string name;
  int cc_major = 0;
  int cc_minor = 0;
  std::string gfx;  // AMD target name as the runtime reports it
  int sm_count = 0;
  int clock_mhz = 0;
  int mem_clock_mhz = 0;
  uint64_t vram_bytes = 0;
  int mem_bus_bits = 0;
  uint64_t l2_bytes = 0;
  uint32_t pci_domain = 0;
  uint32_t pci_bus = 0;
  uint32_t pci_device = 0;
  uint32_t pci_device_id = 0;      // device id << 16 | vendor id
  uint32_t pci_subsystem_id = 0;
  std::string uuid;
  std::string serial;
  std::string vbios;
  double host_gbps = 0;
  double memory_gbps = 0;
  double peer_gbps = 0;
  nlohmann::json telemetry = nlohmann::json::object();
  std::vector<SimFault> faults;

  // "dddddddd:bb:dd.0"
  std::string pciBusIdText() const;
};

struct SimMachineSpec {
  double clock_scale = 1.0;
  std::vector<SimCardSpec> cards;
  // The architectures of the NVIDIA device code the cards load, written as the build writes
  // them ("75-real 86-real 120-virtual"); empty: this build's own (cudaArchitectures(), or the
  // default architectures for a build without a CUDA compiler). A test that depends on which
  // cards have an image names them, so that it does not depend on how the build was configured.
  std::string cuda_architectures;
};

// The default card of a vendor at a position of the machine (its bus number follows from it).
SimCardSpec simCardDefaults(Vendor vendor, int position);

// Reads `XK_SIM_GPUS`'s value: the short form, else the path of a JSON description. A malformed
// value is an error whose context says what is wrong, beginning "XK_SIM_GPUS: ".
Result<SimMachineSpec> parseSimGpus(const std::string& value);
Result<SimMachineSpec> parseSimMachineJson(const std::string& text);

// The normalised form of a runtime call name: "cudaMemcpyAsync" and "hipMemcpyAsync" give
// "memcpyasync".
std::string simCallName(const std::string& name);

}  // namespace xk
