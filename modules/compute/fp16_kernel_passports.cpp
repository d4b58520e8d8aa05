#include "modules/compute/fp16_kernel_passports.h"

#include "modules/compute/fp16_exact_kernels.h"

namespace xk {

Fp16PassportVerdict matchFp16Passport(const Fp16KernelCode& code, std::span<const Fp16PassportRow> rows) {
  Fp16PassportVerdict v;
  if (code.arch == 0) {
    v.kind = PassportKind::not_checked;
    v.note = "the card's architecture could not be read (" + code.arch_error + ")";
    return v;
  }
  v.arch = code.arch;
  for (const Fp16PassportRow& r : rows)
    if (r.arch == code.arch) {
      v.row = &r;
      break;
    }
  if (v.row == nullptr) {
    v.kind = PassportKind::unconfirmed;
    return v;
  }
  if (!code.force_ptx_jit.empty())
    v.note = "CUDA_FORCE_PTX_JIT=" + code.force_ptx_jit +
             " asks the driver to compile our kernel from PTX, machine code no card of class " + archName(code.arch) +
             " ran, and the runtime describes that code as the native cubin: which one runs is not known";
  else if (!code.error.empty())
    v.note = "the CUDA runtime could not describe our kernel's machine code on this card (" + code.error + ")";
  else if (code.code_version != code.arch)
    v.note = "this build carries no " + archName(code.arch) + " machine code of our kernel: the driver would run " +
             archName(code.code_version) + " code, which no card of the class ran";
  else if (code.ptx_version != code.arch)
    v.note = ptxVersionReason(code.arch, code.ptx_version);
  v.kind = v.note.empty() ? PassportKind::confirmed : PassportKind::not_checked;
  return v;
}

Fp16PassportVerdict checkFp16KernelPassport(GpuRuntime& rt) {
  Fp16KernelCode code;
  int device = 0, major = 0, minor = 0;
  int st = rt.getDevice(&device);
  if (st == gpu_status::kSuccess) st = rt.deviceGetAttribute(&major, DeviceAttr::ComputeCapabilityMajor, device);
  if (st == gpu_status::kSuccess) st = rt.deviceGetAttribute(&minor, DeviceAttr::ComputeCapabilityMinor, device);
  if (st == gpu_status::kSuccess) {
    code.arch = major * 10 + minor;
  } else {
    code.arch_error = rt.errorString(st);
    rt.getLastError();
  }
  code.force_ptx_jit = forcePtxJitText();
  FuncAttributes attributes;
  if (int fst = rt.funcGetAttributes(&attributes, kFp16ExactMma)) {
    code.error = rt.errorString(fst);
    rt.getLastError();
  } else {
    code.code_version = attributes.binary_version;
    code.ptx_version = attributes.ptx_version;
  }
  return matchFp16Passport(code);
}

bool hasWgmmaHash(const Fp16PassportRow& row) {
  return row.wgmma_sass_sha256 != nullptr && row.wgmma_sass_sha256[0] != '\0';
}

void checkWgmmaPassport(const WgmmaKernelInfo& info, Fp16PassportVerdict& verdict) {
  if (verdict.kind != PassportKind::confirmed || verdict.row == nullptr || !hasWgmmaHash(*verdict.row)) return;
  if (!info.error.empty()) {
    verdict.kind = PassportKind::not_checked;
    verdict.note = "the CUDA runtime could not describe our wgmma kernel's machine code on this card (" + info.error + ")";
  } else if (info.code_version == verdict.arch && info.ptx_version == verdict.arch) {
    verdict.wgmma_confirmed = true;
  } else {
    verdict.kind = PassportKind::not_checked;
    verdict.note = "the passport's row holds our wgmma kernel's hash, and this build carries no " +
                   archName(verdict.arch) + "a machine code of it";
  }
}

std::vector<std::string> passportModels(const Fp16PassportRow& row) {
  std::vector<std::string> names;
  const std::string text = row.models != nullptr ? row.models : "";
  size_t start = 0;
  while (start < text.size()) {
    const size_t bar = text.find('|', start);
    const size_t end = bar == std::string::npos ? text.size() : bar;
    names.push_back(text.substr(start, end - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return names;
}

bool passportConfirmsModel(const Fp16PassportRow& row, const std::string& model) {
  if (model.empty()) return false;
  for (const std::string& name : passportModels(row))
    if (name == model) return true;
  return false;
}

std::string modelClassNote(const Fp16PassportRow& row, const std::string& model) {
  std::string names;
  for (const std::string& name : passportModels(row)) names += (names.empty() ? "" : ", ") + name;
  const std::string subject =
      model.empty() ? "this card's model name was not read, so it" : "this card model (" + model + ")";
  return subject + " is not among the models the exact FP16 passport of class " + archName(row.arch) +
         " was confirmed on (" + (names.empty() ? "none named" : names) +
         "): the class's answer stands on other models of its architecture";
}

std::string notCoveredNote(int arch) {
  return "exact FP16 check: not covered on this architecture (" + archName(arch) +
         " has no passport row), so FP16 was checked against the backend's tolerance";
}

std::string c6LeftOutNote(const Fp16PassportRow& row) {
  if (row.specials_seen != nullptr && *row.specials_seen != '\0') return {};
  return "family C6 (subnormals, infinities, NaN) left out of the plan: no card of class " + archName(row.arch) +
         " has been seen to give the model's words on it (passport specials_seen), so it is not checked rather than "
         "judged by a guess";
}

}  // namespace xk
