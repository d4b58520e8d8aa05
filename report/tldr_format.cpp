/*
 * Formats numbers, lists and templates with the separators and words of the selected language.
 * formatNumber checks a stored JSON value, prints it, groups its digits and hands the result to
 * fillTemplate for the unit's wording; fillTemplate finds its placeholders through placeholderEnd.
 * Input that breaks a rule gives an absent result instead of partial text, so the caller decides
 * what to show.
 */
#include "report/tldr_format.h"

#include <charconv>
#include <cmath>

#include "core/texts.h"

namespace xk {

namespace {

// The digits grouped in threes from the right, joined by the group text.
std::string groupedDigits(const std::string& digits) {
  const std::string separator = tr("tldr.fmt.group");
  std::string out;
  // The leading group takes the 1 to 3 digits left over: "1234567" gives "1", then "234" and
  // "567". A length divisible by three starts with a full group, as an empty one would put a
  // separator in front.
  const size_t head = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  out.append(digits, 0, head);
  for (size_t i = head; i < digits.size(); i += 3) out += separator + digits.substr(i, 3);
  return out;
}

}  // namespace

int groupMinimum() {
  const std::string text = tr("tldr.fmt.group_min");
  // The result is the smallest count of integer digits that gets grouped: with 5, 1234 stays whole
  // and 12345 is split.
  if (text.size() == 1 && text[0] >= '1' && text[0] <= '9') return text[0] - '0';
  return 4;
}

std::optional<std::string> formatNumber(const nlohmann::json& value, const std::string& unit) {
  if (!value.is_object() || unit.empty()) return std::nullopt;
  const auto n = value.find("n");
  const auto u = value.find("u");
  // The unit stored with the value must match the one the caller expects, so a number is not
  // printed under another unit's template.
  if (n == value.end() || !n->is_number() || u == value.end() || !u->is_string() ||
      u->get_ref<const std::string&>() != unit)
    return std::nullopt;
  int decimals = 0;
  if (const auto d = value.find("d"); d != value.end()) {
    if (!d->is_number_integer()) return std::nullopt;
    const int64_t dv = d->get<int64_t>();
    if (dv < 0 || dv > 3) return std::nullopt;
    decimals = static_cast<int>(dv);
  }
  const double x = n->get<double>();
  // The bound also keeps the fixed notation short: at most 16 integer digits after rounding, a
  // sign, a point and three decimals fit the 64-byte buffer easily.
  if (!std::isfinite(x) || std::fabs(x) >= 1e15) return std::nullopt;
  const bool code = unit == "code";
  if (code) decimals = 0;

  // std::to_chars prints as the C locale's printf does, independent of setlocale.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  std::string printed(buf, res.ptr);
  const bool negative = !printed.empty() && printed[0] == '-';
  // The sign comes off before the digits are counted, or it would end the integer part at once; it
  // is put back last.
  if (negative) printed.erase(0, 1);
  size_t digits_end = 0;
  while (digits_end < printed.size() && printed[digits_end] >= '0' && printed[digits_end] <= '9') ++digits_end;
  std::string integer = printed.substr(0, digits_end);
  const std::string fraction = digits_end < printed.size() ? printed.substr(digits_end + 1) : "";
  // Digits are counted after rounding: 999.96 with one decimal is printed as "1000.0" and so has
  // four integer digits.
  if (!code && static_cast<int>(integer.size()) >= groupMinimum()) integer = groupedDigits(integer);

  std::string number = integer;
  if (!fraction.empty()) number += tr("tldr.fmt.decimal") + fraction;
  // A negative value that rounds to zero loses its sign: -0.004 with two decimals becomes "0.00".
  const bool all_zero = printed.find_first_not_of("0.") == std::string::npos;
  if (negative && !all_zero) number = "-" + number;
  return fillTemplate(tr(("tldr.unit." + unit).c_str()), {{"n", number}});
}

std::optional<std::string> joinList(const std::vector<std::string>& items, const std::string& joiner) {
  if (items.empty()) return std::nullopt;
  // Stays null for "and", the one joiner whose last item is joined by a different text.
  const char* separator = nullptr;
  if (joiner == "then")
    separator = tr("tldr.list.then");
  else if (joiner == "semi")
    separator = tr("tldr.list.semi");
  else if (joiner != "and")
    return std::nullopt;
  std::string out = items.front();
  if (separator) {
    for (size_t i = 1; i < items.size(); ++i) out += separator + items[i];
    return out;
  }
  if (items.size() == 1) return out;
  const std::string sep = tr("tldr.list.sep");
  // Stops before the last item, so two items use the last-item text alone and three use the
  // separator once.
  for (size_t i = 1; i + 1 < items.size(); ++i) out += sep + items[i];
  return out + tr("tldr.list.last") + items.back();
}

size_t placeholderEnd(const std::string& text, size_t at) {
  if (at + 1 >= text.size() || text[at] != '{' || text[at + 1] < 'a' || text[at + 1] > 'z') return std::string::npos;
  size_t j = at + 2;
  while (j < text.size() && ((text[j] >= 'a' && text[j] <= 'z') || (text[j] >= '0' && text[j] <= '9') || text[j] == '_'))
    ++j;
  return j < text.size() && text[j] == '}' ? j : std::string::npos;
}

std::string fillTemplate(const std::string& text, const std::vector<std::pair<std::string, std::string>>& named) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = placeholderEnd(text, i);
    if (end != std::string::npos) {
      const std::string_view name(text.data() + i + 1, end - i - 1);
      const std::pair<std::string, std::string>* match = nullptr;
      for (const auto& pair : named)
        if (pair.first == name) {
          match = &pair;
          break;
        }
      // The scan resumes after the placeholder in the source text, so braces inside an inserted
      // value are not expanded again.
      if (match)
        out += match->second;
      else
        out.append(text, i, end - i + 1);
      i = end + 1;
      continue;
    }
    out += text[i++];
  }
  return out;
}

std::string statusTag(Status status) {
  if (status == Status::Pass) return "";
  std::string mark = statusMark(status);
  // Padding counts bytes, not screen columns, and a mark longer than four bytes is kept whole.
  if (mark.size() < 4) mark.append(4 - mark.size(), ' ');
  return "[" + mark + "]";
}

std::string statusMark(Status status) {
  switch (status) {
    case Status::Pass: return tr("cli.mark.pass");
    case Status::Warning: return tr("cli.mark.warn");
    case Status::Fail: return tr("cli.mark.fail");
    default: return tr("cli.mark.na");
  }
}

}  // namespace xk
