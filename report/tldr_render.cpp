#include "report/tldr_render.h"

#include <optional>

#include "core/texts.h"
#include "core/utf8.h"
#include "judge/summary/clause_catalog.h"
#include "report/tldr_format.h"

namespace xk {

// The lookup compares with every row's key, so kTldrWordCount must equal the number of rows: a
// larger count would leave null keys at the end.
const OutcomeWordStyle kTldrWords[kTldrWordCount] = {
    {"tldr.word.fault", "\xe2\x9c\x95", "[x]", "red"},
    {"tldr.word.in_progress", "", "", ""},
    {"tldr.word.incomplete", "\xe2\x97\x90", "[~]", "blue_grey"},
    {"tldr.word.inventory", "", "", ""},
    {"tldr.word.measurement", "", "", ""},
    {"tldr.word.no_faults_found", "", "", ""},
    {"tldr.word.not_tested", "\xe2\x8a\x98", "[-]", "grey"},
};

const OutcomeWordStyle* outcomeWordStyle(std::string_view key) {
  if (key.empty()) return nullptr;
  for (const OutcomeWordStyle& row : kTldrWords)
    if (key == row.key) return &row;
  return nullptr;
}

bool keyHasPrefix(std::string_view key, std::string_view prefix_spec) {
  while (true) {
    const size_t bar = prefix_spec.find('|');
    const std::string_view prefix = prefix_spec.substr(0, bar);
    // The dot must follow the prefix directly: "tldr.word" accepts "tldr.word.fault" but neither
    // "tldr.words.fault" nor "tldr.word" itself. An empty alternative matches nothing.
    if (!prefix.empty() && key.size() > prefix.size() && key.substr(0, prefix.size()) == prefix &&
        key[prefix.size()] == '.')
      return true;
    if (bar == std::string_view::npos) return false;
    prefix_spec.remove_prefix(bar + 1);
  }
}

namespace {

constexpr size_t kRenderMaxClauses = 64;
constexpr int kRenderMaxValues = 2048;
// Top-level clauses start at level 0, so levels 0 to 6 render, which allows six nested phrases.
constexpr int kRenderMaxLevel = 6;
constexpr size_t kRenderMaxListItems = 32;
constexpr size_t kRenderMaxTextBytes = 200;

using Text = std::optional<std::string>;

const nlohmann::json& noClauseArgs() {
  // Static because callers keep a reference to it after the call returns.
  static const nlohmann::json empty = nlohmann::json::object();
  return empty;
}

// One renderTldr call: the value budget is shared by every value it renders.
class ClauseRenderer {
 public:
  // Tries the clause's own row, then the sibling row with the same arguments and level. Values
  // rendered in the failed attempt stay counted, so the budget also bounds the work of repeated
  // attempts in nested phrases.
  Text clause(std::string_view key, const nlohmann::json& args, int level) {
    Text r = renderTemplate(key, args, level);
    if (!r) {
      if (const TldrClauseSpec* any = anySibling(key)) r = renderTemplate(any->key, args, level);
    }
    return r;
  }

 private:
  // All or nothing: one argument that is missing or cannot be rendered drops the whole text, so no
  // half-filled sentence appears.
  Text renderTemplate(std::string_view key, const nlohmann::json& args, int level) {
    if (level > kRenderMaxLevel) return std::nullopt;
    const TldrClauseSpec* spec = findClauseSpec(key);
    if (!spec || !args.is_object()) return std::nullopt;
    const std::string text = tr(spec->key);
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
      const size_t j = placeholderEnd(text, i);
      if (j == std::string::npos) {
        out += text[i++];
        continue;
      }
      const std::string name = text.substr(i + 1, j - i - 1);
      const TldrArgSpec* arg = nullptr;
      // Reads no more than four argument rows, whatever arg_count says.
      for (int64_t a = 0; a < spec->arg_count && a < 4; ++a)
        if (name == spec->args[a].name) {
          arg = &spec->args[a];
          break;
        }
      // A placeholder without an argument row fails here, whereas fillTemplate would leave it
      // standing in the text.
      if (!arg || std::string_view(arg->kind) == "slot") return std::nullopt;
      const auto member = args.find(name);
      if (member == args.end()) return std::nullopt;
      Text value = renderArg(*member, *arg, level);
      if (!value) return std::nullopt;
      out += *value;
      i = j + 1;
    }
    return out;
  }

  // A list arrives as an object with a "list" array, and one bad item fails the whole list. Items
  // go straight to renderValue, which does not know the kind "list", so lists cannot nest.
  Text renderArg(const nlohmann::json& value, const TldrArgSpec& spec, int level) {
    if (std::string_view(spec.kind) != "list") return renderValue(value, spec.kind, spec, level);
    if (!value.is_object()) return std::nullopt;
    const auto list = value.find("list");
    if (list == value.end() || !list->is_array() || list->empty() || list->size() > kRenderMaxListItems) return std::nullopt;
    std::vector<std::string> items;
    for (const nlohmann::json& item : *list) {
      Text text = renderValue(item, spec.item_kind, spec, level);
      if (!text) return std::nullopt;
      items.push_back(std::move(*text));
    }
    return joinList(items, spec.joiner);
  }

  Text renderValue(const nlohmann::json& value, std::string_view kind, const TldrArgSpec& spec, int level) {
    // Counts before it checks: value 2048 still renders and 2049 fails, as does every later one,
    // since the counter is not reset. List items count singly.
    if (++values_ > kRenderMaxValues) return std::nullopt;
    if (kind == "number") return formatNumber(value, spec.unit);
    if (kind == "phrase") return renderPhrase(value, spec.key_prefix, level);
    if (kind == "text") return renderText(value);
    return std::nullopt;
  }

  Text renderPhrase(const nlohmann::json& value, std::string_view prefix_spec, int level) {
    if (!value.is_object()) return std::nullopt;
    const auto k = value.find("k");
    if (k == value.end() || !k->is_string()) return std::nullopt;
    const std::string& key = k->get_ref<const std::string&>();
    // The stored key is data, so it may name only clauses under the prefixes this argument allows.
    if (!keyHasPrefix(key, prefix_spec)) return std::nullopt;
    const auto args = value.find("args");
    if (args != value.end() && !args->is_object()) return std::nullopt;
    return clause(key, args == value.end() ? noClauseArgs() : *args, level + 1);
  }

  static Text renderText(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto s = value.find("s");
    if (s == value.end() || !s->is_string()) return std::nullopt;
    const std::string& text = s->get_ref<const std::string&>();
    // Text that sanitizeUtf8 would change is refused outright, not repaired.
    if (text.empty() || text.size() > kRenderMaxTextBytes || sanitizeUtf8(text) != text) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      // Control characters, line breaks included, become "?" so that a stored text cannot break up
      // the display line.
      if (c < 0x20 || c == 0x7f) {
        out += '?';
      } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
        out += '?';
        // The control characters U+0080 to U+009F take two bytes in UTF-8; skipping the second
        // yields one "?" and leaves no stray byte.
        ++i;
      } else {
        out += text[i];
      }
    }
    return out;
  }

  int values_ = 0;
};

// The element pointer refers into the array given to renderTldr, so these records must not outlive
// that call.
struct RenderedClause {
  const nlohmann::json* element;
  std::string key;
};

// The result may be something other than an object; renderTemplate refuses that.
const nlohmann::json& clauseArgs(const nlohmann::json& clause) {
  const auto args = clause.find("args");
  return args == clause.end() ? noClauseArgs() : *args;
}

Text renderHeadLine(ClauseRenderer& renderer, const std::vector<RenderedClause>& clauses) {
  const RenderedClause* word = nullptr;
  const RenderedClause* head = nullptr;
  for (const RenderedClause& c : clauses) {
    const bool is_word = c.key.rfind("tldr.word.", 0) == 0;
    if (is_word && !word) word = &c;
    if (!is_word && !head) head = &c;
  }
  const TldrClauseSpec* head_spec = head ? findClauseSpec(head->key) : nullptr;
  Text head_text;
  if (head_spec && head_spec->role == ClauseRole::line1)
    head_text = renderer.clause(head->key, clauseArgs(*head->element), 0);
  // With a word the line always has text: an unknown word replaces the whole line, and a head that
  // fails gets the unknown-head text. Without a word, a known head that fails gives no line at
  // all.
  if (word) {
    if (!outcomeWordStyle(word->key)) return std::string(tr("tldr.fmt.unknown"));
    if (!head) return std::string(tr(word->key.c_str()));
    return fillTemplate(tr("tldr.line1"), {{"word", tr(word->key.c_str())},
                                           {"head", head_text ? *head_text : std::string(tr("tldr.fmt.unknown_head"))}});
  }
  if (!head) return std::nullopt;
  if (!head_spec) return std::string(tr("tldr.fmt.unknown"));
  if (head_text) return fillTemplate(tr("tldr.line1.head"), {{"head", *head_text}});
  return std::nullopt;
}

}  // namespace

std::vector<TldrLine> renderTldr(const nlohmann::json& clauses) {
  std::vector<TldrLine> lines;
  if (!clauses.is_array()) return lines;
  std::vector<RenderedClause> by_line[5];
  size_t index = 0;
  for (const nlohmann::json& element : clauses) {
    // Skipped elements count towards the limit too.
    if (index++ >= kRenderMaxClauses) break;
    if (!element.is_object()) continue;
    const auto key = element.find("key");
    const auto line = element.find("line");
    if (key == element.end() || !key->is_string() || line == element.end()) continue;
    int64_t l = -1;
    // Unsigned is tested first because the JSON library also reports unsigned numbers as integers.
    // Values above 4 become -1 and are dropped with the negative ones; a fraction such as 1.0 is
    // skipped.
    if (line->is_number_unsigned())
      l = line->get<uint64_t>() <= 4 ? static_cast<int64_t>(line->get<uint64_t>()) : -1;
    else if (line->is_number_integer())
      l = line->get<int64_t>();
    else
      continue;
    if (l < 0 || l > 4) continue;
    by_line[l].push_back({&element, key->get<std::string>()});
  }

  // One renderer serves all lines, so values used by early lines reduce what is left for later
  // ones.
  ClauseRenderer renderer;
  for (int l = 0; l <= 4; ++l) {
    if (l == 1) {
      if (Text head = renderHeadLine(renderer, by_line[1]); head && !head->empty()) lines.push_back({1, *head});
      continue;
    }
    std::vector<std::string> texts;
    const std::optional<ClauseRole> role = lineRole(l);
    for (const RenderedClause& c : by_line[l]) {
      Text text;
      const TldrClauseSpec* spec = findClauseSpec(c.key);
      // An unknown key yields a fixed text, while a known clause stored on a line that does not
      // fit its role is left out silently.
      if (!spec)
        text = tr("tldr.fmt.unknown_clause");
      else if (spec->role == role)
        text = renderer.clause(c.key, clauseArgs(*c.element), 0);
      if (!text) continue;
      // Drops only neighbouring repeats: a, a, b, a becomes a, b, a. Several unknown clauses in a
      // row thus show one notice.
      if (!texts.empty() && texts.back() == *text) continue;
      texts.push_back(std::move(*text));
    }
    if (l == 0) {
      for (std::string& t : texts) lines.push_back({0, std::move(t)});
    } else if (!texts.empty()) {
      std::string joined = texts.front();
      for (size_t i = 1; i < texts.size(); ++i) joined += tr("tldr.fmt.join") + texts[i];
      lines.push_back({l, std::move(joined)});
    }
  }
  return lines;
}

}  // namespace xk
