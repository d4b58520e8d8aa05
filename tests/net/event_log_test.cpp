#include "net/event_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace xk::event_log_test {
namespace {

// A stand-in for wevtutil, first on PATH. It appends its arguments (one line per call, joined by
// " | ") to calls.log and answers from log.json: {"fail": [text...], "events": [{"log", "match",
// "count", "text"}...], "oldest_xml", "boot_xml"}. A call whose arguments hold a "fail" text exits
// 5. A text query prints, for every event row of its log whose match is in the query, the row's
// text min(count, /c:) times; a bound of 9999-12-31 meets no event. An XML query prints the oldest
// event or, for the Kernel-General query, the first boot.
constexpr const char* kFakeWevtutil = R"(#!/usr/bin/python3
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
args = sys.argv[1:]
with open(os.path.join(here, 'calls.log'), 'a') as log:
    log.write(' | '.join(args) + '\n')
spec = json.load(open(os.path.join(here, 'log.json')))
joined = ' '.join(args)
if any(f in joined for f in spec.get('fail', [])):
    sys.exit(5)
query = next((a[3:] for a in args if a.startswith('/q:')), '')
count = int(next((a[3:] for a in args if a.startswith('/c:')), '0'))
if '/f:xml' in args:
    key = 'boot_xml' if 'Kernel-General' in query else 'oldest_xml'
    sys.stdout.write(spec.get(key, ''))
    sys.exit(0)
if "9999-12-31" in query:
    sys.exit(0)
out = ''
for row in spec.get('events', []):
    if row['log'] == args[1] and row['match'] in query:
        out += row['text'] * min(row['count'], count)
sys.stdout.write(out)
)";

class FakeEventLog {
 public:
  explicit FakeEventLog(const std::string& spec) {
    const std::string tool = m_dir.write("wevtutil", kFakeWevtutil);
    ::chmod(tool.c_str(), 0755);
    m_dir.write("log.json", spec);
    const char* path = std::getenv("PATH");
    setenv("PATH", (m_dir.path() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  // One line per wevtutil call, in order.
  std::vector<std::string> calls() const {
    std::ifstream in(m_dir.path() + "/calls.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  test::TempDir m_dir;
};

// Every kind of host event, some past their query's cap.
constexpr const char* kBusyLog = R"({"events": [
  {"log": "System", "match": "Kernel-Power", "count": 60, "text": "Event ID: 41\n"},
  {"log": "System", "match": "WER-SystemErrorReporting", "count": 3, "text": "Event ID: 1001\n"},
  {"log": "System", "match": "WHEA-Logger'] and", "count": 1, "text": "Event ID: 18\n"},
  {"log": "System", "match": "Display", "count": 2, "text": "Event ID: 4101\n"},
  {"log": "Application", "match": "EventID=1001", "count": 1, "text": "LiveKernelEvent 141 ... LiveKernelEvent\n"},
  {"log": "System", "match": "[(Provider[@Name='nvlddmkm']", "count": 250, "text": "Event ID: 13\n"},
  {"log": "System", "match": "EventID=41 or", "count": 1, "text": "raw system entry\n"}
]})";

HostEventCounts counts(int32_t resets, int32_t driver_errors, int32_t reboots, int32_t stops, int32_t machine) {
  HostEventCounts c;
  c.host_driver_reset_count = resets;
  c.host_gpu_driver_error_count = driver_errors;
  c.host_dirty_reboot_count = reboots;
  c.host_stop_error_count = stops;
  c.host_machine_check_uncorrectable_count = machine;
  return c;
}

void expectCounts(const HostEventCounts& got, const HostEventCounts& want) {
  EXPECT_EQ(got.host_driver_reset_count, want.host_driver_reset_count);
  EXPECT_EQ(got.host_gpu_driver_error_count, want.host_gpu_driver_error_count);
  EXPECT_EQ(got.host_dirty_reboot_count, want.host_dirty_reboot_count);
  EXPECT_EQ(got.host_stop_error_count, want.host_stop_error_count);
  EXPECT_EQ(got.host_machine_check_uncorrectable_count, want.host_machine_check_uncorrectable_count);
}

TEST(EventLog, AddTimeLowerBoundSplicesBeforeTheFirstClosingPair) {
  EXPECT_EQ(addTimeLowerBound("*[System[(EventID=1001)]]", "2026-01-02T03:04:05.000Z"),
            "*[System[(EventID=1001) and TimeCreated[@SystemTime>='2026-01-02T03:04:05.000Z']]]");
  EXPECT_EQ(addTimeLowerBound("*[System[(EventID=1001)]]", ""), "*[System[(EventID=1001)]]");
  EXPECT_EQ(addTimeLowerBound("*[System[(EventID=1001)]", "T"), "*[System[(EventID=1001)]");
}

TEST(EventLog, CountsCappedPerQueryAndResetsFromBothLogs) {
  FakeEventLog fake(kBusyLog);
  HostEventCounts got = counts(9, 9, 9, 9, 9);
  EXPECT_EQ(countHostEvents(got, "", ""), ReadingState::collected);
  // Reboots capped at 50, driver errors at 200; the two Display events and the two LiveKernelEvent
  // names of one Application entry make four resets.
  expectCounts(got, counts(4, 200, 50, 3, 1));
  const std::vector<std::string> calls = fake.calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0],
            "qe | System | /q:*[System[Provider[@Name='Microsoft-Windows-Kernel-Power'] and (EventID=41)]] | "
            "/rd:true | /c:50 | /f:text");
  EXPECT_NE(calls[4].find("qe | Application | /q:*[System[(EventID=1001)]] | /rd:true | /c:200"), std::string::npos);
}

TEST(EventLog, OneFailingQueryZeroesAllFive) {
  FakeEventLog fake(std::string(kBusyLog).replace(1, 0, "\"fail\": [\"WHEA\"], "));
  HostEventCounts got;
  EXPECT_EQ(countHostEvents(got, "", ""), ReadingState::unavailable);
  expectCounts(got, counts(0, 0, 0, 0, 0));
  EXPECT_EQ(fake.calls().size(), 6u);  // every query still runs
}

TEST(EventLog, WithoutWevtutilNothingIsRead) {
  test::TempDir empty;
  setenv("PATH", empty.path().c_str(), 1);
  DiagFacts facts;
  facts.health_read = ReadingState::collected;
  DisplayAdapter installed;
  installed.has_install_date = true;
  installed.install_date_unix = 1700000000;
  EXPECT_EQ(collectHostHealth(facts, {installed}), "");
  EXPECT_EQ(facts.health_read, ReadingState::unavailable);
  EXPECT_FALSE(facts.since_card);
  EXPECT_FALSE(facts.has_log_oldest);
  EXPECT_FALSE(facts.has_crash_epoch);
  expectCounts(facts.counts_total, counts(0, 0, 0, 0, 0));
}

TEST(EventLog, SinceTheCardWithoutALaterBootOnlyTheBootBoundCountsAreZero) {
  FakeEventLog fake(std::string(kBusyLog).replace(
      1, 0, "\"oldest_xml\": \"<Event><System><TimeCreated SystemTime='2024-01-02T03:04:05.1234567Z'/></System>\", "));
  DiagFacts facts;
  DisplayAdapter older, newer, undated;
  older.has_install_date = true;
  older.install_date_unix = 1000;
  newer.has_install_date = true;
  newer.install_date_unix = 1767225600;  // 2026-01-01T00:00:00Z
  const std::string os_log = collectHostHealth(facts, {older, newer, undated});
  EXPECT_EQ(facts.health_read, ReadingState::collected);
  EXPECT_TRUE(facts.has_log_oldest);
  EXPECT_EQ(facts.log_oldest_unix, 1704164645);
  EXPECT_TRUE(facts.since_card);
  EXPECT_EQ(facts.card_epoch_unix, 1767225600);
  EXPECT_FALSE(facts.has_crash_epoch);
  expectCounts(facts.counts_total, counts(4, 200, 50, 3, 1));
  expectCounts(facts.counts_since_card, counts(4, 200, 0, 0, 1));
  EXPECT_EQ(os_log, "raw system entry\n\n--- Application (WER live-kernel / GPU) ---\nLiveKernelEvent 141 ... LiveKernelEvent\n");

  const std::vector<std::string> calls = fake.calls();
  ASSERT_EQ(calls.size(), 16u);  // oldest, first boot, six totals, six since the card, two raw
  EXPECT_EQ(calls[1],
            "qe | System | /q:*[System[Provider[@Name='Microsoft-Windows-Kernel-General'] and (EventID=12) and "
            "TimeCreated[@SystemTime>='2026-01-01T00:00:00.000Z']]] | /c:1 | /rd:false | /f:xml");
  EXPECT_NE(calls[8].find("(EventID=41) and TimeCreated[@SystemTime>='9999-12-31T23:59:59.000Z']]]"),
            std::string::npos);
  EXPECT_NE(calls[10].find("(Level=1 or Level=2) and TimeCreated[@SystemTime>='2026-01-01T00:00:00.000Z']]]"),
            std::string::npos);
}

TEST(EventLog, ABootAfterTheCardBoundsTheBootTimeCounts) {
  FakeEventLog fake(std::string(kBusyLog).replace(
      1, 0, "\"boot_xml\": \"<Event><System><TimeCreated SystemTime=\\\"2026-02-03T04:05:06.0Z\\\"/>\", "));
  DiagFacts facts;
  DisplayAdapter card;
  card.has_install_date = true;
  card.install_date_unix = 1767225600;
  collectHostHealth(facts, {card});
  EXPECT_TRUE(facts.has_crash_epoch);
  EXPECT_EQ(facts.crash_epoch_unix, 1770091506);
  EXPECT_FALSE(facts.has_log_oldest);  // the oldest-event query answered nothing
  expectCounts(facts.counts_since_card, counts(4, 200, 50, 3, 1));
  EXPECT_NE(fake.calls()[8].find("(EventID=41) and TimeCreated[@SystemTime>='2026-02-03T04:05:06.000Z']]]"),
            std::string::npos);
}

TEST(EventLog, NoInstallDateMeansWholeLogCountsOnlyAndAnEmptyApplicationLogAddsNoSeparator) {
  FakeEventLog fake(R"({"events": [{"log": "System", "match": "EventID=41 or", "count": 2, "text": "entry\n"}]})");
  DiagFacts facts;
  EXPECT_EQ(collectHostHealth(facts, {DisplayAdapter{}}), "entry\nentry\n");
  EXPECT_FALSE(facts.since_card);
  EXPECT_EQ(facts.health_read, ReadingState::collected);
  const std::vector<std::string> calls = fake.calls();
  ASSERT_EQ(calls.size(), 9u);  // oldest, six totals, two raw: no first-boot query
  for (const std::string& call : calls) EXPECT_EQ(call.find("Kernel-General"), std::string::npos);
}

TEST(EventLog, TimesAndCounting) {
  struct Case {
    const char* xml;
    int64_t unix_time;
  } cases[] = {
      {"<TimeCreated SystemTime='1970-01-01T00:00:01.0Z'/>", 1},
      {"<TimeCreated SystemTime='1970-01-01T00:00:00.0Z'/>", 0},
      {"<TimeCreated SystemTime='2024-13-xx'/>", 0},
      {"<TimeCreated Other='2024-01-01T00:00:00'/>", 0},
      {"SystemTime=", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSystemTime(c.xml), c.unix_time) << c.xml;
  EXPECT_EQ(isoUtcTime(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(isoUtcTime(1767225600), "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(countOccurrences("aaaa", "aa"), 2);
  EXPECT_EQ(countOccurrences("Event ID: 1\nEvent ID: 2\n", "Event ID:"), 2);
  EXPECT_EQ(countOccurrences("", "x"), 0);
}

}  // namespace
}  // namespace xk::event_log_test
