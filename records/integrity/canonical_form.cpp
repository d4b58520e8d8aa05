#include "records/integrity/canonical_form.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/sha256.h"
#include "core/utf8.h"

namespace xk {
namespace {

using nlohmann::json;

// Calls fn on every scalar reached by walking members and elements depth first.
template <typename Fn>
void forEachLeaf(json& value, const Fn& fn) {
  if (value.is_structured()) {
    for (auto& child : value) forEachLeaf(child, fn);
  } else {
    fn(value);
  }
}

void copyOut(std::string_view text, char* buf, std::size_t size) {
  if (size == 0) return;
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
}

}  // namespace

void formatScientific14(double value, char* buf, std::size_t size) {
  char text[48];
  std::size_t len = 0;
  if (std::signbit(value)) text[len++] = '-';
  const double magnitude = std::fabs(value);
  if (std::isinf(magnitude)) {
    std::memcpy(text + len, "inf", 3);
    len += 3;
  } else if (std::isnan(magnitude)) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    const bool quiet = (bits & (uint64_t(1) << 51)) != 0;
    const uint64_t payload = bits & ((uint64_t(1) << 51) - 1);
    const char* word = !quiet ? "nan(snan)" : (std::signbit(value) && payload == 0) ? "nan(ind)" : "nan";
    std::memcpy(text + len, word, std::strlen(word));
    len += std::strlen(word);
  } else {
    // to_chars rounds the exact binary value as a correct %.14e does, and ignores the locale.
    auto res = std::to_chars(text + len, text + sizeof text, magnitude, std::chars_format::scientific, 14);
    len = std::size_t(res.ptr - text);
  }
  copyOut(std::string_view(text, len), buf, size);
}

std::string trimExponentZeros(const char* text) {
  const std::string_view s(text);
  const std::size_t e = s.find_first_of("eE");
  if (e == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, e + 1));
  std::string_view rest = s.substr(e + 1);
  char sign = '+';
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    sign = rest[0];
    rest.remove_prefix(1);
  }
  while (!rest.empty() && rest[0] == '0') rest.remove_prefix(1);
  out.push_back(sign);
  out.append(rest.empty() ? std::string_view("0") : rest);
  return out;
}

void canonV3(json& value) {
  forEachLeaf(value, [](json& leaf) {
    if (!leaf.is_number_float()) return;
    const double x = leaf.get<double>();
    if (!std::isfinite(x)) return;
    char buf[40];
    formatScientific14(x, buf, sizeof buf);
    leaf = trimExponentZeros(buf);
  });
}

void canonV2(json& value) {
  forEachLeaf(value, [](json& leaf) {
    if (!leaf.is_number_float()) return;
    const double x = leaf.get<double>();
    if (!std::isfinite(x)) return;
    char buf[32];
    formatScientific14(x, buf, sizeof buf);
    // from_chars reads as strtod does in the C locale; a result out of range leaves x as it was.
    double rounded = x;
    auto res = std::from_chars(buf, buf + std::strlen(buf), rounded);
    if (res.ec == std::errc() && std::isfinite(rounded)) leaf = rounded;
  });
}

std::string canonicalText(const json& doc, std::string_view algo) {
  json copy = doc;
  copy.erase("integrity");
  if (algo == kCanonV2) {
    canonV2(copy);
  } else {
    canonV3(copy);
  }
  std::string text = copy.dump(2, ' ', false, json::error_handler_t::replace);
  text.push_back('\n');
  return text;
}

std::string canonicalHash(const json& doc, std::string_view algo) { return sha256Hex(canonicalText(doc, algo)); }

void sanitizeStringValues(json& value) {
  forEachLeaf(value, [](json& leaf) {
    if (!leaf.is_string()) return;
    auto& s = leaf.get_ref<std::string&>();
    std::string clean = sanitizeUtf8(s);
    if (clean != s) s = std::move(clean);
  });
}

}  // namespace xk
