#include "hal/runtime/unavailable_gpu_runtime.h"

#include <utility>

namespace xk {
namespace {

class UnavailableGpuRuntime final : public GpuRuntime {
 public:
  UnavailableGpuRuntime(Vendor vendor, const char* family, int status, std::string message)
      : m_vendor(vendor), m_family(family), m_status(status), m_message(std::move(message)) {}

  Vendor vendor() const override { return m_vendor; }
  const char* family() const override { return m_family; }
  bool available() const override { return false; }
  std::string loadError() const override { return m_message; }

  int getDeviceCount(int* count) override {
    if (count) *count = 0;
    return m_status;
  }
  int getDeviceProperties(DeviceProperties*, int) override { return m_status; }
  int deviceGetAttribute(int*, DeviceAttr, int) override { return m_status; }
  int deviceGetPciBusId(char*, int, int) override { return m_status; }
  int runtimeGetVersion(int*) override { return m_status; }
  int driverGetVersion(int*) override { return m_status; }
  int setDevice(int) override { return m_status; }
  int getDevice(int*) override { return m_status; }
  int deviceSynchronize() override { return m_status; }
  int getLastError() override { return m_status; }
  int peekAtLastError() override { return m_status; }
  std::string errorString(int status) override { return status == m_status ? m_message : std::string(); }
  std::string errorName(int status) override {
    if (status == gpu_status::kInsufficientDriver) return std::string(m_family) + "ErrorInsufficientDriver";
    if (status == gpu_status::kNoDevice) return std::string(m_family) + "ErrorNoDevice";
    return {};
  }
  int memGetInfo(size_t*, size_t*) override { return m_status; }
  int malloc(void** p, size_t) override {
    if (p) *p = nullptr;
    return m_status;
  }
  int free(void*) override { return m_status; }
  int hostAlloc(void** p, size_t, unsigned) override {
    if (p) *p = nullptr;
    return m_status;
  }
  int freeHost(void*) override { return m_status; }
  int hostGetDevicePointer(void**, void*, unsigned) override { return m_status; }
  int memset(void*, int, size_t) override { return m_status; }
  int memsetAsync(void*, int, size_t, GpuStream) override { return m_status; }
  int memcpy(void*, const void*, size_t, CopyKind) override { return m_status; }
  int memcpyAsync(void*, const void*, size_t, CopyKind, GpuStream) override { return m_status; }
  int memcpyPeerAsync(void*, int, const void*, int, size_t, GpuStream) override { return m_status; }
  int deviceCanAccessPeer(int* can, int, int) override {
    if (can) *can = 0;
    return m_status;
  }
  int deviceEnablePeerAccess(int, unsigned) override { return m_status; }
  int deviceDisablePeerAccess(int) override { return m_status; }
  int streamCreate(GpuStream* s) override {
    if (s) *s = nullptr;
    return m_status;
  }
  int streamCreateWithFlags(GpuStream* s, unsigned) override { return streamCreate(s); }
  int streamDestroy(GpuStream) override { return m_status; }
  int streamSynchronize(GpuStream) override { return m_status; }
  int streamQuery(GpuStream) override { return m_status; }
  int eventCreate(GpuEvent* e) override {
    if (e) *e = nullptr;
    return m_status;
  }
  int eventCreateWithFlags(GpuEvent* e, unsigned) override { return eventCreate(e); }
  int eventDestroy(GpuEvent) override { return m_status; }
  int eventRecord(GpuEvent, GpuStream) override { return m_status; }
  int eventSynchronize(GpuEvent) override { return m_status; }
  int eventQuery(GpuEvent) override { return m_status; }
  int eventElapsedTime(float*, GpuEvent, GpuEvent) override { return m_status; }
  int launchKernel(const KernelInfo&, const LaunchShape&, const void*) override { return m_status; }
  int funcGetAttributes(FuncAttributes*, const KernelInfo&) override { return m_status; }
  int funcSetMaxDynamicSharedMemory(const KernelInfo&, int) override { return m_status; }
  int occupancyMaxActiveBlocksPerMultiprocessor(int*, const KernelInfo&, int, size_t, unsigned) override {
    return m_status;
  }

 private:
  Vendor m_vendor;
  const char* m_family;
  int m_status;
  std::string m_message;
};

}  // namespace

std::unique_ptr<GpuRuntime> makeUnavailableGpuRuntime(Vendor vendor, const char* family, int status,
                                                      std::string message) {
  return std::make_unique<UnavailableGpuRuntime>(vendor, family, status, std::move(message));
}

}  // namespace xk
