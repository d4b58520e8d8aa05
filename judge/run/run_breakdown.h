// A run document broken down once, before any card is judged: the cards it speaks of, one record
// per per-GPU entry, the run-level facts, the void records that take entries out of the judgement,
// and one view of the document per card. Nothing in the document is changed; the views are copies.
// The breakdown owns the document's run view (run/run_view.h) and points into the document, which
// must outlive it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/catalogs/marker_table.h"
#include "judge/run/run_view.h"

namespace xk {

struct StepEntry {
  int32_t ordinal = 0;         // position among all step entries, from 0
  int64_t module_ordinal = 0;  // position of the entry's module in "modules"
  std::string module;
  std::string stage;
  int32_t gpu = -1;  // the card the entry belongs to
  const EntryView* read = nullptr;        // the entry in the run view
  const nlohmann::json* entry = nullptr;  // the entry in the document
};

// How the run loaded its cards.
enum class LoadMode {
  single,         // the run names one card or none
  unknown,        // a worker was interrupted, so it cannot be told
  one_at_a_time,  // one isolated worker per card
  together,       // the cards were loaded at once
  no_load,        // some card has no burn-in entry under load
};
// "single", "unknown", "one_at_a_time", "together", "no_load".
const char* loadModeName(LoadMode mode);

struct RunFacts {
  std::vector<int32_t> cards;
  bool single = true;
  std::string verdict;  // run.verdict
  bool injection_seen = false;
  bool driver_reset_signalled = false;
  bool capability_only = false;  // measured, but by no step that really exercised a card
  bool nothing_ran = false;
  bool nccl_ran = false;
  bool in_container = false;
  bool in_progress = false;
  bool any_worker_trouble = false;
  bool worker_interrupted = false;
  bool any_entry_failed = false;
  bool measuring_command = false;
  std::set<int32_t> loaded_gpus;  // cards with a burn-in entry under load that did not read unloaded
  std::set<int32_t> gpus_with_entries;
  LoadMode load_mode = LoadMode::unknown;
  bool soak_overridden = false;
  std::optional<double> soak_seconds;
  std::optional<double> profile_seconds;
};

// What a void record takes out: the whole entry, or only the entry's claim to have loaded the card.
enum class VoidScope { row, load_claim };
// "row", "load_claim".
const char* voidScopeName(VoidScope scope);

struct VoidRecord {
  std::string code;  // the raised marker's flag, or "driver_reset"
  VoidScope scope = VoidScope::row;
  LoadClaim claim = LoadClaim::injected;
  std::string module;
  std::string stage;
  int32_t entry_ordinal = 0;
  bool driver_reset_here = false;  // claim "driver_reset": the entry itself failed on the reset
};

struct VoidIndex {
  std::map<int32_t, std::vector<VoidRecord>> voids_by_gpu;
  std::set<int32_t> voided_rows;  // ordinals left out of every view
  std::set<int32_t> voided_gpus;
};

struct RunBreakdown {
  RunView run;  // the document as read; `steps` point into it
  std::vector<int32_t> cards;  // ascending; -1 last for entries that name no usable index
  bool single = true;
  std::vector<StepEntry> steps;
  RunFacts facts;
  VoidIndex voids;
  std::vector<nlohmann::json> views;  // one per card, in the order of cards
  std::vector<RunView> card_runs;     // each of `views` as read, in the same order
};

struct LoadClaimRule {
  LoadClaim claim;
  VoidScope scope;
  bool (*check)(const EntryView& entry, const RunFacts& facts);
};
// "injected" (row), "driver_reset" (row), "noexec" (row), "load_failed" (load_claim), in order.
const std::vector<LoadClaimRule>& loadClaimTable();

// `document` must be a JSON object.
RunBreakdown breakDownRun(const nlohmann::json& document);

struct RunCards {
  std::vector<int32_t> cards;
  bool single = true;
};
RunCards listRunCards(const RunView& run);
// The entries point into `run`, which must outlive them.
std::vector<StepEntry> listStepEntries(const RunView& run, const std::vector<int32_t>& cards, bool single);
RunFacts readRunFacts(const RunView& run, const std::vector<StepEntry>& steps, const std::vector<int32_t>& cards,
                      bool single);
VoidIndex collectLoadClaims(const std::vector<StepEntry>& steps, const RunFacts& facts);

// The module is "burnin" and the stage is "stress" or empty.
bool isBurninLoadStep(const std::string& module, const std::string& stage);
// The entry failed with driver_error on the reset itself: its context begins "driver reset mid-run"
// and holds "this step ran on the dead context".
bool driverResetOnStep(const EntryView& entry);

// A copy of the document cut down to one card: no assessment or integrity, only the card's
// entries outside voided_rows, its own "gpus" element (multi-card runs), no fault label, the reset
// flag of the facts, and in multi-card runs a partial block with the card's workers.
// The copy is made from the document's run view (`run`), and from the document it points into.
nlohmann::json makeCardView(const RunView& run, int32_t card, const RunFacts& facts,
                            const std::vector<StepEntry>& steps, const std::set<int32_t>& voided_rows);
// The worker belongs to the card: its index, no index, or a run-wide stop or interruption.
bool workerCoversCard(const WorkerView& worker, int32_t card);
// The view's status: the worst of its modules, made Inconclusive by worker trouble (unless Fail)
// and Fail-or-Inconclusive by an operator stop.
Status rollUpCardStatus(const RunView& view);
Status rollUpCardStatus(const nlohmann::json& view);

}  // namespace xk
