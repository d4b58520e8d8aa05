#include "modules/transfer/allreduce_tally.h"

#include <cstdio>

namespace xk {

namespace {

void countKind(uint64_t d, uint64_t& total, int64_t& iterations, int64_t& first, uint64_t number) {
  total += d;
  ++iterations;
  if (first < 0) first = static_cast<int64_t>(number);
}

}  // namespace

void keepFirstError(std::string& slot, const std::string& text) {
  if (slot.empty()) slot = text;
}

void AllReduceTally::addComparison(const NcclCounts& totals, uint64_t n, uint64_t number, bool all_written) {
  const uint64_t checked = totals.checked - last.checked;
  const uint64_t d_wrong = totals.wrong - last.wrong;
  const uint64_t d_unwritten = totals.unwritten - last.unwritten;
  const uint64_t d_changed = totals.input_changed - last.input_changed;
  last = totals;
  char text[288];
  if (checked != n || d_wrong > n || d_unwritten > n - d_wrong || d_changed > n) {
    std::snprintf(text, sizeof text,
                  "the comparison of all-reduce %lld read %lld of %llu elements (%lld wrong, %lld unwritten, %lld "
                  "input changed)",
                  static_cast<long long>(number), static_cast<long long>(checked), static_cast<unsigned long long>(n),
                  static_cast<long long>(d_wrong), static_cast<long long>(d_unwritten),
                  static_cast<long long>(d_changed));
    keepFirstError(note, text);
    return;
  }
  if (((d_unwritten != 0 || d_wrong == 0) && d_changed == 0) || all_written) {
    ++compared;
    if (d_unwritten != 0) {
      countKind(d_unwritten, unwritten, unwritten_iterations, first_unwritten, number);
    } else if (d_wrong != 0) {
      countKind(d_wrong, wrong, wrong_iterations, first_wrong, number);
    }
    if (d_changed != 0) countKind(d_changed, input_changed, input_changed_iterations, first_input_changed, number);
    return;
  }
  if (d_unwritten == 0) {
    std::snprintf(text, sizeof text,
                  "all-reduce %lld ran on operands not every card was counted to have written, so neither its sum nor "
                  "its input is known (%llu elements differ from the expected sum, %llu from the operand)",
                  static_cast<long long>(number), static_cast<unsigned long long>(d_wrong),
                  static_cast<unsigned long long>(d_changed));
  } else {
    std::snprintf(text, sizeof text,
                  "all-reduce %lld ran on operands not every card was counted to have written, so its input is not "
                  "known (%llu elements differ from the operand); its answer was not all delivered",
                  static_cast<long long>(number), static_cast<unsigned long long>(d_changed));
  }
  keepFirstError(note, text);
}

TallyClass classifyTally(const AllReduceTally& t) {
  if (t.wrong > 0 || t.input_changed > 0) return TallyClass::mismatch;
  if (!t.note.empty() || t.compared == 0) return TallyClass::not_compared;
  if (t.unwritten > 0) return TallyClass::unwritten;
  return TallyClass::clean;
}

std::string unwrittenText(const AllReduceTally& t) {
  char text[256];
  std::snprintf(text, sizeof text,
                "the all-reduce reported success and left %llu elements of this card's answer unwritten, in %lld of "
                "%lld compared all-reduces, first in all-reduce %lld",
                static_cast<unsigned long long>(t.unwritten), static_cast<long long>(t.unwritten_iterations),
                static_cast<long long>(t.compared), static_cast<long long>(t.first_unwritten));
  return text;
}

std::string mismatchText(const AllReduceTally& t) {
  std::string out;
  char text[288];
  if (t.wrong > 0) {
    std::snprintf(text, sizeof text,
                  "%llu elements of this card's answer differed from the exact sum, in %lld of %lld compared "
                  "all-reduces, first in all-reduce %lld -- a card, a link between the cards or the collective "
                  "library, the sum does not say which",
                  static_cast<unsigned long long>(t.wrong), static_cast<long long>(t.wrong_iterations),
                  static_cast<long long>(t.compared), static_cast<long long>(t.first_wrong));
    out += text;
  }
  if (t.input_changed > 0) {
    std::snprintf(text, sizeof text,
                  "%llu elements of this card's input changed under the all-reduce, which writes none of it, in %lld "
                  "of %lld compared all-reduces, first in all-reduce %lld -- this card, a peer writing where it should "
                  "not, or the collective library",
                  static_cast<unsigned long long>(t.input_changed), static_cast<long long>(t.input_changed_iterations),
                  static_cast<long long>(t.compared), static_cast<long long>(t.first_input_changed));
    if (!out.empty()) out += "; ";
    out += text;
  }
  if (!t.note.empty()) out += "; not every all-reduce was compared: " + t.note;
  if (t.unwritten > 0) out += "; " + unwrittenText(t);
  return out;
}

std::string notComparedText(const AllReduceTally& t) {
  return "the all-reduce's answer was not compared on this card: " + (t.note.empty() ? "no all-reduce ran" : t.note);
}

AllReduceVerdict judgeAllReduceCard(const AllReduceTally& tally, Status clean) {
  switch (classifyTally(tally)) {
    case TallyClass::mismatch: return {Status::Fail, mismatchText(tally), ""};
    case TallyClass::not_compared:
      return {Status::Inconclusive, "all-reduce ran, but its answer was not compared on this device",
              notComparedText(tally)};
    case TallyClass::unwritten:
      return {Status::Inconclusive, "all-reduce reported success, but part of its answer never reached this device",
              unwrittenText(tally)};
    case TallyClass::clean: break;
  }
  return {clean, "", ""};
}

std::string callFailureText(const std::string& prefix, const std::string& group_error,
                            const std::vector<std::string>& card_errors, const std::vector<int32_t>& gpu_indices,
                            size_t position) {
  if (position < card_errors.size() && !card_errors[position].empty()) return prefix + card_errors[position];
  if (!group_error.empty()) return prefix + group_error;
  std::string list;
  for (size_t k = 0; k < card_errors.size() && k < gpu_indices.size(); ++k) {
    if (card_errors[k].empty()) continue;
    list += (list.empty() ? "GPU " : ", GPU ") + std::to_string(gpu_indices[k]);
  }
  return list.empty() ? prefix + "no call reported its status" : prefix + "a call failed on " + list;
}

}  // namespace xk
