/*
 * Checks how a description of the FP16 kernel's machine code is matched against the passport
 * table, and that the table still describes what this build carries. matchFp16Passport picks a row
 * and gives a verdict, and checkWgmmaPassport then refines that same verdict in place, so the two
 * run in that order. Hand-built descriptions drive most cases, and a simulated card drives the
 * path from the runtime to a verdict. The final test compares the rows' digests with those the
 * build recorded, and skips when there is nothing to compare.
 */
#include "modules/compute/fp16_kernel_passports.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/build_facts.h"
#include "hal/sim/sim_runtime.h"
#include "tests/support/sim_nvidia_card.h"

namespace xk::fp16_kernel_passports_test {
namespace {

// Describes a kernel whose machine code and PTX were both made for the card's own architecture,
// with no error and no forced JIT. The cases below start from it and change one field, so a
// different verdict comes from that field.
Fp16KernelCode native(int arch) {
  Fp16KernelCode code;
  code.arch = arch;
  code.code_version = arch;
  code.ptx_version = arch;
  return code;
}

// Returns a reference into the table, so the rows must outlive the loop. A missing architecture
// throws, which fails the test before a caller can read a row that is not there.
const Fp16PassportRow& row(int arch) {
  for (const Fp16PassportRow& r : fp16KernelPassports())
    if (r.arch == arch) return r;
  throw std::runtime_error("no row");
}

// Accepts exactly 64 lowercase hex digits, the 32 bytes of a SHA-256. The null check must come
// before strlen, which cannot take a null pointer.
bool isDigest(const char* s) {
  if (s == nullptr || std::strlen(s) != 64) return false;
  for (const char* p = s; *p; ++p)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  return true;
}

TEST(Fp16KernelPassports, RowsCarryDigestsAndTheWgmmaDigestOnlyOnHopper) {
  const auto rows = fp16KernelPassports();
  ASSERT_EQ(rows.size(), 5u);
  for (const Fp16PassportRow& r : rows) {
    EXPECT_TRUE(isDigest(r.sass_sha256)) << r.arch;
    EXPECT_EQ(hasWgmmaHash(r), r.arch == 90) << r.arch;
    if (hasWgmmaHash(r)) {
      EXPECT_TRUE(isDigest(r.wgmma_sass_sha256));
    }
  }
  // Two rows may hold the same digest: sm_86 and sm_89 stay separate rows although their machine
  // code is identical.
  EXPECT_STREQ(row(86).sass_sha256, row(89).sass_sha256);
}

TEST(Fp16KernelPassports, VerdictsOfTheDescribedCode) {
  Fp16KernelCode unread;
  unread.arch_error = "no CUDA-capable device is detected";
  Fp16KernelCode jit = native(86);
  // All three version numbers still agree here, so the verdict can come only from the forced-JIT
  // setting.
  jit.force_ptx_jit = "1";
  Fp16KernelCode refused = native(86);
  refused.error = "invalid device function";
  Fp16KernelCode sm120_on_121 = native(120);
  sm120_on_121.code_version = 86;
  Fp16KernelCode from_ptx = native(89);
  from_ptx.ptx_version = 86;
  const struct {
    const char* what;
    Fp16KernelCode code;
    // The table separates unconfirmed, an architecture that was read but has no row, from
    // not_checked, where the architecture was not read or the row's digest cannot be said to
    // describe the code that runs.
    PassportKind kind;
    int row_arch;  // 0: no row
    std::string note;
  } cases[] = {
      {"architecture unread", unread, PassportKind::not_checked, 0,
       "the card's architecture could not be read (no CUDA-capable device is detected)"},
      {"sm_75 has no row", native(75), PassportKind::unconfirmed, 0, ""},
      {"native sm_86", native(86), PassportKind::confirmed, 86, ""},
      {"forced PTX JIT", jit, PassportKind::not_checked, 86,
       "CUDA_FORCE_PTX_JIT=1 asks the driver to compile our kernel from PTX, machine code no card of class sm_86 "
       "ran, and the runtime describes that code as the native cubin: which one runs is not known"},
      {"attributes refused", refused, PassportKind::not_checked, 86,
       "the CUDA runtime could not describe our kernel's machine code on this card (invalid device function)"},
      {"other binary", sm120_on_121, PassportKind::not_checked, 120,
       "this build carries no sm_120 machine code of our kernel: the driver would run sm_86 code, which no card of "
       "the class ran"},
      {"other PTX", from_ptx, PassportKind::not_checked, 89,
       "our kernel's sm_89 machine code was made from compute_86 PTX -- by the driver or another build line -- not "
       "the code the passport's hash holds"},
  };
  for (const auto& c : cases) {
    const Fp16PassportVerdict v = matchFp16Passport(c.code);
    EXPECT_EQ(v.kind, c.kind) << c.what;
    // A not_checked verdict keeps its row when the architecture has one, so a null row means only
    // that no row was found. Null is compared as 0.
    EXPECT_EQ(v.row == nullptr ? 0 : v.row->arch, c.row_arch) << c.what;
    EXPECT_EQ(v.note, c.note) << c.what;
    EXPECT_FALSE(v.wgmma_confirmed) << c.what;
  }
  // The sm_75 verdict above has an empty note; the text for an architecture without a row comes
  // from this function.
  EXPECT_EQ(notCoveredNote(75),
            "exact FP16 check: not covered on this architecture (sm_75 has no passport row), so FP16 was checked "
            "against the backend's tolerance");
}

// An empty error means the runtime could describe the kernel. The refused cases pass 0 for both
// versions, because nothing was read.
WgmmaKernelInfo wgmma(const char* error, int code_version, int ptx_version) {
  WgmmaKernelInfo info;
  info.error = error;
  info.code_version = code_version;
  info.ptx_version = ptx_version;
  return info;
}

TEST(Fp16KernelPassports, WgmmaCodeRefinesOnlyAConfirmedHopperVerdict) {
  // The refusal appears twice on purpose. On sm_90 it lowers the verdict to not_checked, but on
  // sm_86 the row has no wgmma digest, so the same refusal changes nothing. The "no sm_90a code"
  // case has matching machine code and fails on its PTX version alone, 80 instead of 90.
  const struct {
    const char* what;
    int arch;
    WgmmaKernelInfo info;
    PassportKind kind;
    bool confirmed;
    std::string note;
  } cases[] = {
      {"native sm_90a code", 90, wgmma("", 90, 90), PassportKind::confirmed, true, ""},
      {"refused", 90, wgmma("invalid device function", 0, 0), PassportKind::not_checked, false,
       "the CUDA runtime could not describe our wgmma kernel's machine code on this card (invalid device function)"},
      {"no sm_90a code", 90, wgmma("", 90, 80), PassportKind::not_checked, false,
       "the passport's row holds our wgmma kernel's hash, and this build carries no sm_90a machine code of it"},
      {"row without a wgmma digest", 86, wgmma("invalid device function", 0, 0), PassportKind::confirmed, false, ""},
  };
  for (const auto& c : cases) {
    Fp16PassportVerdict v = matchFp16Passport(native(c.arch));
    checkWgmmaPassport(c.info, v);
    EXPECT_EQ(v.kind, c.kind) << c.what;
    EXPECT_EQ(v.wgmma_confirmed, c.confirmed) << c.what;
    EXPECT_EQ(v.note, c.note) << c.what;
  }
  // A good wgmma description must not lift a verdict that was not confirmed before. The setting
  // here differs from the "1" used earlier and still leads to not_checked.
  Fp16PassportVerdict jit = matchFp16Passport([] {
    Fp16KernelCode code = native(90);
    code.force_ptx_jit = "(empty)";
    return code;
  }());
  // Copied before the call, because checkWgmmaPassport changes the verdict it is given.
  const std::string note = jit.note;
  checkWgmmaPassport(wgmma("", 90, 90), jit);
  EXPECT_EQ(jit.kind, PassportKind::not_checked);
  EXPECT_EQ(jit.note, note);
}

TEST(Fp16KernelPassports, ModelsAreNamedExactly) {
  // The whole name must match, case included. "RTX 3060 Ti" passes because the row lists it
  // separately from "RTX 3060", and the lowercase spelling of a listed model is refused.
  EXPECT_TRUE(passportConfirmsModel(row(86), "NVIDIA GeForce RTX 3060 Ti"));
  EXPECT_FALSE(passportConfirmsModel(row(86), "NVIDIA GeForce RTX 3080"));
  EXPECT_FALSE(passportConfirmsModel(row(86), "nvidia geforce rtx 3060"));
  EXPECT_FALSE(passportConfirmsModel(row(86), ""));
  EXPECT_EQ(modelClassNote(row(86), "NVIDIA GeForce RTX 3080"),
            "this card model (NVIDIA GeForce RTX 3080) is not among the models the exact FP16 passport of class sm_86 "
            "was confirmed on (NVIDIA GeForce RTX 3060, NVIDIA GeForce RTX 3060 Ti, NVIDIA GeForce RTX 3090, NVIDIA "
            "A40): the class's answer stands on other models of its architecture");
  // Only an empty name at the end is dropped. "A|" gives one name, but "A||B" gives A, an empty
  // name and B, and "|A" gives an empty name and A.
  const struct {
    const char* models;
    size_t names;
  } splits[] = {{"", 0}, {"A", 1}, {"A|", 1}, {"A||B", 3}, {"|A", 2}};
  for (const auto& s : splits) {
    Fp16PassportRow r{.arch = 1};
    r.models = s.models;
    EXPECT_EQ(passportModels(r).size(), s.names) << s.models;
  }
  // With no models and an empty card name, both fallback wordings appear in one note: "was not
  // read" and "none named".
  Fp16PassportRow none{.arch = 75};
  EXPECT_EQ(modelClassNote(none, ""),
            "this card's model name was not read, so it is not among the models the exact FP16 passport of class "
            "sm_75 was confirmed on (none named): the class's answer stands on other models of its architecture");
}

TEST(Fp16KernelPassports, TheSimulatedCardDescribesItsOwnArchitecture) {
  // The variable may be set in the shell that runs the tests, and forced JIT would turn the sm_86
  // verdict into not_checked.
  unsetenv("CUDA_FORCE_PTX_JIT");
  for (int cc : {75, 86}) {
    // The runtime below is a reference obtained from this machine, so the machine is declared
    // first and lives through the checks.
    SimMachine machine(test::oneNvidiaCard(cc));
    GpuRuntime& rt = machine.runtime(Vendor::NVIDIA);
    ASSERT_EQ(rt.setDevice(0), 0);
    const Fp16PassportVerdict v = checkFp16KernelPassport(rt);
    EXPECT_EQ(v.arch, cc);
    EXPECT_EQ(v.kind, cc == 86 ? PassportKind::confirmed : PassportKind::unconfirmed) << v.note;
  }
}

}  // namespace
}  // namespace xk::fp16_kernel_passports_test

namespace xk::fp16_kernel_passports_test {
namespace {

// The digest this build made of a kernel's machine code on one architecture; empty when the build
// carries no such code.
std::string builtDigest(std::string_view kernel, const std::string& arch) {
  for (const KernelDigest& d : kernelDigests()) {
    if (kernel == d.kernel && arch == d.arch) return d.sha256;
  }
  return "";
}

// A passport row describes machine code: when this build's compiler makes different code of the
// kernel for a row's architecture, the row no longer describes what the program runs, and the
// rows must be confirmed again before the digests are updated.
TEST(Fp16KernelPassports, RowsHoldTheDigestsOfTheCodeThisBuildCarries) {
  // A build without digests cannot be compared. That fails when CI is set and the build names CUDA
  // architectures, since digests are then expected; elsewhere the test is skipped with the reason.
  if (kernelDigests().empty()) {
    if (std::getenv("CI") && cudaArchitectures()[0] != '\0') FAIL() << kernelDigestsNote();
    GTEST_SKIP() << kernelDigestsNote();
  }
  int compared = 0;
  for (const Fp16PassportRow& row : fp16KernelPassports()) {
    const std::string arch = "sm_" + std::to_string(row.arch);
    if (const std::string built = builtDigest("fp16ExactMma", arch); !built.empty()) {
      EXPECT_EQ(built, row.sass_sha256) << arch;
      ++compared;
    }
    if (hasWgmmaHash(row)) {
      // The wgmma kernel's digest is looked up under the architecture name with an "a" added, so
      // row 90 reads "sm_90a" here and "sm_90" for the other kernel.
      if (const std::string built = builtDigest("fp16ExactWgmma", arch + "a"); !built.empty()) {
        EXPECT_EQ(built, row.wgmma_sass_sha256) << arch << "a";
        ++compared;
      }
    }
  }
  // Without this the test would pass having compared nothing, for example in a build for
  // architectures that have no row.
  if (compared == 0) GTEST_SKIP() << "this build carries none of the rows' architectures";
}

}  // namespace
}  // namespace xk::fp16_kernel_passports_test
