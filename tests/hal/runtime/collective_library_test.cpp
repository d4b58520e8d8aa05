#include "hal/runtime/collective_library.h"
#include "tests/support/build_paths.h"

#include <gtest/gtest.h>

namespace xk::collective_library_test {
namespace {

TEST(CollectiveLibrary, TheInstalledLibraryOpensAndFailsToInitialiseWithoutACard) {
  std::string reason;
  auto lib = openCollectiveLibrary(Vendor::NVIDIA, reason, collectiveLibraryNames());
  ASSERT_NE(lib, nullptr) << reason;
  EXPECT_EQ(reason, "");
  EXPECT_EQ(lib->name, "libnccl.so.2");
  EXPECT_NE(lib->ncclGetErrorString, nullptr);
  EXPECT_NE(lib->ncclCommAbort, nullptr);
  EXPECT_GE(lib->version, 20000);
  nccl::Comm comms[2] = {};
  const int devices[2] = {0, 1};
  const int status = lib->ncclCommInitAll(comms, 2, devices);
  EXPECT_NE(status, nccl::kSuccess);
  const std::string text = ncclErrorText(*lib, status);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.rfind("nccl error", 0), std::string::npos) << text;  // the library's own words
}

TEST(CollectiveLibrary, LoadFailuresNameWhatWasTried) {
  std::string reason;
  EXPECT_EQ(openCollectiveLibrary(Vendor::NVIDIA, reason, {"libxk-no-such-collective.so.2"}), nullptr);
  EXPECT_EQ(reason.rfind("libxk-no-such-collective.so.2: ", 0), 0u) << reason;
  EXPECT_EQ(openCollectiveLibrary(Vendor::AMD, reason, collectiveLibraryNames()), nullptr);
  EXPECT_EQ(reason, "");
  // A library that loads but is no collective library.
  EXPECT_EQ(openCollectiveLibrary(Vendor::NVIDIA, reason, {"libz.so.1"}), nullptr);
  EXPECT_EQ(reason, "libz.so.1 lacks the collective entry points");
}

TEST(CollectiveLibrary, TheMoreTellingReasonWinsAndTextsNameTheStatus) {
  EXPECT_EQ(pickLoadReason({"a: error 126", "a: error 193"}), "a: error 193");
  EXPECT_EQ(pickLoadReason({"a: No such file or directory", "b: No such file or directory"}),
            "a: No such file or directory");
  EXPECT_EQ(pickLoadReason({}), "");
  CollectiveLibrary bare;
  EXPECT_EQ(ncclErrorText(bare, 3), "nccl error 3");
}

TEST(CollectiveLibrary, TheInstalledLibraryResolvesEveryEntryPointAndNamesItsOwnFailure) {
  std::string reason;
  auto lib = openCollectiveLibrary(Vendor::NVIDIA, reason, collectiveLibraryNames());
  ASSERT_NE(lib, nullptr) << reason;
  for (const void* entry : {reinterpret_cast<const void*>(lib->ncclGetErrorString),
                            reinterpret_cast<const void*>(lib->ncclGetVersion),
                            reinterpret_cast<const void*>(lib->ncclCommInitAll),
                            reinterpret_cast<const void*>(lib->ncclCommDestroy),
                            reinterpret_cast<const void*>(lib->ncclGroupStart),
                            reinterpret_cast<const void*>(lib->ncclGroupEnd),
                            reinterpret_cast<const void*>(lib->ncclAllReduce),
                            reinterpret_cast<const void*>(lib->ncclCommAbort)}) {
    EXPECT_NE(entry, nullptr);
  }
  EXPECT_EQ(lib->version, 22809);  // 2.28.9, the library our machines carry
  nccl::Comm comms[2] = {};
  const int devices[2] = {0, 1};
  const int status = lib->ncclCommInitAll(comms, 2, devices);
  EXPECT_EQ(ncclErrorText(*lib, status).rfind("unhandled cuda error", 0), 0u) << ncclErrorText(*lib, status);
}

TEST(CollectiveLibrary, AStandInWithoutItsVersionOpensAndOneWithoutTheAllReduceDoesNot) {
  std::string reason;
  auto lib = openCollectiveLibrary(Vendor::NVIDIA, reason, {XK_FAKE_NCCL_NO_VERSION});
  ASSERT_NE(lib, nullptr) << reason;
  EXPECT_EQ(lib->version, 0);
  EXPECT_EQ(openCollectiveLibrary(Vendor::NVIDIA, reason, {XK_FAKE_NCCL_NO_ALLREDUCE}), nullptr);
  EXPECT_EQ(reason, std::string(XK_FAKE_NCCL_NO_ALLREDUCE) + " lacks the collective entry points");
}

}  // namespace
}  // namespace xk::collective_library_test
