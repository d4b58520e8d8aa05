#include "core/gemm_inject.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace xk {

namespace {

const char* shapeWord(InjectShape shape) {
  switch (shape) {
    case InjectShape::element: return "element";
    case InjectShape::row: return "row";
    case InjectShape::column: return "column";
    case InjectShape::tile: return "tile";
  }
  return "element";
}

const char* shapeDescription(InjectShape shape) {
  return shape == InjectShape::tile ? "16x8 tile" : shapeWord(shape);
}

bool shapeFromWord(const std::string& word, InjectShape& shape) {
  static const InjectShape kShapes[] = {InjectShape::element, InjectShape::row, InjectShape::column,
                                        InjectShape::tile};
  for (InjectShape s : kShapes)
    if (word == shapeWord(s)) {
      shape = s;
      return true;
    }
  return false;
}

}  // namespace

InjectSpec parseGemmInject(const char* value) {
  InjectSpec spec = parseInjectSpec(value, kGemmInjectVariable, "element", "0 or 0:80000000");
  spec.mask = lowWordMask(spec, kGemmInjectVariable, value, "element");
  return spec;
}

ExactInject parseFp16Inject(const char* value) {
  ExactInject out;
  if (!value || !*value) return out;
  std::string text(value);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();

  const size_t colon = text.find(':');
  InjectShape shape = InjectShape::element;
  if (colon == std::string::npos || !shapeFromWord(text.substr(0, colon), shape)) {
    std::fprintf(stderr, "XK_FP16_INJECT=\"%s\" names no shape (element, row, column, tile) -- NOT armed.\n", value);
    return out;
  }
  const std::string word = text.substr(0, colon);
  std::string rest = text.substr(colon + 1);
  static constexpr const char kAlways[] = ":always";
  constexpr size_t kAlwaysLength = sizeof kAlways - 1;
  if (rest.size() > kAlwaysLength && rest.compare(rest.size() - kAlwaysLength, kAlwaysLength, kAlways) == 0) {
    out.always = true;
    rest.resize(rest.size() - kAlwaysLength);
  }
  const InjectSpec spec =
      parseInjectSpec(rest.c_str(), kFp16InjectVariable, word.c_str(), "row:17 or tile:5:80000000:always");
  out.index = spec.index;
  out.shape = shape;
  out.env_name = kFp16InjectVariable;
  out.mask = lowWordMask(spec, kFp16InjectVariable, rest.c_str(), word.c_str());
  return out;
}

ExactInject makeExactInject(const char* fp16_value, const InjectSpec& gemm_spec, int n) {
  ExactInject out = parseFp16Inject(fp16_value);
  if (!out.armed()) {
    out = ExactInject{};
    out.index = gemm_spec.index;
    const uint32_t low = static_cast<uint32_t>(gemm_spec.mask);
    out.mask = low == 0 ? 0x1 : low;
  }
  if (out.armed() && plannedInjectWords(out, n).empty()) {
    char note[256];
    std::snprintf(note, sizeof note,
                  "%s names %s %lld, past the exact FP16 product of %d x %d -- none of its words was corrupted, so "
                  "its clean result proves nothing about the detector.",
                  out.env_name, shapeDescription(out.shape), static_cast<long long>(out.index), n, n);
    out.note = note;
  }
  return out;
}

std::vector<uint64_t> plannedInjectWords(const ExactInject& inject, int n) {
  std::vector<uint64_t> words;
  if (!inject.armed() || n <= 0) return words;
  const uint64_t un = static_cast<uint64_t>(n);
  const uint64_t index = static_cast<uint64_t>(inject.index);
  switch (inject.shape) {
    case InjectShape::element:
      if (index < un * un) words.push_back(index);
      break;
    case InjectShape::row:
      if (index < un)
        for (uint64_t j = 0; j < un; ++j) words.push_back(index * un + j);
      break;
    case InjectShape::column:
      if (index < un)
        for (uint64_t i = 0; i < un; ++i) words.push_back(i * un + index);
      break;
    case InjectShape::tile: {
      const uint64_t per_row = un / 8;
      if (per_row == 0 || index >= (un / 16) * per_row) break;
      const uint64_t r0 = (index / per_row) * 16, c0 = (index % per_row) * 8;
      for (uint64_t i = 0; i < 16; ++i)
        for (uint64_t j = 0; j < 8; ++j) words.push_back((r0 + i) * un + c0 + j);
      break;
    }
  }
  return words;
}

std::string describeExactInject(const ExactInject& inject) {
  char text[256];
  std::snprintf(text, sizeof text, "%s %lld of the exact FP16 product XOR'd with 0x%x on the GPU before the readback, in %s (%s)",
                shapeDescription(inject.shape), static_cast<long long>(inject.index), inject.mask,
                inject.always ? "every call on the C1 input, the ladder's repeats included" : "the C1 input's last call",
                inject.env_name);
  return text;
}

}  // namespace xk
