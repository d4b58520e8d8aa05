#include "hal/runtime/hip_device.h"

#include "hal/runtime/probe_kernel.h"

namespace xk {
namespace {

constexpr int kProbeSentinel = 0x5ad0beef;

std::string hipMessage(GpuRuntime& rt, int status) { return rt.errorString(status); }

}  // namespace

bool hipRuntimePresent(GpuRuntime& rt) { return rt.available(); }
bool hipRuntimePresent() { return hipRuntimePresent(gpuRuntime(Vendor::AMD)); }

std::string hipVersionText(int v) {
  if (v < 1) return {};
  return std::to_string(v / 10000000) + "." + std::to_string((v / 100000) % 100);
}

std::string hipRuntimeVersionText(GpuRuntime& rt) {
  int v = 0;
  if (rt.runtimeGetVersion(&v) != 0) return {};
  return hipVersionText(v);
}

std::string hipRuntimeVersionText() { return hipRuntimeVersionText(gpuRuntime(Vendor::AMD)); }

namespace rocm {

Result<Unit> sanityProbe(int32_t device, GpuRuntime& rt) {
  int st = rt.setDevice(device);
  if (st != 0) return makeError(FailureKind::cuda_error, "sanity-probe set-device: " + hipMessage(rt, st));
  int* device_out = nullptr;
  st = rt.malloc(reinterpret_cast<void**>(&device_out), sizeof(int));
  if (st != 0) return makeError(FailureKind::cuda_error, "sanity-probe alloc: " + hipMessage(rt, st));
  int host = kProbeSentinel;
  rt.getLastError();
  rt.launch(kAddKernel, LaunchShape{{1, 1, 1}, {1, 1, 1}, 0, nullptr}, AddKernelArgs{device_out, 2, 2});
  int launch = rt.getLastError();
  int sync = rt.deviceSynchronize();
  int copy = rt.memcpy(&host, device_out, sizeof(int), CopyKind::DeviceToHost);
  rt.free(device_out);
  if (launch != 0) return makeError(FailureKind::cuda_error, "sanity-probe launch: " + hipMessage(rt, launch));
  if (sync != 0) return makeError(FailureKind::cuda_error, "sanity-probe sync: " + hipMessage(rt, sync));
  if (copy != 0) return makeError(FailureKind::cuda_error, "sanity-probe copyback: " + hipMessage(rt, copy));
  if (host == 4) return Unit{};
  if (host == kProbeSentinel) {
    return makeError(FailureKind::cuda_error,
                     "sanity-probe copyback reported success but wrote nothing (dead/reset device context)");
  }
  return makeError(FailureKind::cuda_error, "sanity-probe miscompute: 2+2=" + std::to_string(host));
}

Result<Unit> sanityProbe(int32_t device) { return sanityProbe(device, gpuRuntime(Vendor::AMD)); }

}  // namespace rocm

bool needsHsaOverride(GpuRuntime& rt) {
  if (!hipRuntimePresent(rt)) return false;
  int count = 0;
  if (rt.getDeviceCount(&count) != 0 || count <= 0) return false;
  bool needed = false;
  for (int i = 0; i < count; ++i) {
    DeviceProperties p;
    if (rt.getDeviceProperties(&p, i) != 0) continue;
    std::string arch = archFromGcnName(p.gcn_arch_name);
    if (arch.size() == 7 && arch.compare(0, 6, "gfx103") == 0 && arch[6] >= '1' && arch[6] <= '6') {
      needed = true;
    } else if (arch != "gfx1030") {
      return false;
    }
  }
  return needed;
}

bool needsHsaOverride() { return needsHsaOverride(gpuRuntime(Vendor::AMD)); }

std::string archFromGcnName(const std::string& gcn_arch_name) {
  return gcn_arch_name.substr(0, gcn_arch_name.find(':'));
}

}  // namespace xk
