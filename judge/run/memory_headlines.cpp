// Headlines of the memory, graphics, block and Xid fault classes.
#include "judge/catalogs/fault_class_table.h"
#include "judge/run/fault_class_builders.h"
#include "judge/run/run_readers.h"
#include "modules/module_registry.h"

namespace xk {

// Each path makes exactly one judgement, always repairable, and the order of the tests matters:
// the package and address findings return early because the chip advice further down would not fit
// them. Confidence drops to medium where the evidence leaves more than one cause open.
void explainVram(const JudgeFacts& f, AssessmentSummary& s) {
  // Comes first so that it wins over every other flag. With soc_only and vram_aliased both set,
  // the reader gets the maker's-service advice and no candidate is added, since a chip-level lead
  // is of no use here.
  if (f.soc_only) {
    s.components = {"vram_cell"};
    setJudgement(s, Disposition::repairable,
                 "VRAM miscompare in memory that sits in one package with the GPU (the SoC): no memory chip can be "
                 "located or replaced on its own -- take the computer to its maker's service.",
                 "high");
    return;
  }
  // Tested before the fault class code, which is then never read: when two addresses share one
  // cell, a miscompare does not show that the cell is bad. The judgement stays at medium because
  // overstated capacity and a broken address line both remain possible.
  if (f.vram_aliased) {
    s.components = {"vram_channel"};
    s.candidates.push_back({"sku_misrepresented",
                            "the memory sweep found its addresses repeating at one distance -- the card may report "
                            "more memory than is fitted"});
    setJudgement(s, Disposition::repairable,
                 "VRAM addresses repeat: two addresses land in one memory cell. Either the card reports more memory "
                 "than is fitted (its firmware or a capacity modification) or an address line to a memory chip is "
                 "broken -- compare the fitted chips with the reported capacity before replacing any chip.",
                 "medium");
    return;
  }
  // The code alone picks the components, while the headline below also weighs the hot and cold
  // evidence. With code 1, vram_marginal set and vram_cold_fault clear, the component is
  // vram_channel and the text is the hot-only one at high confidence.
  const int32_t code = f.vram_fault_class_code;
  if (code == 3) {
    s.components = {"vram_controller"};
  } else if (code == 1 || code == 2) {
    s.components = {"vram_channel"};
  } else {
    // Any code other than 1, 2 or 3 lands here, zero included, and names both the channel and the
    // cell because nothing narrows the fault further.
    s.components = {"vram_channel", "vram_cell"};
  }
  // Code 3 is settled before the hot and cold flags are looked at, so a wide fault that shows only
  // when hot still gets the text that warns against a chip swap.
  if (code == 3) {
    setJudgement(s, Disposition::repairable,
                 "VRAM miscompares span ALL/most memory partitions or half the data bus -- this is NOT a single memory "
                 "device. A chip swap will NOT fix it: suspect the memory controller / IMC or VRAM power (VDDQ). The "
                 "tool deliberately names no package here.",
                 "high");
  } else if (f.vram_marginal && !f.vram_cold_fault) {
    // The text says the memory passed cold, so a cold fault must rule this branch out even when
    // vram_marginal is set; such a run falls through to the next test.
    setJudgement(s, Disposition::repairable,
                 "VRAM miscompares only when HOT (passed cold) -- a marginal memory fault on a replaceable part. The "
                 "sweep localizes to a memory partition and a data byte lane only; it does NOT identify a physical "
                 "device or a board position. Name the device with --thermal-locate (IR camera) or the board "
                 "schematic before desoldering.",
                 "high");
  } else if (f.vram_cold_measured) {
    // A cold sweep was measured and the hot-only reading did not hold, so the text drops the
    // temperature claim and keeps high confidence.
    setJudgement(s, Disposition::repairable,
                 "VRAM miscompare -- a memory fault on a replaceable part. The sweep localizes to a memory partition "
                 "and a data byte lane only; it does NOT identify a physical device or a board position. Name the "
                 "device with --thermal-locate (IR camera) or the board schematic before desoldering.",
                 "high");
  } else {
    // Without a cold result to compare against, confidence falls to medium. The first literal is
    // wrapped in std::string because the conditional yields a plain character pointer, and two of
    // those cannot be joined with +.
    setJudgement(s, Disposition::repairable,
                 std::string("VRAM miscompared while HOT -- a memory fault on a replaceable part. ") +
                     (f.vram_cold_not_credible ? "The cold memory sweep produced no credible result"
                                               : "This profile did not run the cold memory sweep") +
                     ", so this run cannot separate a cell that is marginal only when hot from a hard fault. The "
                     "check localizes to a memory partition and a data byte lane only; it does NOT identify a "
                     "physical device or a board position.",
                 "medium");
  }
}

// Picks one of three explanations, each with its own candidate, and closes with a single
// inconclusive judgement. A reproduced finding raises the confidence from low to medium but never
// changes the disposition.
void explainRaster(const JudgeFacts& f, AssessmentSummary& s) {
  std::string rationale;
  // The text claims that every frame-to-frame comparison passed, so a graphics mismatch has to
  // exclude this branch, as does an injected tile fault. A run with both tiles_disagree and
  // graphics_mismatch is explained by one of the branches below.
  if (f.tiles_disagree && !f.tile_injected && !f.graphics_mismatch) {
    rationale =
        "every frame-to-frame comparison passed, but the SAME image drawn at four different places in one frame came "
        "back different in at least one of them -- a fault that repeats identically on every frame is invisible to "
        "comparing frames and shows up only here. This check is new and its false-positive rate is not yet "
        "established across cards, so it is a lead, not a verdict.";
    s.candidates.push_back(
        {"raster_artifact", "one screen region rendered the same image differently from three others in the same frame"});
  } else if (f.graphics_compute_only) {
    rationale =
        "the scene rendered IDENTICALLY on a repeat pass, but the value its compute pass folded those same pixels "
        "into did not -- the render path came back clean and the shader cores did not. This scan is new and its "
        "false-positive rate is not yet established across cards, so it is a lead, not a verdict: re-run, and if it "
        "repeats treat it as real. The card is compared against ITSELF, so this works on silicon we have never seen.";
    // The pixels repeated, so the candidate points at the compute side and not at raster_artifact,
    // which the other two branches use.
    s.candidates.push_back({"sm_compute", "the rendered pixels repeated exactly but their computed fold did not"});
  } else {
    // The fallback tests no flag of its own. Its wording holds only if the caller has already
    // established that the scene rendered differently.
    rationale =
        "the same scene rendered DIFFERENTLY on a repeat pass while every compute check passed -- the artifact class "
        "that shows up in games and 3D work and hides from benchmarks. This scan is new and its false-positive rate "
        "is not yet established across cards, so it is a lead, not a verdict: re-run, and if it repeats treat it as "
        "real. The card is compared against ITSELF, so this works on silicon we have never seen.";
    s.candidates.push_back({"raster_artifact", "the same scene rendered differently while compute passed"});
  }
  // Added to whichever text was chosen, and it must happen before the string is moved away in the
  // judgement below.
  if (f.graphics_reproduced) rationale += " An automatic re-scan reproduced it, so it is not a one-off event.";
  setJudgement(s, Disposition::inconclusive, std::move(rationale), f.graphics_reproduced ? "medium" : "low");
}

// Several blocks can be flagged in one run. Each flagged one adds its own candidate, but they
// share a single judgement whose sentence lists them all.
void explainBlockFault(const JudgeFacts& f, AssessmentSummary& s) {
  struct Block {
    // A pointer to a data member, which lets one loop test a different flag for each row.
    bool JudgeFacts::*flag;
    // The candidate's component name is looked up from this step in the registry, so a new row
    // needs a step whose spec has a suitable block_component.
    StepId step;
    const char* words;
    const char* basis;
  };
  // Row order is the order of both the candidates and the names in the sentence.
  static constexpr Block kBlocks[] = {
      {&JudgeFacts::block_raytrace, StepId::raytrace, "the ray-tracing cores",
       "ray/triangle hits disagreed with the CPU oracle while compute passed"},
      {&JudgeFacts::block_codec, StepId::codec, "the video encode/decode engine",
       "a JPEG encode/decode round-trip fell outside tolerance while compute passed"},
      {&JudgeFacts::block_sparse, StepId::sparse, "the sparse tensor path",
       "2:4 structured-sparse INT8 miscomputed while the dense paths passed"},
      {&JudgeFacts::block_nccl, StepId::nccl, "the multi-GPU collective",
       "an all-reduce came back bit-inexact or changed its input -- the fabric, a peer or the collective library, "
       "not this card's dense maths"},
      {&JudgeFacts::block_bandwidth, StepId::bandwidth, "the copy path (host memory, link, card memory)",
       "a host -> card -> card -> host copy came back with wrong words -- the host, the link or the card, not this "
       "card alone"},
      {&JudgeFacts::block_interconnect, StepId::interconnect, "the peer copy path (two cards, the path between them)",
       "a host -> card -> peer -> host copy came back with wrong words -- either card, the peer path or a host link, "
       "not this card alone"},
  };
  std::string list;
  for (const Block& block : kBlocks) {
    if (!(f.*block.flag)) continue;
    // The separator goes in front of every name but the first: raytrace and codec together give
    // "the ray-tracing cores, the video encode/decode engine".
    if (!list.empty()) list += ", ";
    list += block.words;
    s.candidates.push_back({stepSpec(block.step).block_component, block.basis});
  }
  // At least one flag must be set on entry, otherwise the sentence would name no block.
  setJudgement(s, Disposition::inconclusive,
               "this run measured a fault in " + list +
                   ", while the general-purpose compute paths passed. The block is named because that is what a shop "
                   "or an RMA desk can act on. The card is NOT condemned on it: one block's oracle cannot say whether "
                   "the fault is intrinsic to the die or provoked (by heat, by a link, by a peer), and that difference "
                   "is what separates an RMA from a bin.",
               "medium");
}

// The judgement rests on the driver's report under load and is the same whatever the stall code
// is. That code can only add a candidate afterwards.
void explainXidUnderLoad(const JudgeFacts& f, AssessmentSummary& s) {
  const std::string cards =
      f.xid_gpus.empty() ? std::string("this card")
                         : cardListText(std::vector<int32_t>(f.xid_gpus.begin(), f.xid_gpus.end()));
  const std::string tool = fieldDiagnosticTool(factsRun(f));
  setJudgement(s, Disposition::inconclusive,
               "the driver reported at least " + std::to_string(f.xid_critical_peak) +
                   " distinct hardware-class Xid code(s) for " + cards +
                   " while our load ran, which the card or the host can raise -- a run with such a fault under load "
                   "has NOT passed, whatever the other checks say. This run cannot localize the fault from the "
                   "driver's report alone: re-run to see whether it repeats, and escalate to " +
                   tool + " with this report.",
               "medium");
  const int32_t code = f.stall_xid;
  // Starts with a space so it can follow the closing bracket directly. Being a std::string, it
  // also makes the + after a plain literal valid.
  const std::string window = " was reported in the same stress window as a load stall";
  switch (code) {
    // These codes share one wording, so the number is inserted from the variable: 48 gives "Xid 48
    // (a memory ECC fault) was reported in the same stress window as a load stall".
    case 48: case 63: case 64: case 92: case 94: case 95: case 171:
      s.candidates.push_back({"vram_cell", "Xid " + std::to_string(code) + " (a memory ECC fault)" + window});
      break;
    case 79:
      s.candidates.push_back({"pcie_link", "Xid 79 (fell off the bus)" + window});
      break;
    case 74:
      s.candidates.push_back({"fabric_link", "Xid 74 (NVLink error)" + window});
      break;
    // An unlisted code adds no candidate, and the judgement already made stands by itself.
    default:
      break;
  }
}

}  // namespace xk
