// The AMD code objects the build embeds: one per target of --version, each an AMD GPU ELF whose
// kernel symbols are exactly the kernels of the sources that have an AMD form.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/build_facts.h"
#include "core/child_process.h"
#include "hal/runtime/gpu_kernel.h"
#include "hal/runtime/probe_kernel.h"
#include "tests/support/temp_dir.h"

#ifdef XK_HAVE_HIP
namespace xk::hip_kernels {
std::span<const HipCodeObject> test_support();
}
#endif

namespace xk::hip_code_objects_test {
namespace {

#ifdef XK_HAVE_HIP

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, sep);) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// The kernels a source defines with an AMD form: the name of each body or device kernel.
std::set<std::string> kernelsDefinedIn(const std::string& sources) {
  std::set<std::string> names;
  const std::regex define(R"(XK_DEFINE_(BODY|DEVICE)_KERNEL\(\s*\w+\s*,\s*(\w+))");
  for (const std::string& path : split(sources, ',')) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    for (std::sregex_iterator it(s.begin(), s.end(), define), end; it != end; ++it) names.insert((*it)[2]);
  }
  return names;
}

// The kernels of a code object as the LLVM object tools list them: a kernel is a global
// function with its ".kd" descriptor beside it.
std::set<std::string> kernelSymbols(const HipCodeObject& object, const test::TempDir& dir) {
  const std::string path = dir.write(std::string(object.target) + ".co",
                                     std::string(reinterpret_cast<const char*>(object.begin),
                                                 static_cast<size_t>(object.end - object.begin)));
  int32_t code = -1;
  const std::string listing = runCaptured({XK_HIP_READELF, "--symbols", "--wide", path}, &code);
  EXPECT_EQ(code, 0) << listing;
  std::set<std::string> functions, descriptors;
  for (const std::string& line : split(listing, '\n')) {
    std::vector<std::string> f;
    std::stringstream words(line);
    for (std::string w; words >> w;) f.push_back(w);
    if (f.size() < 8 || f[4] != "GLOBAL") continue;
    if (f[3] == "FUNC") functions.insert(f[7]);
    if (f[3] == "OBJECT" && f[7].size() > 3 && f[7].ends_with(".kd")) descriptors.insert(f[7].substr(0, f[7].size() - 3));
  }
  EXPECT_EQ(functions, descriptors) << listing;
  return functions;
}

TEST(HipCodeObjects, OnePerTargetOfTheVersionTextEachHoldingEveryKernelWithAnAmdForm) {
  struct Set {
    const char* name;
    std::span<const HipCodeObject> objects;
    const char* sources;
  };
  const Set sets[] = {
      {"program", hip_kernels::program(), XK_HIP_PROGRAM_SOURCES},
      {"test kernels", hip_kernels::test_support(), XK_HIP_TEST_SOURCES},
  };
  const std::vector<std::string> targets = split(hipArchitectures(), ' ');
  ASSERT_FALSE(targets.empty());
  test::TempDir dir;
  for (const Set& set : sets) {
    SCOPED_TRACE(set.name);
    const std::set<std::string> expected = kernelsDefinedIn(set.sources);
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(set.objects.size(), targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
      const HipCodeObject& o = set.objects[i];
      SCOPED_TRACE(o.target);
      EXPECT_EQ(o.target, targets[i]);
      ASSERT_GT(o.end - o.begin, 64);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.begin), 4), "\x7f" "ELF");
      EXPECT_EQ(o.begin[18] | (o.begin[19] << 8), 0xe0);  // machine: AMD GPU
      EXPECT_EQ(kernelSymbols(o, dir), expected);
    }
  }
}

TEST(HipCodeObjects, TheProbeAndSpinKernelsHaveTheirAmdForm) {
  const std::set<std::string> program = kernelsDefinedIn(XK_HIP_PROGRAM_SOURCES);
  EXPECT_TRUE(program.contains("addKernel"));
  EXPECT_TRUE(program.contains("spinKernel"));
  ASSERT_NE(kAddKernel.hip, nullptr);
  EXPECT_STREQ(kAddKernel.hip->symbol, "addKernel");
  EXPECT_EQ(kAddKernel.hip->objects, &hip_kernels::program);
}

#else

TEST(HipCodeObjects, ABuildWithoutHipccCarriesNoAmdDeviceCode) {
  EXPECT_STREQ(hipArchitectures(), "");
  EXPECT_EQ(kAddKernel.hip, nullptr);
}

#endif

}  // namespace
}  // namespace xk::hip_code_objects_test
