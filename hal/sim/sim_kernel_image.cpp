#include "hal/sim/sim_kernel_image.h"

#include <cctype>
#include <cstdlib>
#include <string>

namespace xk {
namespace {

// One entry such as "90a-real"; answers false for a text that names no architecture.
bool parseEntry(std::string_view e, std::vector<CudaImage>* out) {
  size_t i = 0;
  int arch = 0;
  while (i < e.size() && std::isdigit(static_cast<unsigned char>(e[i])) && i < 3) arch = arch * 10 + (e[i++] - '0');
  if (i == 0 || arch < 10) return false;
  char variant = 0;
  if (i < e.size() && (e[i] == 'a' || e[i] == 'f')) variant = e[i++];
  std::string_view rest = e.substr(i);
  bool real = rest.empty() || rest == "-real";
  bool virt = rest.empty() || rest == "-virtual";
  if (!real && !virt) return false;
  if (real) out->push_back(CudaImage{arch, variant, false});
  if (virt) out->push_back(CudaImage{arch, variant, true});
  return true;
}

// Machine code of `img` runs on a card of architecture `card`.
bool codeRuns(const CudaImage& img, int card) {
  if (img.variant == 'a') return img.arch == card;
  return img.arch / 10 == card / 10 && img.arch % 10 <= card % 10;
}

// PTX of `img` compiles for a card of architecture `card`.
bool ptxCompiles(const CudaImage& img, int card) {
  if (img.variant == 'a') return img.arch == card;
  if (img.variant == 'f') return img.arch / 10 == card / 10 && img.arch % 10 <= card % 10;
  return img.arch <= card;
}

// Of two candidates of one architecture the more specific code is preferred: 'a', then 'f'.
int specificity(char variant) { return variant == 'a' ? 2 : variant == 'f' ? 1 : 0; }

bool better(const CudaImage& a, const CudaImage* best) {
  if (!best) return true;
  if (a.arch != best->arch) return a.arch > best->arch;
  return specificity(a.variant) > specificity(best->variant);
}

}  // namespace

std::vector<CudaImage> parseCudaArchitectures(std::string_view text) {
  std::vector<CudaImage> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of(" ;,\t\n", pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) parseEntry(text.substr(pos, end - pos), &out);
    pos = end + 1;
  }
  return out;
}

std::optional<LoadedImage> loadKernelImage(const std::vector<CudaImage>& images, int major, int minor,
                                           bool force_ptx_jit) {
  if (major <= 0 || minor < 0 || minor > 9) return std::nullopt;
  const int card = major * 10 + minor;
  const CudaImage* best = nullptr;
  if (!force_ptx_jit) {
    for (const CudaImage& img : images) {
      if (!img.ptx && codeRuns(img, card) && better(img, best)) best = &img;
    }
    if (best) return LoadedImage{best->arch, best->arch, false};
  }
  for (const CudaImage& img : images) {
    if (img.ptx && ptxCompiles(img, card) && better(img, best)) best = &img;
  }
  if (best) return LoadedImage{card, best->arch, true};
  return std::nullopt;
}

bool forcesPtxJit(const char* value) {
  if (!value) return false;
  return std::strtol(value, nullptr, 10) != 0;
}

}  // namespace xk
