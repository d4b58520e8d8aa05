#include "report/repair_history.h"

#include <cstdio>

#include "core/metric_value.h"
#include "core/texts.h"
#include "judge/tldr_word.h"
#include "records/specimen_history.h"

namespace xk {

namespace {

using nlohmann::json;

std::string historyText(const json& object, const char* name) {
  if (!object.is_object()) return "";
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

const json& historyArray(const json& object, const char* name) {
  static const json kEmpty = json::array();
  if (!object.is_object()) return kEmpty;
  auto it = object.find(name);
  return it != object.end() && it->is_array() ? *it : kEmpty;
}

// The text left-aligned in a field of at least `width` bytes, as "%-*s" does.
std::string padded(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string orQuestionMark(const std::string& text) { return text.empty() ? "?" : text; }

std::string cardLine(const json& card) {
  std::string word = historyText(card, "word");
  if (word.empty()) word = tldrOutcomeWordKey(card);
  std::string outcome = historyText(card, "outcome");
  if (outcome.empty()) outcome = orQuestionMark(historyText(card, "kind"));
  std::string reasons;
  for (const char* list : {"components", "reason_class"})
    for (const json& item : historyArray(card, list))
      if (item.is_string()) reasons += (reasons.empty() ? "" : ", ") + item.get<std::string>();
  const int gpu = jsonIntOr(card, "gpu_index", -1);
  std::string line = "       " + (gpu < 0 ? std::string("GPU ?") : "GPU " + std::to_string(gpu)) + ": ";
  line += word.empty() ? outcome : std::string(tr(word.c_str()));
  if (!reasons.empty()) line += " -- " + reasons;
  return line;
}

std::string joinRuns(const std::vector<std::string>& runs) {
  std::string text;
  for (const std::string& run : runs) text += (text.empty() ? "" : ", ") + run;
  return text;
}

}  // namespace

std::vector<ExactSignatureRecord> exactFindingsOf(const json& row) {
  std::vector<ExactSignatureRecord> out;
  for (const json& f : historyArray(row, "exact_findings")) {
    if (!f.is_object()) continue;
    auto sig = f.find("signature");
    const int gpu = jsonIntOr(f, "gpu_index", -1);
    if (sig == f.end() || !sig->is_number_unsigned() || gpu < 0) continue;
    out.push_back({gpu, historyText(f, "check"), sig->get<uint64_t>(), {}});
  }
  return out;
}

std::vector<ExactSignatureRecord> repeatedExactSignatures(const std::vector<json>& rows, size_t i) {
  const std::string current = historyText(rows[i], "run_id");
  std::vector<ExactSignatureRecord> out;
  for (ExactSignatureRecord f : exactFindingsOf(rows[i])) {
    for (size_t j = 0; j < i; ++j) {
      const std::string earlier = historyText(rows[j], "run_id");
      if (!current.empty() && earlier == current) continue;
      for (const ExactSignatureRecord& e : exactFindingsOf(rows[j])) {
        if (e.gpu_index == f.gpu_index && e.signature == f.signature) {
          f.runs.push_back(orQuestionMark(earlier));
          break;
        }
      }
    }
    if (!f.runs.empty()) out.push_back(std::move(f));
  }
  return out;
}

std::vector<std::string> repairHistoryLines(const std::string& specimen_id, const std::vector<json>& rows) {
  if (rows.empty()) return {"No repair history for specimen " + specimen_id + "."};
  std::vector<std::string> lines;
  const HistoryChainBreak broken = firstHistoryChainBreak(rows);
  lines.push_back("Repair history for " + specimen_id + " -- " + std::to_string(rows.size()) + " visit" +
                  (rows.size() == 1 ? "" : "s") + (broken.kind == ChainBreak::none ? "" : "  [CHAIN BROKEN]") + ":");
  char text[256];
  for (size_t i = 0; i < rows.size(); ++i) {
    const json& row = rows[i];
    const std::string run_id = orQuestionMark(historyText(row, "run_id"));
    const bool cards = historyRowHasCards(row);
    if (cards) {
      const std::string profile = historyText(row, "profile");
      lines.push_back("  " + std::to_string(i + 1) + ". run " + padded(run_id, 40) + " " +
                      (profile.empty() ? "" : "profile " + profile));
      for (const json& card : historyArray(row, "cards"))
        if (card.is_object()) lines.push_back(cardLine(card));
    } else {
      const json* disposition = row.is_object() && row.contains("disposition") ? &row["disposition"] : nullptr;
      lines.push_back("  " + std::to_string(i + 1) + ". run " + padded(run_id, 40) + " verdict " +
                      padded(orQuestionMark(historyText(row, "verdict")), 12) + " disposition " +
                      (disposition ? historyText(*disposition, "verdict") : "") + "  (rules before 2026-10)");
    }
    if (broken.kind != ChainBreak::none && broken.row == i)
      lines.push_back(std::string("       ") +
                      tr(broken.kind == ChainBreak::changed ? "cli.history.row_changed" : "cli.history.row_unlinked"));
    if (i > 0 && faultCleared(rows[i - 1], row))
      lines.push_back(cards && historyRowHasCards(rows[i - 1])
                          ? "       -> repair confirmed (rules 2026-10)"
                          : "       -> REPAIR VERIFIED (the prior fault now passes)  (rules before 2026-10)");
    for (const ExactSignatureRecord& r : repeatedExactSignatures(rows, i)) {
      std::snprintf(text, sizeof text,
                    "       -> GPU %d: exact FP16 finding%s, signature 0x%013llx -- the same signature was seen in "
                    "run%s ",
                    r.gpu_index, r.check == "soak" ? " beside the heater" : "",
                    static_cast<unsigned long long>(r.signature), r.runs.size() == 1 ? "" : "s");
      lines.push_back(text + joinRuns(r.runs));
    }
  }
  return lines;
}

}  // namespace xk
