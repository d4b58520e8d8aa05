// Headlines of the compute, thermal, power, PCIe, fan and firmware fault classes. An SoC run (every
// card an Apple GPU, in one package with the CPU and memory) is sent to the maker's service
// instead of a board repair.
#include "judge/catalogs/fault_class_table.h"
#include "judge/run/fault_class_builders.h"

namespace xk {

void explainRmaFirmware(const JudgeFacts&, AssessmentSummary& s) {
  s.components = {"gpu_core"};
  setJudgement(s, Disposition::non_repairable,
               "firmware or driver RMA trigger fired (a row-remap or SRAM-ECC flag, uncorrectable ECC errors, retired "
               "pages over the limit, or a critical Xid, which the host can also raise) -- replace or RMA the GPU; not "
               "board-repairable.",
               "high");
}

void explainFan(const JudgeFacts& f, AssessmentSummary& s) {
  const bool one = f.fan_stalled_gpus.size() == 1;
  const std::string cards = cardListText(f.fan_stalled_gpus);
  s.components = {"fan"};
  setJudgement(s, Disposition::repairable,
               (one ? "the fan of " : "the fans of ") + cards + (one ? " was" : " were") + " commanded to spin but " +
                   (one ? "its tachometer" : "their tachometers") +
                   " never read above zero for the whole loaded run -- the fan or its tachometer is dead. " +
                   (one ? "Fix the fan first: if it really did not turn, "
                        : "Fix the fans first: if they really did not turn, ") +
                   "any heat-provoked result from this run describes a card that was not being cooled.",
               "high");
}

void explainThermalDependent(const JudgeFacts& f, AssessmentSummary& s) {
  if (f.soc_only) {
    s.components = {"sm_compute"};
    setJudgement(s, Disposition::repairable,
                 "fails HOT but passed COLD -- heat-provoked; the GPU sits in one package with the CPU and memory (the "
                 "SoC), so no part of it is reworked on its own -- check the computer's cooling, then take it to its "
                 "maker's service.",
                 "high");
    return;
  }
  s.components = {"bga_solder", "thermal_pad"};
  setJudgement(s, Disposition::repairable,
               "fails HOT but passed COLD -- heat-provoked (the silicon computes when cool); reflow/reball or a "
               "re-pad/re-paste is the likely fix.",
               "high");
}

void explainHotUntestedCold(const JudgeFacts& f, AssessmentSummary& s) {
  if (f.soc_only) {
    setJudgement(s, Disposition::inconclusive,
                 "miscomputed while HOT, and this run had no cold correctness check to compare against -- "
                 "heat-provoked is likely but NOT established. The GPU sits in one package with the CPU and memory "
                 "(the SoC), so no part of it is reworked on its own: check the computer's cooling and repeat; if it "
                 "miscomputes again, take the computer to its maker's service.",
                 "medium");
    return;
  }
  setJudgement(s, Disposition::inconclusive,
               "miscomputed while HOT, and this run had no cold correctness check to compare against -- so "
               "heat-provoked is likely but NOT established, and the difference decides between a reflow and a scrap. "
               "Re-run a profile that tests the card cold (diagnostic and endurance both do) before committing to "
               "either.",
               "medium");
  s.candidates.push_back(
      {"bga_solder", "miscomputed hot with no cold comparison -- heat-provoked is the leading reading, unconfirmed"});
}

void explainComputeUnvalidated(const JudgeFacts&, AssessmentSummary& s) {
  setJudgement(s, Disposition::inconclusive,
               "compute could not be VALIDATED on this GPU -- the backend returned no valid output on any precision (a "
               "tool/driver/kernel gap, e.g. an unsupported new architecture), with no per-unit localization. This is "
               "NOT evidence of a die defect: re-test with a build that supports this GPU before any RMA.",
               "low");
}

void explainComputeCold(const JudgeFacts& f, AssessmentSummary& s) {
  if (f.compute_localized) {
    s.components = {"gpu_core", "sm_compute"};
  } else {
    s.components = {"gpu_core"};
  }
  const char* rationale =
      f.soc_only ? "compute fails COLD -- a likely defect of the GPU itself; it sits in one package with the CPU and "
                   "memory (the SoC) and is not replaced on its own -- take the computer to its maker's service."
      : f.compute_localized
          ? "specific SM(s) miscompute COLD -- an intrinsic die defect, not board-repairable (scrap or RMA the core)."
          : "compute fails COLD -- a likely die/core defect, not board-repairable (scrap or RMA the core).";
  setJudgement(s, Disposition::non_repairable, rationale, f.compute_localized ? "high" : "medium");
}

void explainPcie(const JudgeFacts&, AssessmentSummary& s) {
  s.components = {"pcie_link"};
  setJudgement(s, Disposition::repairable,
               "PCIe AER uncorrectable errors -- connector or PCB-trace repairable (rule out the slot/riser too).",
               "medium");
}

void explainVrm(const JudgeFacts&, AssessmentSummary& s) {
  s.components = {"vrm_power"};
  setJudgement(s, Disposition::repairable,
               "a hardware power brake under the di/dt steps, no cap or heat reason beside it -- the cause is not "
               "established: the card's power cables and connector, the computer's power supply or the board's power "
               "stage. Check the cables and plugs first, then the supply; then a board repair (phases / MOSFETs / "
               "inductors / caps), not a dead die.",
               "medium");
}

void explainThermalThrottle(const JudgeFacts& f, AssessmentSummary& s) {
  s.components = {"thermal_pad"};
  setJudgement(s, Disposition::repairable,
               "thermal throttling under load on " + cardListText(f.throttled_failing_gpus) +
                   (f.throttled_failing_gpus.size() >= 2 ? ", each beside a wrong answer from the same card"
                                                         : ", beside a wrong answer from the same card") +
                   " -- re-paste / re-pad and re-test.",
               "medium");
}

}  // namespace xk
