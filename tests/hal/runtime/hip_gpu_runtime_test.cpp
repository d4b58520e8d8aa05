#include <gtest/gtest.h>

#include "hal/runtime/gpu_runtime.h"
#include "hal/runtime/probe_kernel.h"

namespace xk {
namespace {

TEST(HipGpuRuntime, ResolvesTheRuntimeByNameAndReadsItsPropertyRecord) {
  auto rt = openHipRuntime(XK_FAKE_HIP_LIBRARY);
  ASSERT_TRUE(rt->available()) << rt->loadError();
  EXPECT_EQ(rt->vendor(), Vendor::AMD);
  int count = 0;
  ASSERT_EQ(rt->getDeviceCount(&count), 0);
  EXPECT_EQ(count, 2);
  DeviceProperties p;
  ASSERT_EQ(rt->getDeviceProperties(&p, 0), 0);
  EXPECT_STREQ(p.name, "Fake Radeon 0");
  EXPECT_STREQ(p.gcn_arch_name, "gfx1031:sramecc-:xnack-");
  EXPECT_EQ(p.total_global_mem, 1ull << 30);
  EXPECT_EQ(p.multi_processor_count, 40);
  EXPECT_EQ(p.clock_rate_khz, 2600000);
  EXPECT_EQ(p.pci_bus_id, 0x0a);
  EXPECT_EQ(p.l2_cache_size, 4 << 20);
  int v = 0;
  ASSERT_EQ(rt->deviceGetAttribute(&v, DeviceAttr::HostNativeAtomicSupported, 1), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(rt->runtimeGetVersion(&v), 0);
  EXPECT_EQ(v, 60342134);
  // Entry points the library does not offer answer "not supported" instead of failing to load.
  GpuStream s = nullptr;
  EXPECT_EQ(rt->streamCreate(&s), gpu_status::kNotSupported);
  EXPECT_EQ(rt->getLastError(), gpu_status::kNotSupported);
  EXPECT_EQ(rt->getDeviceProperties(&p, 7), 101);
  EXPECT_EQ(gpuErrorText(*rt, 101), "invalid device ordinal");
}

TEST(HipGpuRuntime, KernelLaunchesFailAsInvalidDeviceFunctionAndReachTheLastError) {
  auto rt = openHipRuntime(XK_FAKE_HIP_LIBRARY);
  ASSERT_TRUE(rt->available());
  int* out = nullptr;
  ASSERT_EQ(rt->malloc(reinterpret_cast<void**>(&out), 4), 0);
  rt->getLastError();  // the stand-in's error state is per process, shared by these tests
  EXPECT_EQ(rt->launch(kAddKernel, LaunchShape{}, AddKernelArgs{out, 2, 2}), gpu_status::kInvalidDeviceFunction);
  EXPECT_EQ(rt->peekAtLastError(), gpu_status::kInvalidDeviceFunction);
  EXPECT_EQ(rt->getLastError(), gpu_status::kInvalidDeviceFunction);
  EXPECT_EQ(rt->getLastError(), 0);
  EXPECT_EQ(rt->free(out), 0);
}

TEST(HipGpuRuntime, AMissingLibraryOrEntryPointIsAOneLineReason) {
  struct Case {
    const char* library;
    const char* says;
  };
  const Case cases[] = {
      {"libxk-no-such-runtime.so.7", "could not be loaded"},
      {XK_FAKE_HIP_INCOMPLETE_LIBRARY, "lacks hipMalloc"},
  };
  for (const Case& c : cases) {
    auto rt = openHipRuntime(c.library);
    EXPECT_FALSE(rt->available());
    EXPECT_NE(rt->loadError().find(c.says), std::string::npos) << rt->loadError();
    EXPECT_EQ(rt->loadError().find('\n'), std::string::npos);
    int count = -1;
    EXPECT_NE(rt->getDeviceCount(&count), 0);
    EXPECT_EQ(count, 0);
  }
}

}  // namespace
}  // namespace xk
