// Reading a stored "assessment" block into its view (stored_assessment.h), and the power rows as
// written: every key a reader of a stored assessment reads is named here and nowhere else.
#include "judge/stored_assessment.h"

#include <cmath>

#include "core/json_fields.h"
#include "judge/run/not_evaluated.h"
#include "judge/run/run_readers.h"

namespace xk {

using nlohmann::json;

namespace {

// The member of an object, or null when the node is not an object or has no such member.
const json* memberOf(const json& node, const char* key) {
  // The pointer leads into the node, so the node must stay alive and unchanged while it is used. A
  // member written as JSON null still gives a pointer.
  if (!node.is_object()) return nullptr;
  const auto it = node.find(key);
  return it != node.end() ? &*it : nullptr;
}

// Elements that are not strings are dropped, so positions can shift: a list of "a", 3, "b" gives
// two texts.
std::vector<std::string> textsOf(const json& node, const char* key) {
  std::vector<std::string> out;
  const json* member = memberOf(node, key);
  if (member == nullptr || !member->is_array()) return out;
  for (const json& e : *member) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

AssessmentSummary readSummary(const json& block) {
  AssessmentSummary summary;
  const std::string verdict = stringMember(block, "verdict");
  // Without a verdict the rest of the block is ignored, even if it lists candidates or components,
  // and the disposition keeps its default.
  if (verdict.empty()) {
    summary.rationale_key = "not_stated";
    summary.rationale =
        "this artifact carries no assessment block -- the tool that wrote it stated no repair disposition, and one "
        "is not derived here.";
    summary.confidence = "low";
    return summary;
  }
  // The words are compared exactly; any other non-empty verdict becomes 3.
  summary.disposition = verdict == "no-fault" ? 0 : verdict == "repairable" ? 1 : verdict == "non-repairable" ? 2 : 3;
  summary.rationale = stringMember(block, "rationale");
  summary.rationale_key = stringMember(block, "rationale_key");
  summary.confidence = stringMember(block, "confidence");
  summary.stopped_by = stringMember(block, "stopped_by");
  summary.not_certifiable = stringMember(block, "not_certifiable");
  summary.not_certifiable_code = stringMember(block, "not_certifiable_code");
  summary.components = textsOf(block, "components");
  summary.outranked = textsOf(block, "outranked");
  for (const json& c : arrayMember(block, "candidates")) {
    // Elements that are not objects are skipped here, while readStoredCard keeps them with a flag.
    if (c.is_object()) summary.candidates.push_back(FaultCandidate{stringMember(c, "fault_class"), stringMember(c, "basis")});
  }
  return summary;
}

// An integer JSON number from 0 to 3.
std::optional<int32_t> exitClassOf(const json* value) {
  if (value == nullptr) return std::nullopt;
  // The unsigned case comes first because the library's is_number_integer is also true for
  // unsigned values, and a huge one would wrap when read as int64_t. A parsed 2 is stored as
  // unsigned, a value built from an int as signed, so both branches are needed. A 2.0 matches
  // neither and gives none.
  if (value->is_number_unsigned()) {
    const uint64_t n = value->get<uint64_t>();
    if (n <= 3) return static_cast<int32_t>(n);
  } else if (value->is_number_integer()) {
    const int64_t n = value->get<int64_t>();
    if (n >= 0 && n <= 3) return static_cast<int32_t>(n);
  }
  return std::nullopt;
}

StoredClause readClause(const json& clause) {
  StoredClause out;
  // Keeps a pointer to the clause in the document, so the document must outlive the result.
  out.written = &clause;
  out.key = stringMember(clause, "key");
  if (const json* line = memberOf(clause, "line"); line != nullptr && line->is_number()) {
    const double l = line->get<double>();
    // A NaN or an infinity leaves the line as if none had been written.
    if (std::isfinite(l)) out.line = l;
  }
  return out;
}

StoredSibling readSibling(const json& row) {
  StoredSibling out;
  if (const json* gpu = memberOf(row, "gpu_index")) out.gpu_index = jsonTruncatedInt32(*gpu);
  out.metric = stringMember(row, "metric");
  out.pct_from_median = jsonNumber(row, "pct_from_median");
  if (const json* peers = memberOf(row, "peers")) out.peers = jsonTruncatedInt32(*peers);
  // Tells a row that was an object with missing fields from one that was not an object at all;
  // both would otherwise read alike.
  out.object = row.is_object();
  return out;
}

}  // namespace

StoredGap readStoredGap(const json& gap) {
  StoredGap out;
  out.code = stringMember(gap, "code");
  out.object = gap.is_object();
  // The catalog row fixes the names and order of the arguments, and a missing one becomes 0 so the
  // others keep their places. If only the second of two is written, as 7, the result is {0, 7}. An
  // unknown code gets no arguments.
  if (const CaveatCatalogRow* row = lookupCaveat(out.code)) {
    for (int32_t i = 0; i < row->arg_count; ++i) out.args.push_back(jsonNumber(gap, row->arg_names[i]).value_or(0));
  }
  return out;
}

// Serves both the findings and the observations of a card. A node that is not an object still
// gives a result, with empty texts and object false.
StoredFinding readStoredFinding(const json& finding) {
  StoredFinding out;
  out.source = stringMember(finding, "source");
  out.code = stringMember(finding, "code");
  out.effect = stringMember(finding, "effect");
  out.reason_class = stringMember(finding, "reason_class");
  out.module = stringMember(finding, "module");
  out.stage = stringMember(finding, "stage");
  out.args = objectMember(finding, "args");
  out.object = finding.is_object();
  return out;
}

// Reads whatever is there and rejects nothing. Malformed elements of the findings, observations,
// candidates and voids stay in their lists with object false, so counts and positions match the
// document.
StoredCard readStoredCard(const json& card) {
  StoredCard out;
  out.outcome = stringMember(card, "outcome");
  out.kind = stringMember(card, "kind");
  out.basis = stringMember(card, "basis");
  // On a card this key holds a list, while on a finding the same key holds one text. A plain
  // string here gives an empty list.
  out.reason_classes = textsOf(card, "reason_class");
  out.fired = textsOf(card, "fired");
  for (const json& f : arrayMember(card, "findings")) out.findings.push_back(readStoredFinding(f));
  for (const json& o : arrayMember(card, "observations")) out.observations.push_back(readStoredFinding(o));
  for (const json& c : arrayMember(card, "candidates")) {
    out.candidates.push_back(
        StoredCandidate{stringMember(c, "class"), stringMember(c, "subject"), stringMember(c, "source"), c.is_object()});
  }
  out.components = textsOf(card, "components");
  out.tldr = readStoredClauses(arrayMember(card, "tldr"));
  // The clauses above are the parsed form; this keeps the member as written, even when it is not a
  // list and so gave no clauses.
  if (const json* written = memberOf(card, "tldr")) out.tldr_written = *written;
  if (const json* gpu = memberOf(card, "gpu_index")) out.gpu_index = jsonTruncatedInt32(*gpu);
  out.simulated = jsonBool(card, "simulated").value_or(false);
  for (const json& v : arrayMember(card, "voids"))
    out.voids.push_back(StoredVoid{stringMember(v, "scope"), stringMember(v, "code"), stringMember(v, "module"),
                                   stringMember(v, "stage"), v.is_object()});
  const json& ras = objectMember(card, "ras");
  out.ras.read = textsOf(ras, "read");
  for (const json& u : arrayMember(ras, "unread"))
    out.ras.unread.push_back(StoredRasCell{stringMember(u, "cell"), stringMember(u, "status")});
  out.ras.flags = stringMember(ras, "flags");
  out.ras.log = stringMember(ras, "log");
  // Set only for an object, and it points into the document like the clauses do.
  if (card.is_object()) out.written = &card;
  return out;
}

// Each element of the list gives one clause, even one that is not an object; a node that is not a
// list gives none.
std::vector<StoredClause> readStoredClauses(const json& clauses) {
  std::vector<StoredClause> out;
  if (!clauses.is_array()) return out;
  for (const json& clause : clauses) out.push_back(readClause(clause));
  return out;
}

StoredAssessment readStoredAssessment(const json& document) {
  StoredAssessment out;
  const json* block = memberOf(document, "assessment");
  out.present = block != nullptr && block->is_object();
  static const json kNoBlock = json::object();
  // Both choices are const json lvalues, so b refers to the document itself. A copy would end with
  // this function and leave the pointers kept in clauses and cards dangling. The empty object lets
  // an absent block take the same path as a present one.
  const json& b = out.present ? *block : kNoBlock;
  out.summary = readSummary(b);
  // Kept apart from the summary, because readSummary fills in a rationale and a confidence even
  // when no verdict was written.
  out.verdict_stated = !stringMember(b, "verdict").empty();
  out.exit_class = exitClassOf(memberOf(objectMember(b, "box"), "exit_class"));
  out.box_tldr = readStoredClauses(arrayMember(objectMember(b, "box"), "tldr"));
  const json* cards = memberOf(b, "cards");
  // Separates three cases: no "cards" key, a key that is not a list, and a list. An object under
  // "cards" gives stated true, listed false and no cards.
  out.cards_stated = cards != nullptr;
  out.cards_listed = out.cards_stated && cards->is_array();
  for (const json& card : arrayMember(b, "cards")) out.cards.push_back(readStoredCard(card));
  for (const json& gap : arrayMember(b, "not_evaluated")) out.not_evaluated.push_back(readStoredGap(gap));
  for (const json& row : arrayMember(b, "siblings")) out.siblings.push_back(readSibling(row));
  return out;
}

// Gives one row per element, in order; an element that is not an object becomes a row with empty
// texts.
std::vector<PromotionRow> readPromotionRows(const json& rows) {
  std::vector<PromotionRow> out;
  if (!rows.is_array()) return out;
  for (const json& row : rows)
    out.push_back({stringMember(row, "id"), stringMember(row, "promotion"), objectMember(row, "args")});
  return out;
}

}  // namespace xk
