#include "hal/telemetry/amdgpu_sysfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace xk {

namespace fs = std::filesystem;

namespace {

// Attribute files are one page; the bad-page list may be long but is still bounded.
constexpr size_t kMaxAttributeBytes = 64 * 1024;
constexpr size_t kMaxBadPagesBytes = 16 * 1024 * 1024;

std::optional<std::string> readBounded(const fs::path& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

std::string firstWord(const std::string& text) {
  const char* blanks = " \t\r\n";
  size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) return {};
  size_t end = text.find_first_of(blanks, begin);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// A hwmon file as a signed decimal integer; -1 when it cannot be read or parsed.
int64_t hwmonValue(const fs::path& dir, const char* name) {
  std::optional<std::string> text = readBounded(dir / name, kMaxAttributeBytes);
  if (!text) return -1;
  std::string word = firstWord(*text);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size() || word.empty()) return -1;
  return value;
}

float microwattsToWatts(int64_t value) { return value < 1 ? 0.0f : static_cast<float>(value / 1e6); }

std::string trim(std::string_view text) {
  const char* blanks = " \t\r";
  size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(blanks);
  return std::string(text.substr(begin, end - begin + 1));
}

bool isHexNumber(const std::string& field) {
  if (field.size() < 3 || field[0] != '0' || field[1] != 'x') return false;
  return std::all_of(field.begin() + 2, field.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

PcieLinkReading noLink(ReadingState state) {
  PcieLinkReading r;
  r.state = state;
  return r;
}

}  // namespace

HwmonPower readHwmonPower(const std::string& address) {
  std::optional<std::string> device = pciDeviceDirectory(address);
  if (!device) return {};
  const fs::path hwmon = fs::path(*device) / "hwmon";
  std::error_code ec;
  if (!fs::is_directory(hwmon, ec)) return {};
  fs::directory_iterator it(hwmon, ec);
  // A failed step ends the walk: the entries seen so far are all that can be trusted.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path dir = it->path();
    const int64_t cap_max = hwmonValue(dir, "power1_cap_max");
    const int64_t cap_default = hwmonValue(dir, "power1_cap_default");
    const int64_t cap = hwmonValue(dir, "power1_cap");
    const int64_t input = hwmonValue(dir, "power1_input");
    const int64_t average = hwmonValue(dir, "power1_average");
    const int64_t power = average >= 1 ? average : input;
    HwmonPower found{microwattsToWatts(power), microwattsToWatts(cap), microwattsToWatts(cap_default),
                     microwattsToWatts(cap_max)};
    if (found.power_w > 0 || found.cap_w > 0) return found;
  }
  return {};
}

std::optional<std::string> readCardFile(const std::string& address, const char* name) {
  std::optional<std::string> device = pciDeviceDirectory(address);
  if (!device) return std::nullopt;
  return readBounded(fs::path(*device) / name, kMaxAttributeBytes);
}

std::optional<uint64_t> readCardNumber(const std::string& address, const char* name, int base) {
  std::optional<std::string> text = readCardFile(address, name);
  if (!text) return std::nullopt;
  std::string word = firstWord(*text);
  const char* begin = word.data();
  const char* end = word.data() + word.size();
  if (base == 16 && word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) begin += 2;
  uint64_t value = 0;
  auto [stop, ec] = std::from_chars(begin, end, value, base);
  if (begin == end || ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

BadPagesFile readBadPagesFile(const std::string& address) {
  BadPagesFile file;
  std::optional<std::string> device = pciDeviceDirectory(address);
  if (!device) {
    file.open_error = ENOENT;
    return file;
  }
  const std::string path = (fs::path(*device) / "ras" / "gpu_vram_bad_pages").string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    file.open_error = errno;
    return file;
  }
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || file.text.size() + static_cast<size_t>(got) > kMaxBadPagesBytes) {
      file.read_failed = true;
      file.text.clear();
      break;
    }
    file.text.append(buffer, static_cast<size_t>(got));
    if (static_cast<size_t>(got) < sizeof buffer) break;
  }
  ::close(fd);
  return file;
}

std::optional<BadPageCounts> parseBadPages(const std::string& text) {
  BadPageCounts counts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = trim(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) return std::nullopt;
    const std::string page = trim(std::string_view(line).substr(0, first));
    const std::string size = trim(std::string_view(line).substr(first + 1, second - first - 1));
    const std::string flag = trim(std::string_view(line).substr(second + 1));
    if (!isHexNumber(page) || !isHexNumber(size)) return std::nullopt;
    if (flag == "R") {
      ++counts.reserved;
    } else if (flag == "P") {
      ++counts.pending;
    } else if (flag == "F") {
      ++counts.unreservable;
    } else {
      return std::nullopt;
    }
  }
  return counts;
}

uint32_t pcieGenerationOfSpeed(const std::string& text) {
  static constexpr struct {
    const char* prefix;
    uint32_t generation;
  } kSpeeds[] = {{"2.5 GT/s", 1}, {"5.0 GT/s", 2},   {"5 GT/s", 2},    {"8.0 GT/s", 3},  {"8 GT/s", 3},
                 {"16.0 GT/s", 4}, {"16 GT/s", 4}, {"32.0 GT/s", 5}, {"32 GT/s", 5}};
  for (const auto& speed : kSpeeds) {
    if (text.rfind(speed.prefix, 0) == 0) return speed.generation;
  }
  return 0;
}

uint32_t pcieWidthOfText(const std::string& text) {
  static constexpr const char* kWidths[] = {"1", "2", "4", "8", "12", "16", "32"};
  for (const char* width : kWidths) {
    if (text == width) return static_cast<uint32_t>(std::stoul(width));
  }
  return 0;
}

PcieLinkReading pcieLinkFromSysfs(const std::vector<SysfsPciDevice>& records) {
  if (records.empty()) return noLink(ReadingState::not_supported);
  const size_t i = static_cast<size_t>(countAmdInternalBridges(records));
  if (i >= records.size()) return noLink(ReadingState::not_supported);
  const SysfsPciDevice& port = records[i];
  PcieLinkReading r;
  r.current_gen = pcieGenerationOfSpeed(port.current_link_speed);
  r.current_width = pcieWidthOfText(port.current_link_width);
  r.max_gen = pcieGenerationOfSpeed(port.max_link_speed);
  r.max_width = pcieWidthOfText(port.max_link_width);
  if (r.current_gen != 0 && r.current_width != 0 && i + 1 < records.size()) {
    const uint32_t g = pcieGenerationOfSpeed(records[i + 1].max_link_speed);
    const uint32_t w = pcieWidthOfText(records[i + 1].max_link_width);
    if ((g == 0 || g >= r.current_gen) && (w == 0 || w >= r.current_width)) {
      if (g != 0) r.max_gen = std::min(r.max_gen, g);
      if (w != 0) r.max_width = std::min(r.max_width, w);
    }
  }
  if (r.current_gen == 0 && r.current_width == 0 && r.max_gen == 0 && r.max_width == 0) {
    return noLink(ReadingState::not_supported);
  }
  r.current_gen_state = r.current_gen == 0 ? ReadingState::not_supported : ReadingState::collected;
  r.current_width_state = r.current_width == 0 ? ReadingState::not_supported : ReadingState::collected;
  r.link_state = r.current_gen == 0 && r.current_width == 0 ? ReadingState::not_supported : ReadingState::collected;
  r.counters_state = ReadingState::not_supported;
  r.counter_mask = 0;
  r.state = ReadingState::collected;
  return r;
}

}  // namespace xk
