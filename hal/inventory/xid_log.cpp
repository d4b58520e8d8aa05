#include "hal/inventory/xid_log.h"

#include <cctype>
#include <limits>

namespace xk {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int32_t numberAfterKey(const std::string& line, const std::string& key, size_t start) {
  if (start > line.size()) return -1;
  size_t pos = line.find(key, start);
  if (pos == std::string::npos) return -1;
  pos += key.size();
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == ':' || line[pos] == ',')) ++pos;
  if (pos >= line.size() || !isDigit(line[pos])) return -1;
  int64_t value = 0;
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  for (; pos < line.size() && isDigit(line[pos]); ++pos) {
    value = value * 10 + (line[pos] - '0');
    if (value > kMax) value = kMax;
  }
  return static_cast<int32_t>(value);
}

double lineUptime(const std::string& line) {
  size_t open = line.find('[');
  if (open == std::string::npos) return -1.0;
  size_t close = line.find(']', open + 1);
  if (close == std::string::npos) return -1.0;
  size_t pos = open + 1;
  while (pos < close && line[pos] == ' ') ++pos;
  double whole = 0;
  uint64_t fraction = 0;
  double scale = 1;
  bool seen_digit = false;
  bool seen_point = false;
  for (; pos < close; ++pos) {
    char c = line[pos];
    if (isDigit(c)) {
      seen_digit = true;
      if (!seen_point) {
        whole = whole * 10 + (c - '0');
      } else if (scale < 1e18) {  // further digits are below double precision
        fraction = fraction * 10 + static_cast<uint64_t>(c - '0');
        scale *= 10;
      }
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      return -1.0;
    }
  }
  if (!seen_digit) return -1.0;
  return whole + static_cast<double>(fraction) / scale;
}

double newestUptime(const std::vector<std::string>& lines) {
  double newest = -1.0;
  for (const std::string& line : lines) {
    double t = lineUptime(line);
    if (t > newest) newest = t;
  }
  return newest;
}

std::string normaliseXidBusId(const std::string& text) {
  std::string lowered;
  for (char c : text) {
    if (c == '.') break;
    lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::vector<std::string> parts(1);
  for (char c : lowered) {
    if (c == ':') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  if (parts.size() < 3) return "";
  std::string domain = parts[parts.size() - 3];
  size_t first = domain.find_first_not_of('0');
  domain = first == std::string::npos ? "0" : domain.substr(first);
  if (domain.size() < 4) domain.insert(0, 4 - domain.size(), '0');
  return domain + ":" + parts[parts.size() - 2] + ":" + parts[parts.size() - 1];
}

std::optional<XidDramLocation> parseXidDramLocation(const std::string& line) {
  if (line.find("Xid") == std::string::npos) return std::nullopt;
  int32_t code = numberAfterKey(line, "): ", 0);
  if (code < 0) return std::nullopt;
  XidDramLocation location;
  location.code = code;
  location.subpartition = numberAfterKey(line, "subpartition", 0);
  int32_t partition = numberAfterKey(line, "FBPA", 0);
  if (partition < 0) {
    // The first "partition" that is not the tail of "subpartition".
    for (size_t pos = line.find("partition"); pos != std::string::npos; pos = line.find("partition", pos + 1)) {
      if (pos >= 3 && line.compare(pos - 3, 3, "sub") == 0) continue;
      partition = numberAfterKey(line, "partition", pos);
      break;
    }
  }
  if (partition < 0) return std::nullopt;
  location.partition = partition;
  size_t phys = line.find("physAddr");
  if (phys != std::string::npos) {
    size_t hex = line.find("0x", phys);
    if (hex != std::string::npos) {
      uint64_t value = 0;
      int digits = 0;
      for (size_t pos = hex + 2; pos < line.size() && hexValue(line[pos]) >= 0; ++pos, ++digits) {
        value = (value << 4) | static_cast<uint64_t>(hexValue(line[pos]));
      }
      if (digits > 0) location.phys_addr = value;
    }
  }
  return location;
}

std::optional<XidLogEvent> parseXidLine(const std::string& line) {
  if (line.size() <= 2) return std::nullopt;
  size_t xid = line.find("Xid");
  if (xid == std::string::npos) return std::nullopt;
  size_t open = line.find('(', xid);
  if (open == std::string::npos) return std::nullopt;
  size_t close = line.find(')', open + 1);
  if (close == std::string::npos) return std::nullopt;
  int32_t code = numberAfterKey(line, "): ", xid);
  if (code < 0) return std::nullopt;
  XidLogEvent event;
  event.code = code;
  event.pci_bus_id = normaliseXidBusId(line.substr(open + 1, close - open - 1));
  event.uptime_s = lineUptime(line);
  event.dram = parseXidDramLocation(line);
  return event;
}

std::optional<std::vector<XidLogEvent>> xidEventsForCard(const std::vector<std::string>& lines,
                                                         const std::string& address) {
  std::string key = normaliseXidBusId(address);
  if (key.empty()) return std::nullopt;
  std::vector<XidLogEvent> events;
  for (const std::string& line : lines) {
    std::optional<XidLogEvent> event = parseXidLine(line);
    if (event && event->pci_bus_id == key) events.push_back(std::move(*event));
  }
  return events;
}

}  // namespace xk
