#include "net/event_log.h"

#include <cstdio>
#include <ctime>

#include "core/child_process.h"

namespace xk {

namespace {

constexpr const char* kGpuDriverProviders =
    "(Provider[@Name='nvlddmkm'] or Provider[@Name='amdkmdag'] or Provider[@Name='amdwddmg'])";

// Which lower bound a counting query takes.
enum class Bound { since, boot };

struct CountingQuery {
  const char* log;
  const char* xpath;
  Bound bound;
  int32_t max;
  const char* marker;
  int32_t HostEventCounts::*counter;
};

// In the order they run; the two driver-reset rows add up.
const std::vector<CountingQuery>& countingQueries() {
  static const std::vector<CountingQuery> kQueries = {
      {"System", "*[System[Provider[@Name='Microsoft-Windows-Kernel-Power'] and (EventID=41)]]", Bound::boot, 50,
       "Event ID:", &HostEventCounts::host_dirty_reboot_count},
      {"System", "*[System[Provider[@Name='Microsoft-Windows-WER-SystemErrorReporting'] and (EventID=1001)]]",
       Bound::boot, 50, "Event ID:", &HostEventCounts::host_stop_error_count},
      {"System", "*[System[Provider[@Name='Microsoft-Windows-WHEA-Logger'] and (Level=1 or Level=2)]]", Bound::since,
       50, "Event ID:", &HostEventCounts::host_machine_check_uncorrectable_count},
      {"System", "*[System[Provider[@Name='Display'] and (EventID=4101 or EventID=4102)]]", Bound::since, 50,
       "Event ID:", &HostEventCounts::host_driver_reset_count},
      {"Application", "*[System[(EventID=1001)]]", Bound::since, 200, "LiveKernelEvent",
       &HostEventCounts::host_driver_reset_count},
      {"System",
       "*[System[(Provider[@Name='nvlddmkm'] or Provider[@Name='amdkmdag'] or Provider[@Name='amdwddmg']) and "
       "(Level=1 or Level=2)]]",
       Bound::since, 200, "Event ID:", &HostEventCounts::host_gpu_driver_error_count},
  };
  return kQueries;
}

const std::string& rawSystemQuery() {
  static const std::string kQuery =
      std::string("*[System[(EventID=41 or EventID=1001 or EventID=4101 or EventID=4102) or "
                  "Provider[@Name='Microsoft-Windows-WHEA-Logger'] or (") +
      kGpuDriverProviders + " and (Level=1 or Level=2))]]";
  return kQuery;
}

constexpr int32_t kRawSystemMax = 30;
constexpr int32_t kRawApplicationMax = 15;

// One event as XML, oldest first: the answer to "when".
std::string firstEventXml(std::vector<std::string> selection, bool* ok) {
  std::vector<std::string> argv = {"wevtutil", "qe", "System"};
  for (std::string& part : selection) argv.push_back(std::move(part));
  for (const char* tail : {"/c:1", "/rd:false", "/f:xml"}) argv.emplace_back(tail);
  int32_t code = -1;
  std::string xml = runCaptured(argv, &code, CapturedErrors::discarded);
  if (ok != nullptr) *ok = code == 0;
  return xml;
}

}  // namespace

std::string queryEventLog(const std::string& log, const std::string& xpath, int32_t max, bool* ok) {
  int32_t code = -1;
  std::string text = runCaptured(
      {"wevtutil", "qe", log, "/q:" + xpath, "/rd:true", "/c:" + std::to_string(max), "/f:text"}, &code,
      CapturedErrors::discarded);
  if (ok != nullptr && code != 0) *ok = false;
  return text;
}

std::string addTimeLowerBound(const std::string& query, const std::string& since) {
  const size_t at = query.find("]]");
  if (since.empty() || at == std::string::npos) return query;
  return query.substr(0, at) + " and TimeCreated[@SystemTime>='" + since + "']" + query.substr(at);
}

ReadingState countHostEvents(HostEventCounts& counts, const std::string& since, const std::string& boot_bound) {
  counts = HostEventCounts{};
  bool ok = true;
  for (const CountingQuery& q : countingQueries()) {
    const std::string& bound = q.bound == Bound::boot && !boot_bound.empty() ? boot_bound : since;
    const std::string text = queryEventLog(q.log, addTimeLowerBound(q.xpath, bound), q.max, &ok);
    counts.*q.counter += countOccurrences(text, q.marker);
  }
  if (ok) return ReadingState::collected;
  counts = HostEventCounts{};
  return ReadingState::unavailable;
}

int64_t firstBootAfter(int64_t unix_time, bool* ok) {
  const std::string since = isoUtcTime(unix_time);
  if (since.empty()) {
    if (ok != nullptr) *ok = false;
    return 0;
  }
  bool ran = false;
  const std::string xml = firstEventXml(
      {"/q:*[System[Provider[@Name='Microsoft-Windows-Kernel-General'] and (EventID=12) and "
       "TimeCreated[@SystemTime>='" +
       since + "']]]"},
      &ran);
  const int64_t time = ran ? parseSystemTime(xml) : 0;
  if (ok != nullptr) *ok = time > 0;
  return time;
}

int64_t oldestSystemEventTime(bool* ok) {
  bool ran = false;
  const std::string xml = firstEventXml({}, &ran);
  const int64_t time = ran && !xml.empty() ? parseSystemTime(xml) : 0;
  if (ok != nullptr) *ok = time > 0;
  return time;
}

int64_t parseSystemTime(const std::string& xml) {
  if (xml.size() <= 10) return 0;
  const size_t at = xml.find("SystemTime=");
  if (at == std::string::npos) return 0;
  const size_t open = xml.find_first_of("'\"", at);
  if (open == std::string::npos) return 0;
  const size_t close = xml.find(xml[open], open + 1);
  if (close == std::string::npos) return 0;
  const std::string value = xml.substr(open + 1, close - open - 1);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (std::sscanf(value.c_str(), "%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute, &second) != 6) return 0;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const time_t t = ::timegm(&tm);
  return t < 1 ? 0 : static_cast<int64_t>(t);
}

std::string isoUtcTime(int64_t unix_time) {
  const time_t t = static_cast<time_t>(unix_time);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return {};
  char text[64];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &tm) == 0) return {};
  return text;
}

int32_t countOccurrences(const std::string& text, const std::string& marker) {
  if (marker.empty()) return 0;
  int32_t count = 0;
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + marker.size())) ++count;
  return count;
}

std::string collectHostHealth(DiagFacts& facts, const std::vector<DisplayAdapter>& adapters) {
  facts.since_card = false;
  facts.card_epoch_unix = 0;
  for (const DisplayAdapter& a : adapters) {
    if (!a.has_install_date) continue;
    if (!facts.since_card || a.install_date_unix > facts.card_epoch_unix) facts.card_epoch_unix = a.install_date_unix;
    facts.since_card = true;
  }

  bool known = false;
  facts.log_oldest_unix = oldestSystemEventTime(&known);
  facts.has_log_oldest = known;
  if (!known) facts.log_oldest_unix = 0;

  facts.has_crash_epoch = false;
  facts.crash_epoch_unix = 0;
  if (facts.since_card) {
    bool boot_known = false;
    const int64_t boot = firstBootAfter(facts.card_epoch_unix, &boot_known);
    if (boot_known) {
      facts.has_crash_epoch = true;
      facts.crash_epoch_unix = boot;
    }
  }

  facts.health_read = countHostEvents(facts.counts_total, "", "");
  facts.counts_since_card = HostEventCounts{};
  if (facts.health_read != ReadingState::collected) {
    facts.since_card = false;
  } else if (facts.since_card) {
    const std::string since = isoUtcTime(facts.card_epoch_unix);
    const std::string boot_bound = facts.has_crash_epoch ? isoUtcTime(facts.crash_epoch_unix) : kNoEventBound;
    if (!since.empty() &&
        countHostEvents(facts.counts_since_card, since, boot_bound) != ReadingState::collected) {
      facts.since_card = false;
      facts.counts_since_card = HostEventCounts{};
    }
  }

  std::string log = queryEventLog("System", rawSystemQuery(), kRawSystemMax);
  const std::string application = queryEventLog("Application", "*[System[(EventID=1001)]]", kRawApplicationMax);
  if (!application.empty()) log += "\n--- Application (WER live-kernel / GPU) ---\n" + application;
  return log;
}

}  // namespace xk
