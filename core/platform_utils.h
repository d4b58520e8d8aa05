// Small host services several subsystems share. None reports an error: a failure gives the empty or
// neutral value named on each function, and the caller words the consequence.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace xk {

// Loads a vendor library by its file name (a soname here) in the system's search order; the working
// directory is never searched, so a relative path is refused. The library stays loaded for the life
// of the process. True when it is now loaded.
bool loadLibrary(const std::string& name);
// An entry point of a library that loadLibrary loaded; null when either is missing.
void* librarySymbol(const std::string& name, const char* symbol);

struct HostMemory {
  std::optional<uint64_t> total_bytes;      // total physical memory
  std::optional<uint64_t> available_bytes;  // physical memory available to new work
  // A memory limit imposed on the process and the usage counted against it; never filled on
  // Linux, where the limit a check must respect shows in the available memory.
  std::optional<uint64_t> limit_bytes;
  std::optional<uint64_t> used_bytes;
};
// Total and available empty when the system cannot be asked.
HostMemory hostMemory();

// The identifier the kernel draws at each boot (/proc/sys/kernel/random/boot_id), lower-case, or
// empty when it cannot be read. Two readings are equal only within one boot of the computer.
std::string hostBootId();

// The AMD display driver's version text, or empty when there is none.
std::string amdDriverVersion();

// Byte-wise case-insensitive substring test (C library tolower); an empty needle is found.
bool containsNoCase(const std::string& text, const std::string& needle);

// One logical processor's accumulated times since boot, in 100 ns units.
struct CoreTimes {
  int32_t index = 0;  // processor number as the system reports it
  int64_t busy = 0;   // total minus idle
  int64_t total = 0;
};
// Every processor's times; empty when they cannot be read. Consumers take differences.
std::vector<CoreTimes> readCpuTimes();

// The processors this process may run on (its affinity mask): a run pinned to two cores gains nothing
// from a third thread. The machine's count when the system cannot be asked; at least 1.
unsigned hostCpusOfThisProcess();

// Whether the processor reports running under a hypervisor (CPUID leaf 1, ECX bit 31); always engaged.
std::optional<bool> hypervisorPresent();

// Holds the machine awake while checks run; empty when the system refused. Dropping the last copy
// releases the hold. The reason the system shows for it is kKeepAwakeReason.
using KeepAwake = std::shared_ptr<void>;
inline constexpr const char* kKeepAwakeReason = "quenvale: a GPU check is running";
KeepAwake keepAwake();

}  // namespace xk
