// The vocabulary of a card's judgement: one piece of evidence (Finding), the working record of a
// card while its routes run (CardFindings), component candidates, the card as judged (JudgedCard),
// the facts handed to a card's summary lines, and their JSON forms.
//
// Effect words and what each does to a card: "fault" (a defect; makes the outcome "fault"),
// "not_tested", "incomplete", "anomaly" (blocks certification like "incomplete"; written with
// "capped": "f1"), "observation" (information only, kept apart). Reason classes, in the order a
// card reports them: "conditions", "bench", "unconfirmed", "scope", "tool", "borderline"
// ("vram_gate" only on marker findings, never reported). A source is a prefix ("route:", "rule:",
// "ras:", "worker:", "marker:", "void:", "run:", "host:", "soak:") followed by a name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace xk {

struct RunView;

// The texts of a finding's args that its summary lines phrase, held typed beside the args that are
// written. The setters below write both, so the two never differ.
struct FindingWords {
  std::string step;         // "step": the step the card stopped in, or the step that failed
  std::string why;          // "why": the word of how that step failed
  std::string flag;         // "flag": the reliability flag the card raised
  bool table_form = false;  // "form": "table": the count was read from the retired-page table
};

struct Finding {
  std::string code;
  std::string effect;
  std::string reason_class;
  std::string source;
  std::string module;
  std::string stage;
  nlohmann::json args = nlohmann::json::object();
  FindingWords words;  // set only through the setters of args below
  std::vector<std::string> components;
  // The per-GPU entry inside the judged run document the finding was drawn from; null for the card
  // as a whole. Never owned, valid for one assessment, compared as an address.
  const nlohmann::json* entry = nullptr;
};

struct CandidateEntry {
  std::string class_name;  // written as "class"; empty for a subject candidate
  std::string subject;     // empty for a class candidate
  std::string source;
};

struct CardFindings {
  std::string kind = "check";  // "check", "measurement", "in_progress" or "inventory"
  std::vector<Finding> findings;
  std::vector<Finding> observations;
  std::vector<CandidateEntry> candidates;
  bool no_fault_routed = false;
};

// The state of one reliability cell the card's inventory did not collect: "permission_denied",
// "not_recorded" or another reader's word.
struct RasCellState {
  std::string cell;
  std::string status;
};

// How far the card's reliability records could be read, written as its "ras" object (ras_monitor.h
// says what each word means).
struct RasReadStatus {
  std::vector<std::string> read;
  std::vector<RasCellState> unread;
  std::vector<std::string> absent;
  std::string flags;
  std::string log;
  std::string live;
};

// One judged card as the engine holds it: what its element of "cards" is written from and what
// its summary lines read.
struct JudgedCard {
  int32_t gpu_index = -1;
  std::string kind = "check";
  std::optional<std::string> outcome;       // none for a card that is not a check card without a fault
  std::vector<std::string> reason_classes;  // an incomplete card's, in the order it reports them
  std::vector<Finding> findings;
  std::vector<Finding> observations;
  std::vector<CandidateEntry> candidates;
  RasReadStatus ras;
};

// What a card's summary lines are built from. Every pointer is non-owning.
struct CardTldrFacts {
  const JudgedCard* card = nullptr;                 // the card as judged, once its outcome is known
  const nlohmann::json* view = nullptr;             // the card's view of the run document
  const RunView* run = nullptr;  // that view as read (outlives the facts), or null: the summary reads it
  const nlohmann::json* burnin_entry = nullptr;     // the card's burn-in entry, or null
  const nlohmann::json* inventory_entry = nullptr;  // the card's element of "gpus", or null
  bool heat_provoked = false;
  std::string block_step;
  std::string block_stage;
};

// A finding with those four texts; no module, stage, args, components or entry.
Finding makeFinding(std::string code, std::string effect, std::string reason_class, std::string source);
// A copy whose entry, module and stage are replaced.
Finding withModuleAndStage(Finding finding, const nlohmann::json* entry, std::string module, std::string stage);
// Two findings are the same when their codes are equal byte for byte and their entries are the
// same reference. The first one added stays whole; a later same finding is dropped.
bool sameFinding(const Finding& a, const Finding& b);
void addFinding(CardFindings& card, Finding finding);
void addObservation(CardFindings& card, Finding finding);

// Each sets its text in args ("step", "why", "flag"; "form": "table") and in the finding's words.
void setStepArg(Finding& finding, std::string step);
void setWhyArg(Finding& finding, std::string why);
void setFlagArg(Finding& finding, std::string flag);
void setTableFormArg(Finding& finding);

// Sets args[key] to the float x when x is finite; otherwise leaves args unchanged.
void setFiniteArg(nlohmann::json& args, const std::string& key, double x);
// The numbers a finding's args carry, each written under its one key (argKey): the rules write
// them and the summary lines read them by these names, never by the key.
enum class ArgNumber : int32_t {
  n, limit, code, share, fan_pct, peak_c, slowdown_c, at_idle, brake_share, clock_mhz, max_mhz, pct, cap_w,
  default_w, deadline_s, soak_s, profile_s, median_w, limit_w, rejected, total_est, x15_w,
  cap_share,  // the last: a new number goes before it
};
const char* argKey(ArgNumber number);
// setFiniteArg under the number's key.
void setFiniteArg(nlohmann::json& args, ArgNumber number, double x);
// The member when value is an object and the member is a JSON number finite as a double.
std::optional<double> finiteNumberAt(const nlohmann::json& value, std::string_view key);
// "fault" 4, "anomaly" 3, "not_tested" 2, "incomplete" 1, any other word 0.
int outcomeRank(std::string_view word);
// The source begins with the prefix (at least as long, same first bytes).
bool sourceHasPrefix(std::string_view source, std::string_view prefix);
// "route:X" gives X; "marker:" not_certifiable; "worker:" crash; "ras:" rma_firmware; else "".
std::string routeOfSource(std::string_view source);
// Null, an empty object and an empty array are empty; a scalar never is.
bool isEmptyJsonValue(const nlohmann::json& value);

// {"code", "effect", "source"} and, when set, "reason_class", "capped": "f1" (anomaly), "module",
// "stage", "args" (when not empty). Components and the entry are not written.
nlohmann::json findingToJson(const Finding& finding);
// One {"rank", "source", "class"?, "subject"?} per candidate; rank counts candidates of the same
// source from 1.
nlohmann::json candidatesToJson(const std::vector<CandidateEntry>& candidates);
// {"read", "unread": [{"cell", "status"}], "absent", "flags", "log", "live"}.
nlohmann::json rasReadStatusToJson(const RasReadStatus& ras);

}  // namespace xk
