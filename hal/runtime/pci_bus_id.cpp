#include "hal/runtime/pci_bus_id.h"

#include <cstdlib>

namespace xk {

PciBusId parsePciBusId(const std::string& text) {
  PciBusId id;
  const char* p = text.c_str();
  uint32_t* parts[3] = {&id.domain, &id.bus, &id.device};
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    unsigned long v = std::strtoul(p, &end, 16);
    if (end == p) return id;
    *parts[i] = static_cast<uint32_t>(v);
    p = end;
    if (i < 2) {
      if (*p != ':') return id;
      ++p;
    }
  }
  id.ok = true;
  return id;
}

std::vector<int32_t> matchPciBusIds(const std::vector<std::string>& card_ids, const std::vector<std::string>& runtime_ids) {
  std::vector<PciBusId> rt;
  bool all_parsed = true;
  for (const std::string& s : runtime_ids) {
    rt.push_back(parsePciBusId(s));
    all_parsed = all_parsed && rt.back().ok;
  }
  std::vector<bool> taken(rt.size(), false);
  std::vector<int32_t> out;
  for (const std::string& s : card_ids) {
    int32_t result = all_parsed ? -2 : -1;
    PciBusId card = parsePciBusId(s);
    if (card.ok) {
      for (size_t j = 0; j < rt.size(); ++j) {
        if (!taken[j] && rt[j].ok && rt[j].domain == card.domain && rt[j].bus == card.bus && rt[j].device == card.device) {
          result = static_cast<int32_t>(j);
          taken[j] = true;
          break;
        }
      }
    }
    out.push_back(result);
  }
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == -1 && (i >= rt.size() || taken[i])) out[i] = -2;
  }
  return out;
}

}  // namespace xk
