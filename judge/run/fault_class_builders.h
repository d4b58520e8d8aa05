// The explanation builders of the fault-class table, one per class. Only the table and the tests
// call them directly; everything else goes through faultClassTable().
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "judge/assessment_reader.h"
#include "judge/run/judge_facts.h"

namespace xk {

// Compute, thermal, power, PCIe, fan and firmware classes.
void explainRmaFirmware(const JudgeFacts& facts, AssessmentSummary& summary);
void explainFan(const JudgeFacts& facts, AssessmentSummary& summary);
void explainThermalDependent(const JudgeFacts& facts, AssessmentSummary& summary);
void explainHotUntestedCold(const JudgeFacts& facts, AssessmentSummary& summary);
void explainComputeUnvalidated(const JudgeFacts& facts, AssessmentSummary& summary);
void explainComputeCold(const JudgeFacts& facts, AssessmentSummary& summary);
void explainPcie(const JudgeFacts& facts, AssessmentSummary& summary);
void explainVrm(const JudgeFacts& facts, AssessmentSummary& summary);
void explainThermalThrottle(const JudgeFacts& facts, AssessmentSummary& summary);

// Memory, graphics, block and Xid classes.
void explainVram(const JudgeFacts& facts, AssessmentSummary& summary);
void explainRaster(const JudgeFacts& facts, AssessmentSummary& summary);
void explainBlockFault(const JudgeFacts& facts, AssessmentSummary& summary);
void explainXidUnderLoad(const JudgeFacts& facts, AssessmentSummary& summary);

// Fabric classes.
void explainFabric(const JudgeFacts& facts, AssessmentSummary& summary);
void explainFabricHistory(const JudgeFacts& facts, AssessmentSummary& summary);

// Run-state and coverage classes.
void explainDriverReset(const JudgeFacts& facts, AssessmentSummary& summary);
void explainInProgress(const JudgeFacts& facts, AssessmentSummary& summary);
void explainCrash(const JudgeFacts& facts, AssessmentSummary& summary);
void explainInventoryOnly(const JudgeFacts& facts, AssessmentSummary& summary);
void explainNoFault(const JudgeFacts& facts, AssessmentSummary& summary);
void explainNotCertifiable(const JudgeFacts& facts, AssessmentSummary& summary);
void explainCouldNotRun(const JudgeFacts& facts, AssessmentSummary& summary);
void explainCapabilityOnly(const JudgeFacts& facts, AssessmentSummary& summary);
void explainUnclear(const JudgeFacts& facts, AssessmentSummary& summary);

// The run view the facts were derived from; an empty view for facts built by hand.
inline const RunView& factsRun(const JudgeFacts& facts) {
  static const RunView kNone;
  return facts.run != nullptr ? *facts.run : kNone;
}

inline void setJudgement(AssessmentSummary& summary, Disposition disposition, std::string rationale,
                         const char* confidence) {
  summary.disposition = static_cast<int32_t>(disposition);
  summary.rationale = std::move(rationale);
  summary.confidence = confidence;
}

}  // namespace xk
