#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hal/runtime/gpu_runtime.h"
#include "hal/runtime/probe_kernel.h"
#include "tests/hal/runtime/fake_hip/fake_hip_record.h"
#include "tests/support/build_paths.h"

namespace xk::hip_gpu_runtime_test {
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

// The stand-in's images are text naming the symbols they hold (see fake_hip.cpp).
constexpr char kImage1030[] = "image: addKernel spinKernel ";
constexpr char kImage1031[] = "image: addKernel ";

std::span<const HipCodeObject> only1030() {
  static const HipCodeObject objects[] = {
      {"gfx1030", reinterpret_cast<const unsigned char*>(kImage1030),
       reinterpret_cast<const unsigned char*>(kImage1030) + sizeof kImage1030},
  };
  return objects;
}
std::span<const HipCodeObject> both() {
  static const HipCodeObject objects[] = {
      {"gfx1030", reinterpret_cast<const unsigned char*>(kImage1030),
       reinterpret_cast<const unsigned char*>(kImage1030) + sizeof kImage1030},
      {"gfx1031", reinterpret_cast<const unsigned char*>(kImage1031),
       reinterpret_cast<const unsigned char*>(kImage1031) + sizeof kImage1031},
  };
  return objects;
}

constexpr HipKernelOps kAddOnly1030{&only1030, "addKernel"};
constexpr HipKernelOps kAddBoth{&both, "addKernel"};
constexpr HipKernelOps kSpinBoth{&both, "spinKernel"};
constexpr HipKernelOps kMissingSymbol{&only1030, "reduceKernel"};

void noTwin(KernelThread&, const AddKernelArgs&) {}

KernelInfo addKernelWith(const HipKernelOps* hip) {
  return makeKernel<AddKernelArgs, noTwin>("addKernel", nullptr, hip);
}

FakeHipRecord& record() {
  void* lib = dlopen(XK_FAKE_HIP_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(lib, nullptr);
  auto fn = reinterpret_cast<FakeHipRecordFn>(dlsym(lib, "fake_hip_record"));
  EXPECT_NE(fn, nullptr);
  return *fn();
}

TEST(HipGpuRuntime, LaunchLoadsTheCardsCodeObjectFindsTheSymbolAndPassesShapeAndArgumentBytes) {
  auto rt = openHipRuntime(XK_FAKE_HIP_LIBRARY);
  ASSERT_TRUE(rt->available());
  ASSERT_EQ(rt->setDevice(1), 0);  // gfx1030
  int out = 0;
  const AddKernelArgs args{&out, 2, 40};
  const LaunchShape shape{{3, 2, 1}, {64, 2, 1}, 512, reinterpret_cast<GpuStream>(0x5a)};
  ASSERT_EQ(rt->launch(addKernelWith(&kAddOnly1030), shape, args), 0);

  const FakeHipRecord& r = record();
  ASSERT_EQ(r.loads.size(), 1u);
  EXPECT_EQ(r.loads[0], std::make_pair(1, static_cast<const void*>(kImage1030)));
  ASSERT_EQ(r.launches.size(), 1u);
  const FakeHipLaunch& l = r.launches[0];
  EXPECT_EQ(l.symbol, "addKernel");
  EXPECT_EQ((std::vector<unsigned>{l.grid[0], l.grid[1], l.grid[2]}), (std::vector<unsigned>{3, 2, 1}));
  EXPECT_EQ((std::vector<unsigned>{l.block[0], l.block[1], l.block[2]}), (std::vector<unsigned>{64, 2, 1}));
  EXPECT_EQ(l.shared_bytes, 512u);
  EXPECT_EQ(l.stream, reinterpret_cast<void*>(0x5a));
  ASSERT_EQ(l.args.size(), sizeof args);
  EXPECT_EQ(std::memcmp(l.args.data(), &args, sizeof args), 0);
}

TEST(HipGpuRuntime, TheModuleIsLoadedOncePerCardWhateverTheKernelsLaunched) {
  auto rt = openHipRuntime(XK_FAKE_HIP_LIBRARY);
  ASSERT_TRUE(rt->available());
  int out = 0;
  for (int round = 0; round < 3; ++round) {
    for (int device : {0, 1}) {
      ASSERT_EQ(rt->setDevice(device), 0);
      ASSERT_EQ(rt->launch(addKernelWith(&kAddBoth), LaunchShape{}, AddKernelArgs{&out, 1, 1}), 0);
    }
  }
  ASSERT_EQ(rt->setDevice(1), 0);
  ASSERT_EQ(rt->launch(addKernelWith(&kSpinBoth), LaunchShape{}, AddKernelArgs{&out, 1, 1}), 0);

  const FakeHipRecord& r = record();
  ASSERT_EQ(r.loads.size(), 2u);
  EXPECT_EQ(r.loads[0], std::make_pair(0, static_cast<const void*>(kImage1031)));
  EXPECT_EQ(r.loads[1], std::make_pair(1, static_cast<const void*>(kImage1030)));
  ASSERT_EQ(r.launches.size(), 7u);
  EXPECT_EQ(r.launches.back().symbol, "spinKernel");
}

TEST(HipGpuRuntime, LaunchesThatCannotRunAnswerWhyAndReachTheLastError) {
  struct Case {
    const char* what;
    int device;
    const HipKernelOps* hip;
    int status;
    std::string text;  // empty: the runtime's own text
  };
  const Case cases[] = {
      {"a kernel without an AMD side", 1, nullptr, gpu_status::kInvalidDeviceFunction, ""},
      {"a card whose architecture has no code object", 0, &kAddOnly1030, gpu_status::kNoKernelImage,
       "no kernel image for gfx1031 (this program carries AMD code for gfx1030)"},
      {"a symbol the code object lacks", 1, &kMissingSymbol, 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto rt = openHipRuntime(XK_FAKE_HIP_LIBRARY);
    ASSERT_TRUE(rt->available());
    ASSERT_EQ(rt->setDevice(c.device), 0);
    rt->getLastError();  // the stand-in's error state is per process, shared by these cases
    int out = 0;
    EXPECT_EQ(rt->launch(addKernelWith(c.hip), LaunchShape{}, AddKernelArgs{&out, 2, 2}), c.status);
    EXPECT_EQ(rt->getLastError(), c.status);
    EXPECT_EQ(rt->getLastError(), 0);
    if (!c.text.empty()) {
      EXPECT_EQ(rt->errorString(c.status), c.text);
    }
  }
  EXPECT_TRUE(record().launches.empty());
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
}  // namespace xk::hip_gpu_runtime_test
