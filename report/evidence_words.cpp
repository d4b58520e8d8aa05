#include "report/evidence_words.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/texts.h"

namespace xk {

namespace {

// The table's texts a check's evidence is written from.
constexpr const char* kEvidencePrefixes[] = {"check.evidence.", "check.exact.", "check.ladder.", "check.units.",
                                             "check.soak.exact."};
// Values are rendered in turn to this depth (a list in a clause in a clause).
constexpr int kMaxDepth = 4;

// What a conversion's value may be: any text, a whole number, or a number.
enum class ValueKind { text, whole, number };

struct Piece {
  std::string literal;  // empty for a value
  bool value = false;
  ValueKind kind = ValueKind::text;
};

struct Template {
  std::string key;
  std::vector<Piece> pieces;
  size_t literal_chars = 0;
};

// A printf format as literal pieces and values: "%%" is a literal "%", any conversion a value.
std::vector<Piece> parseFormat(const std::string& format) {
  std::vector<Piece> pieces;
  std::string literal;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      literal += format[i];
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      literal += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < format.size() && !std::isalpha(static_cast<unsigned char>(format[j]))) ++j;
    while (j < format.size() && (format[j] == 'l' || format[j] == 'h' || format[j] == 'z')) ++j;
    if (!literal.empty()) pieces.push_back({literal, false, ValueKind::text});
    literal.clear();
    const char conversion = j < format.size() ? format[j] : 's';
    const ValueKind kind = conversion == 'd' || conversion == 'u' ? ValueKind::whole
                           : conversion == 'f' || conversion == 'e' || conversion == 'g' ? ValueKind::number
                                                                                            : ValueKind::text;
    pieces.push_back({"", true, kind});
    i = j;
  }
  if (!literal.empty()) pieces.push_back({literal, false, ValueKind::text});
  return pieces;
}

// The evidence texts of the English table, the most literal first, so that the most specific
// text of two that read the same clause wins.
const std::vector<Template>& templates() {
  static const std::vector<Template> kTemplates = [] {
    std::vector<Template> out;
    for (const auto& [key, text] : englishTexts()) {
      const bool evidence = std::any_of(std::begin(kEvidencePrefixes), std::end(kEvidencePrefixes),
                                        [&key](const char* prefix) { return key.rfind(prefix, 0) == 0; });
      if (!evidence) continue;
      Template t{key, parseFormat(text), 0};
      for (const Piece& p : t.pieces) t.literal_chars += p.literal.size();
      if (t.literal_chars > 0) out.push_back(std::move(t));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Template& a, const Template& b) { return a.literal_chars > b.literal_chars; });
    return out;
  }();
  return kTemplates;
}

// Whether the separator stands in the text outside brackets.
bool holdsOutside(const std::string& text, const std::string& separator) {
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(' || c == '[' || c == '{') ++depth;
    if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
    if (depth == 0 && text.compare(i, separator.size(), separator) == 0) return true;
  }
  return false;
}

// Whether a value of that kind may read so. A value inside a value never spans the items of a list
// (a text reaches the match only once its clauses are split apart).
bool valueFits(const std::string& value, ValueKind kind, bool nested) {
  if (kind == ValueKind::whole) {
    const std::string digits = !value.empty() && value[0] == '-' ? value.substr(1) : value;
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
  }
  if (kind == ValueKind::number) {
    return !value.empty() && value.find_first_not_of("0123456789.-+e") == std::string::npos &&
           value.find_first_of("0123456789") != std::string::npos;
  }
  return !(nested && holdsOutside(value, ", "));
}

// Whether text from `at` reads as the pieces from `piece`; the values, shortest first, into values.
bool matches(const std::vector<Piece>& pieces, size_t piece, const std::string& text, size_t at, bool nested,
             std::vector<std::string>& values) {
  if (piece == pieces.size()) return at == text.size();
  const Piece& p = pieces[piece];
  if (!p.value) {
    return text.compare(at, p.literal.size(), p.literal) == 0 &&
           matches(pieces, piece + 1, text, at + p.literal.size(), nested, values);
  }
  if (piece + 1 == pieces.size()) {
    std::string value = text.substr(at);
    if (!valueFits(value, p.kind, nested)) return false;
    values.push_back(std::move(value));
    return true;
  }
  // A value is followed by a literal (two conversions side by side would read ambiguously).
  const std::string& next = pieces[piece + 1].literal;
  if (next.empty()) return false;
  for (size_t end = text.find(next, at); end != std::string::npos; end = text.find(next, end + 1)) {
    std::string value = text.substr(at, end - at);
    if (!valueFits(value, p.kind, nested)) continue;
    values.push_back(std::move(value));
    if (matches(pieces, piece + 1, text, end, nested, values)) return true;
    values.pop_back();
  }
  return false;
}

// The translated format with the values in the places of its conversions, "%%" as "%".
std::string render(const std::string& format, const std::vector<std::string>& values) {
  std::string out;
  size_t next = 0;
  for (const Piece& p : parseFormat(format)) {
    if (!p.value) {
      out += p.literal;
    } else if (next < values.size()) {
      out += values[next++];
    }
  }
  return out;
}

// The parts of text between separators outside brackets.
std::vector<std::string> splitOutside(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  int depth = 0;
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(' || c == '[' || c == '{') ++depth;
    if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
    if (depth == 0 && text.compare(i, separator.size(), separator) == 0) {
      parts.push_back(text.substr(from, i - from));
      from = i + separator.size();
      i = from - 1;
    }
  }
  parts.push_back(text.substr(from));
  return parts;
}

std::string joined(const std::vector<std::string>& parts, const char* separator, int depth);

// Clauses first (an evidence text is a list of them), then the whole text as one of the table's
// texts, then the items of a list.
std::string localized(const std::string& text, int depth) {
  if (depth > kMaxDepth || text.empty()) return text;
  if (const std::vector<std::string> clauses = splitOutside(text, "; "); clauses.size() > 1) {
    return joined(clauses, "; ", depth);
  }
  for (const Template& t : templates()) {
    std::vector<std::string> values;
    if (!matches(t.pieces, 0, text, 0, depth > 0, values)) continue;
    for (std::string& value : values) value = localized(value, depth + 1);
    return render(tr(t.key.c_str()), values);
  }
  if (const std::vector<std::string> items = splitOutside(text, ", "); items.size() > 1) {
    return joined(items, ", ", depth + 1);
  }
  return text;
}

std::string joined(const std::vector<std::string>& parts, const char* separator, int depth) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : separator) + localized(parts[i], depth);
  return out;
}

}  // namespace

std::string localizedEvidence(const std::string& english) {
  if (currentLanguage() == "en") return english;
  return localized(english, 0);
}

}  // namespace xk
