// What a run that ended before its plan was done can still say: the sentence for why it stopped,
// and the repair candidates the evidence gathered before the stop supports.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/assessment_reader.h"
#include "judge/run/run_view.h"

namespace xk {

// The sentence of a stop-reason word (compared byte for byte); a general "did not finish" sentence
// for any other word, the empty one included. "interrupted" (the process died) is told by
// host_boot: "same" (the computer kept running: the program was killed or crashed), "restarted"
// (the computer restarted), else without a word on restarts.
std::string stopSentence(const std::string& stopped_by, const std::string& host_boot = "");
// The host_boot of the run's first "interrupted" worker (recovery writes it), empty when none says.
std::string interruptedHostBoot(const nlohmann::json& document);
std::string interruptedHostBoot(const RunView& run);
// The text key of the stop's reason: "pdf.why.stop.<word>", for "interrupted" with ".same_boot" or
// ".restarted" after it as interruptedHostBoot says; empty for an empty word.
std::string stopReasonKey(const std::string& stopped_by, const nlohmann::json& document);
// Candidates in order: heat (throttling, or the AMD junction high-water line), the power brake, a
// miscompare, then where the run stopped (the memory sweep, the arithmetic checks or the loaded
// soak) -- unless stopNamesNoPartOfTheCard. At most one per fault class, the first basis kept.
std::vector<FaultCandidate> stopReasonCandidates(const RunView& run, const std::set<std::string>& signals);
std::vector<FaultCandidate> stopReasonCandidates(const nlohmann::json& document, const std::set<std::string>& signals);
// The run was ended by something this program knows and that is not the card: the operator's stop
// (a kill after it included), a write this computer refused, or a kill of the process while the
// computer kept running (interruptedHostBoot "same"). Where such a run stopped says nothing about a
// part of the card; a run that died without a known cause (another boot, or none recorded) still
// points at the step it was in.
bool stopNamesNoPartOfTheCard(const RunView& run);
// Appends the candidate unless the list already holds that fault class.
void addStopReason(std::vector<FaultCandidate>& candidates, const std::string& fault_class, const std::string& basis);
// Some per-GPU entry raises "hotspot_over_throttle_proxy_flag": the junction passed our own
// high-water line on a card whose driver reports no throttle reason.
bool anyHotspotOverThrottleProxy(const RunView& run);

}  // namespace xk
