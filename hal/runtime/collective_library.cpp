#include "hal/runtime/collective_library.h"

#include <dlfcn.h>

#include "core/result.h"
#include "hal/runtime/card_stand_in.h"

namespace xk {

const std::vector<std::string>& collectiveLibraryNames() {
  static const std::vector<std::string> names{"libnccl.so.2"};
  return names;
}

void* loadLibraryWithReason(const std::string& name, std::string& reason) {
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror clears its state when read, so the text is fetched once and kept.
    const char* why = dlerror();
    reason = name + ": " + (why ? why : "dlopen failed");
  }
  return handle;
}

std::string pickLoadReason(const std::vector<std::string>& reasons) {
  // With "a: No such file" and "b: undefined symbol" the second is returned: a library that exists
  // but fails to load says more than one that is absent.
  for (const std::string& r : reasons) {
    if (r.find("No such file") == std::string::npos && r.find("error 126") == std::string::npos) return r;
  }
  return reasons.empty() ? std::string() : reasons.front();
}

bool resolveCollective(CollectiveLibrary& lib, std::string& reason) {
  auto sym = [&](const char* name) { return lib.module ? dlsym(lib.module, name) : nullptr; };
  lib.ncclGetErrorString = reinterpret_cast<nccl::FnGetErrorString>(sym("ncclGetErrorString"));
  lib.ncclGetVersion = reinterpret_cast<nccl::FnGetVersion>(sym("ncclGetVersion"));
  lib.ncclCommInitAll = reinterpret_cast<nccl::FnCommInitAll>(sym("ncclCommInitAll"));
  lib.ncclCommDestroy = reinterpret_cast<nccl::FnCommDestroy>(sym("ncclCommDestroy"));
  lib.ncclGroupStart = reinterpret_cast<nccl::FnGroupStart>(sym("ncclGroupStart"));
  lib.ncclGroupEnd = reinterpret_cast<nccl::FnGroupEnd>(sym("ncclGroupEnd"));
  lib.ncclAllReduce = reinterpret_cast<nccl::FnAllReduce>(sym("ncclAllReduce"));
  lib.ncclCommAbort = reinterpret_cast<nccl::FnCommAbort>(sym("ncclCommAbort"));
  // Only these five are required. Error text, version and abort may stay null, so callers must
  // test those before use.
  if (!lib.ncclCommInitAll || !lib.ncclAllReduce || !lib.ncclCommDestroy || !lib.ncclGroupStart || !lib.ncclGroupEnd) {
    reason = lib.name + " lacks the collective entry points";
    return false;
  }
  if (lib.ncclGetVersion) lib.ncclGetVersion(&lib.version);
  return true;
}

std::unique_ptr<CollectiveLibrary> openCollectiveLibrary(Vendor vendor, std::string& reason,
                                                         const std::vector<std::string>& names) {
  reason.clear();
  if (vendor == Vendor::AMD) return nullptr;
  std::vector<std::string> reasons;
  auto lib = std::make_unique<CollectiveLibrary>();
  for (const std::string& name : names) {
    // Each attempt gets its own slot, so one name's failure does not overwrite another's.
    reasons.emplace_back();
    lib->module = loadLibraryWithReason(name, reasons.back());
    if (lib->module) {
      lib->name = name;
      break;
    }
  }
  if (!lib->module) {
    reason = pickLoadReason(reasons);
    return nullptr;
  }
  if (!resolveCollective(*lib, reason)) return nullptr;
  return lib;
}

std::unique_ptr<CollectiveLibrary> openCollectiveLibrary(Vendor vendor, std::string& reason) {
  reason.clear();
  if (vendor == Vendor::AMD) return nullptr;
  if (CardStandIn* stand_in = activeCardStandIn()) return stand_in->collectiveLibrary(reason);
  return openCollectiveLibrary(vendor, reason, collectiveLibraryNames());
}

std::string ncclErrorText(const CollectiveLibrary& lib, int status) {
  const char* message = lib.ncclGetErrorString ? lib.ncclGetErrorString(status) : nullptr;
  return errorText(message, "nccl", status);
}

}  // namespace xk
