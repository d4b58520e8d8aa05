// The description of a simulated machine, read from `XK_SIM_GPUS`: either the short form
// "nvidia:2,amd:1" (vendor, optionally a colon and a count of 1 to 64; entries joined by commas;
// each card a current model of its vendor, see `simModelCard`) or the path of a JSON machine
// description:
//
//   {"clock_scale": 100, "work_scale": 0.0001,
//    "cards": [{"vendor": "nvidia", "name": "...", "compute_capability": "8.9", "sm_count": 128,
//               "clock_mhz": 2520, "mem_clock_mhz": 10501, "vram_bytes": 1073741824,
//               "pci_bus_id": "00000000:01:00.0", "pci_device_id": 9860, "uuid": "GPU-...",
//               "host_gbps": 25, "peer_gbps": 50, "memory_gbps": 800, "free_bytes": 268435456,
//               "vram_type": "GDDR6X", "ecc": false, "integrated": false, "exec_timeout": false,
//               "sm_ids": [0, 1, 2, 4], "unreached_sms": [2], "counter_bits": 64,
//               "telemetry": {"temperature_c": 41, "power_w": 35, "power_limit_w": 450,
//                             "pcie_gen": 4, "pcie_width": 16, "pcie_max_gen": 4, "pcie_max_width": 16,
//                             ... the load model, health readings and script of sim_telemetry.h},
//               "faults": [{"kind": "stuck_bit", "address": 4096, "bit": 3, "value": 1}]},
//              {"vendor": "amd", "gfx": "gfx1031", ...}]}
//
// clock_scale (default 1): machine time runs that many times faster than real time wherever the
// cards' modelled work does not hold it. The host's own work in a step (a host reference, a model's
// answers, the loop between launches) does not hold it, so at a clock_scale of N it lasts N times its
// real seconds in machine time, in which the steps' allowances count: a whole-run test runs steps
// with host work (gemm, the exact checks, perf, silicon, the soak) at clock_scale 1 and keeps higher
// scales for steps whose time is the cards' (pulse, the copy checks, a soak of a one-SM card).
//
// work_scale (above 0, at most 1; default kSimWorkScale, the short form's too): the share of a
// profile's repeated work (iteration counts, durations) the machine runs, see core/work_scale.h.
// A card emulated lane by lane on the host does in minutes what a real one does in seconds; 1
// runs the profile's own values.
//
// pci_device_id: a number, either the device id alone as a card's PCI header and the reference rows
// give it (9860 = 0x2684; up to 0xFFFF, the card vendor's id is added) or the whole word, device id
// << 16 | vendor id (646189278 = 0x268410de).
//
// Fault kinds (address = byte offset in the card's memory; peer = the other card's runtime index):
//   stuck_bit    address, bit, value          the bit reads `value` after every write
//   flip_bit     address, bit[, every]        every `every`-th write that changes the byte stores
//                                             the bit inverted
//                (both with locked_mhz: only while the card's memory clock is locked and runs at
//                that clock, see sim_telemetry.h; writes at any other clock are stored right)
//   wrong_word   kernel, word[, xor | value][, word_bytes 4|8][, nth]
//                                             the kernel's output word is wrong (every launch, or
//                                             only the nth)
//   call_fails   call, status, nth[, sticky][, peer]
//                                             the call fails with status on its nth use (and every
//                                             later use when sticky); call names such as
//                                             "cudaMemcpy", "hipMalloc" or "memcpy"; with a peer,
//                                             only uses that concern that card (peer copies and
//                                             peer access) count and fail
//   device_lost  after_calls[, status][, silent] | kernel[, nth][, status]
//                                             after that many work calls every call fails, or with
//                                             silent every call succeeds and does nothing; with a
//                                             kernel, its nth run (default the first) stops halfway
//                                             and from then every call fails
//   hang         call, nth | kernel[, nth]    the call (or the kernel) never finishes
//   peer_refuse  peer                         no peer access to that card
//   peer_corrupt peer, word[, xor]            copies to that card come out with the word wrong
//   link         peer | host: true, gbps      the link's bandwidth
//   drop_copy    copy[, nth][, peer]          copies of that direction ("host_to_device",
//                                             "device_to_host", "device_to_device") take their
//                                             time and move nothing (every one, or only the nth;
//                                             with a peer, only copies between the two cards)
//   nvlink_recovery peer, per_gib             copies between this card and that peer raise the
//                                             recovery counter of their NVLink by per_gib per GiB
//   slow_kernel  factor[, kernel]             launches of the kernel (every kernel when none is
//                                             named) last `factor` times their modelled time
//   no_exec      [kernel][, nth]              the launch succeeds and does nothing: no output, no
//                                             time beyond the launch's own cost, the card idle
//   refuse_launch [kernel][, nth][, status]   the launch call fails with status (default 209, no
//                                             kernel image)
//   sm_miscompute sm[, kernel][, xor][, site][, above_c]
//                                             blocks of the kernel (every kernel when none is
//                                             named) that run on SM id `sm` compute wrong: each
//                                             value a body passes through `t.faultPoint(v, site)`
//                                             comes out with the bits of xor (default 1) flipped
//                                             (only at that site when one is named); with above_c,
//                                             only launches made while the card's edge temperature
//                                             (its telemetry device's load model) is above that
//                                             many degrees C: a fault only heat provokes
//   decay        address, bit, after_s        the bit flips once the cell has kept its value for
//                                             after_s of machine time (checked before each launch
//                                             and copy), once for each value written
//   spill        after_bytes                  allocations made once the card holds that many bytes
//                                             land in system memory: the card reaches them over
//                                             its host link (host_gbps), as a driver that
//                                             oversubscribes its memory places them
//   wrong_fragment_layout                     an AMD card's matrix instructions (WMMA, MFMA) read the A
//                                             fragment by another layout than the documented one
//                                             (sim_mma_amd.h), so this program's tile kernels
//                                             compute wrong products
//
// The tensor unit of such an SM (faults without a site, or with the site "mma") answers every
// matrix instruction with its first D word (lane 0's d[0], element 0 of the tile) XOR-ed too.
//
// The driver ("driver" in the description): {"entry_points": false} makes the runtime's query for
// driver entry points answer none; {"contexts": false} makes the driver refuse to create a context;
// {"profiler": true} makes it serve a range profiler (sim_profiler_port.h).
//
// Vulkan (sim_vulkan.h): a card's "vulkan": false gives it no Vulkan device; the machine's
// "vulkan_cpu_device": true lists the CPU renderer itself before the cards. A card's Vulkan device
// offers ray queries (served on the host, sim_ray_query.h) unless described "ray_query": false;
// "gigarays_per_s" (default 10) is the rate at which its ray-query dispatches trace. Its Vulkan
// faults name the call ("vkCreateBuffer"): call_fails answers the status, hang of "vkQueueSubmit"
// leaves the submission's fence unsignalled (waits run out on the machine's clock), wrong_word with
// kernel "rayQuery" corrupts a word of a trace's hits, with kernel "vkCmdCopyImageToBuffer" or
// "vkCmdCopyBuffer" a word of what that copy wrote (word counted from its first region; nth counts
// that copy's runs on the card).
//
// JPEG (sim_nvjpeg.h): a card's "jpeg": {"engines": 1, "cores": 4} gives it hardware JPEG decode
// engines with that many cores each, as nvJPEG's hardware decoder query answers them (none given: 0
// engines, the CUDA-assisted path of a board without a JPEG engine); "query_status": 9 makes that
// query fail with the status; "damage_from": 1000 (with "damage_xor", default 128) makes every
// decode flip those bits of each output byte from that byte of the image on. The machine's
// "nvjpeg_library": false describes a computer without the library. Its calls are named by their
// nvJPEG names for call_fails and hang ("nvjpegDecode").
//
// Links between cards: the machine's "links": [{"a": 0, "b": 1, "count": 4}] (two different card
// positions in "cards"; count 1 to 18 links, default 1) give both cards NVLink entries whose remote
// bus id is the other's; an empty list is a machine without links.
//
// A member that holds others must be of its kind ("links", a card's "faults", "sm_ids" and
// "unreached_sms" lists; "collective", "driver", a card's "telemetry" and "jpeg" objects), and no
// object may hold one key twice: either would leave part of the description unread.
//
// Time: a copy lasts its bytes over its link's rate, a kernel its registered duration model, else
// its registered work over the card's rates (memory bytes over memory_gbps, operations over the
// peak of their precision), else a launch's cost plus one operation per thread. Peaks in TFLOP/s:
// "fp32_tflops", "fp64_tflops", "fp16_tflops", "tensor_tflops"; one left out (or 0) comes from
// the card's reference row when its device id has one, else from its SMs and clock.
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
  drop_copy,
  nvlink_recovery,
  slow_kernel,
  no_exec,
  refuse_launch,
  sm_miscompute,
  wrong_fragment_layout,
  spill,
  decay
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
  double factor = 1;  // slow_kernel
  double per_gib = 0;  // nvlink_recovery
  int sm = -1;         // sm_miscompute: the SM id
  std::string site;    // sm_miscompute: the fault point (empty = every one)
  double above_c = 0;  // sm_miscompute: only while the card's edge temperature is above this (0: always)
  uint64_t after_bytes = 0;  // spill
  double after_s = 0;        // decay
  uint32_t locked_mhz = 0;   // stuck_bit, flip_bit: only at this locked memory clock (0: always)
};

// The NVLink links of a card to one peer.
struct SimNvLink {
  int peer_position = 0;  // in the description's cards
  int peer_ordinal = 0;   // the peer's runtime index
  std::string peer_bus_id;
  int count = 1;
};

// A card's JPEG decoder and the damage its decodes do (see "jpeg" above).
struct SimJpegSpec {
  uint32_t engines = 0;
  uint32_t cores = 0;
  int query_status = 0;     // not 0: the hardware decoder query fails with it
  int64_t damage_from = -1;  // negative: decodes are clean
  uint32_t damage_xor = 0x80;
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
  // The memory free to allocate ("free_bytes"); 0: the card's own (its size less the driver's
  // reserve). Either way never above the card's equal share of a quarter of this computer's RAM:
  // simulated memory is host memory.
  uint64_t free_bytes = 0;
  // Memory held as pattern ranges ("memory": "ranges"; the short form's cards): the words a fill
  // writes are kept as patterns, so the card's whole memory can be claimed whatever this computer's
  // RAM, and its free memory is its own. Otherwise ("dense") plain host memory.
  bool memory_ranges = false;
  double peer_gbps = 0;
  // Peak arithmetic rates in TFLOP/s; 0 until filled (see `fillCardRates`).
  double fp32_tflops = 0;
  double fp64_tflops = 0;
  double fp16_tflops = 0;
  double tensor_tflops = 0;
  // Identity beyond the above: memory type ("GDDR6X", ...), ECC on, an integrated part, a kernel
  // run-time limit (a card driving a display), the SM ids blocks run on (the highest may exceed the
  // count: ids have gaps), SMs no block reaches, and the width of the cycle counter in bits.
  std::string vram_type;
  bool ecc = false;
  bool integrated = false;
  bool exec_timeout = false;
  std::vector<uint32_t> sm_ids;
  std::vector<uint32_t> unreached_sms;
  int counter_bits = 64;
  // false: the card has no Vulkan device (sim_vulkan.h).
  bool vulkan = true;
  // false: its Vulkan device offers no ray queries; the ray rate of its ray-query dispatches.
  bool ray_query = true;
  double gigarays_per_s = 10.0;
  SimJpegSpec jpeg;
  std::vector<SimNvLink> nvlinks;  // from the machine's links
  nlohmann::json telemetry = nlohmann::json::object();
  std::vector<SimFault> faults;

  // "dddddddd:bb:dd.0"
  std::string pciBusIdText() const;
};

// A fault of the simulated collective library. Ranks are positions in the communicator's device
// list; `nth` counts all-reduces of the communicator (0 = every one).
struct SimCollectiveFault {
  enum Kind { wrong_element, unwritten_element, hang } kind = wrong_element;
  int rank = 0;
  uint64_t element = 0;
  uint32_t xor_mask = 1;
  uint64_t nth = 0;
};

// The simulated collective library of the machine ("collective" in the description):
//   {"version": 22809, "abort": true, "init_status": 0,
//    "faults": [{"kind": "wrong_element" | "unwritten_element", "rank": 1, "element": 5[, "xor": 1]
//                [, "nth": 1]}, {"kind": "hang"[, "nth": 1]}]}
// version: what ncclGetVersion reports; abort false: the library has no ncclCommAbort;
// init_status: ncclCommInitAll fails with it (non-zero); wrong_element: that rank's answer
// element comes out with the bits of xor flipped; unwritten_element: it is left as it was; hang:
// the all-reduce never completes, until its communicator is aborted or the machine's hangs are
// released.
struct SimCollectiveSpec {
  int version = 22809;
  bool abort = true;
  int init_status = 0;
  std::vector<SimCollectiveFault> faults;
};

// The simulated driver API behind `GpuRuntime::driverEntryPoint`.
struct SimDriverSpec {
  bool entry_points = true;  // false: the query for driver entry points answers none
  bool contexts = true;      // false: creating a context fails
  // true: the driver serves a range profiler (a library built for the simulated driver, found
  // by its soname), through which the VRAM localiser counts as on a real card; false: the
  // localiser reads the card's partition model directly.
  bool profiler = false;
};

// The work scale of the short form and of a description that leaves it out: every profile runs in
// minutes on one card (the sparse check's 300000 iterations become 30).
inline constexpr double kSimWorkScale = 1e-4;

struct SimMachineSpec {
  double clock_scale = 1.0;
  double work_scale = kSimWorkScale;
  std::vector<SimCardSpec> cards;
  SimCollectiveSpec collective;
  SimDriverSpec driver;
  // true: the machine's Vulkan devices list Mesa's CPU renderer itself first, before the cards'.
  bool vulkan_cpu_device = false;
  // false: the computer has no nvJPEG library.
  bool nvjpeg_library = true;
  // The architectures of the NVIDIA device code the cards load, written as the build writes
  // them ("75-real 86-real 120-virtual"); empty: this build's own (cudaArchitectures(), or the
  // default architectures for a build without a CUDA compiler). A test that depends on which
  // cards have an image names them, so that it does not depend on how the build was configured.
  std::string cuda_architectures;
  // The targets of the program's AMD code objects ("gfx1030 gfx1100", separated by spaces or ';'):
  // an AMD card whose target is not among them has no kernel image. Empty: the program's eight
  // RDNA targets (`kSimHipTargets`), whatever this build's compiler could make.
  std::string hip_targets;
};

// The targets the program's AMD code objects are written for.
inline constexpr const char* kSimHipTargets = "gfx1010 gfx1012 gfx1030 gfx1100 gfx1101 gfx1102 gfx1200 gfx1201";

// The default card of a vendor at a position of the machine (its bus number follows from it): the
// base of a card of a JSON description.
SimCardSpec simCardDefaults(Vendor vendor, int position);
// A card of the short form: a current model of the vendor (a GeForce RTX 4090, a Radeon RX 7900
// XTX) with its PCI ids, memory, SMs, rates and power limit, at a position of the machine.
SimCardSpec simModelCard(Vendor vendor, int position);

// Reads `XK_SIM_GPUS`'s value: the short form, else the path of a JSON description. A malformed
// value is an error whose context says what is wrong, beginning "XK_SIM_GPUS: ".
Result<SimMachineSpec> parseSimGpus(const std::string& value);
Result<SimMachineSpec> parseSimMachineJson(const std::string& text);

// The normalised form of a runtime call name: "cudaMemcpyAsync" and "hipMemcpyAsync" give
// "memcpyasync".
std::string simCallName(const std::string& name);

}  // namespace xk
