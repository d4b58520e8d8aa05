// The collective library (NCCL), opened by name when the all-reduce check runs: its entry points
// resolved one by one into one table and its version read. The program never links it. When a stand-in
// takes the cards' calls (card_stand_in.h) the same table is filled from the stand-in's collective.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/vendor.h"

namespace xk {

namespace nccl {
using Comm = void*;  // the library's opaque communicator
inline constexpr int kSuccess = 0;
inline constexpr int kUnhandledCudaError = 1;
inline constexpr int kInvalidArgument = 4;
inline constexpr int kInvalidUsage = 5;
inline constexpr int kFloat32 = 7;  // ncclFloat32
inline constexpr int kSum = 0;      // ncclSum

using FnGetErrorString = const char* (*)(int status);
using FnGetVersion = int (*)(int* version);
using FnCommInitAll = int (*)(Comm* comms, int count, const int* devices);
using FnCommDestroy = int (*)(Comm comm);
using FnGroupStart = int (*)();
using FnGroupEnd = int (*)();
using FnAllReduce = int (*)(const void* send, void* recv, size_t count, int datatype, int op, Comm comm,
                            void* stream);
using FnCommAbort = int (*)(Comm comm);
}  // namespace nccl

// One opened library. Destroying the record frees the record only: a loaded library stays in the
// process until it ends.
struct CollectiveLibrary {
  void* module = nullptr;  // the loaded library; null for the simulated collective
  std::string name;        // the name it was loaded under, or "simulated"
  // In resolution order; each null when the library does not export it.
  nccl::FnGetErrorString ncclGetErrorString = nullptr;
  nccl::FnGetVersion ncclGetVersion = nullptr;
  nccl::FnCommInitAll ncclCommInitAll = nullptr;
  nccl::FnCommDestroy ncclCommDestroy = nullptr;
  nccl::FnGroupStart ncclGroupStart = nullptr;
  nccl::FnGroupEnd ncclGroupEnd = nullptr;
  nccl::FnAllReduce ncclAllReduce = nullptr;
  nccl::FnCommAbort ncclCommAbort = nullptr;
  int32_t version = 0;  // as ncclGetVersion reports it; 0 when it was not reported
};

// The sonames tried for NVIDIA cards, in order.
const std::vector<std::string>& collectiveLibraryNames();

// The library for cards of `vendor`: the active stand-in's collective (card_stand_in.h), else the
// first name of `names` that loads (none for AMD cards). Empty, with the reason in `reason`, when
// none could be opened or the one found lacks a required entry point; `reason` is left empty
// otherwise (and for AMD cards).
std::unique_ptr<CollectiveLibrary> openCollectiveLibrary(Vendor vendor, std::string& reason);
std::unique_ptr<CollectiveLibrary> openCollectiveLibrary(Vendor vendor, std::string& reason,
                                                         const std::vector<std::string>& names);

// Resolves the entry points of a loaded module into `lib` and reads the version; false with the
// reason when a required one is missing.
bool resolveCollective(CollectiveLibrary& lib, std::string& reason);

// dlopen of the name; null with "<name>: <loader's text>" in `reason` when it does not load.
void* loadLibraryWithReason(const std::string& name, std::string& reason);

// The one reason to report: the first that is not a plain not-found, else the first.
std::string pickLoadReason(const std::vector<std::string>& reasons);

// The text of a library status: its own message when it has ncclGetErrorString, else
// "nccl error <status>".
std::string ncclErrorText(const CollectiveLibrary& lib, int status);

}  // namespace xk
