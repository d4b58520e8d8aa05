// The host's crash history as its event log tells it: five counts of host events over the whole log
// and since the newest display adapter was installed, the first start of the operating system after
// that, and the recent raw entries. The log is read with the "wevtutil" command; where it is not
// installed (every Linux host) each query fails and the history reads "unavailable".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hal/telemetry/host_info.h"
#include "hal/telemetry/reading_state.h"
#include "net/diag_document.h"

namespace xk {

// The bound no event can meet: the since-card boot-time counts when no start followed the card.
inline constexpr const char* kNoEventBound = "9999-12-31T23:59:59.000Z";

// "wevtutil qe <log> /q:<xpath> /rd:true /c:<max> /f:text" with errors discarded: at most max
// events, newest first, as plain text. ok, when given, is cleared when the command did not end
// with exit code 0.
std::string queryEventLog(const std::string& log, const std::string& xpath, int32_t max, bool* ok = nullptr);

// The query with " and TimeCreated[@SystemTime>='<since>']" put just before its first "]]"; unchanged
// when since is empty or the query holds no "]]".
std::string addTimeLowerBound(const std::string& query, const std::string& since);

// Fills the five counters from the six counting queries, each bounded below by since (the
// dirty-reboot and stop-error queries by boot_bound when it is not empty); empty texts mean no
// bound. collected when every query's command ended with exit code 0; otherwise unavailable with
// all five counters 0.
ReadingState countHostEvents(HostEventCounts& counts, const std::string& since, const std::string& boot_bound);

// The Unix time of the first start of the operating system at or after unix_time; 0 with ok
// cleared when it is not known.
int64_t firstBootAfter(int64_t unix_time, bool* ok);
// The Unix time of the oldest System-log event; 0 with ok cleared when it is not known.
int64_t oldestSystemEventTime(bool* ok);
// The time of the first event of an XML text (its first SystemTime attribute) as Unix seconds; 0
// when there is none or it does not read as a date and time.
int64_t parseSystemTime(const std::string& xml);
// "%Y-%m-%dT%H:%M:%S.000Z" of a Unix time in UTC; empty when it cannot be converted.
std::string isoUtcTime(int64_t unix_time);
// Non-overlapping occurrences of marker in text; 0 for an empty marker.
int32_t countOccurrences(const std::string& text, const std::string& marker);

// Fills the host-health fields of the facts (counts, since_card, card epoch, crash epoch, oldest
// event, health_read) from the event log, taking the card epoch from the adapters' install dates,
// and answers the recent raw entries for os_log.
std::string collectHostHealth(DiagFacts& facts, const std::vector<DisplayAdapter>& adapters);

}  // namespace xk
