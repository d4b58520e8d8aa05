/*
 * Keeps one process-wide table of texts, which starts as a copy of the built-in English and is
 * replaced by loadLanguage. tr reads that table under a shared lock and takes the exclusive lock
 * only to remember an unknown key. trEnglish and englishTexts read the constant English table, so
 * they need no lock and ignore the selected language. printfConversions guards the merge: a
 * translation replaces an English text only when both consume the same printf arguments.
 */
#include "core/texts.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/bounded_json.h"
#include "core/resource_files.h"

namespace xk {

namespace {

using LocaleTable = std::map<std::string, std::string>;

struct TextRow {
  const char* key;
  const char* text;
};

const TextRow kEnglishRows[] = {
#include "core/text_table_en.inc"
};

// A language file larger than this is not read.
constexpr size_t kMaxLanguageFileBytes = 4u << 20;
constexpr size_t kMaxLanguageCodeLength = 16;

const LocaleTable& englishTable() {
  static const LocaleTable table = [] {
    LocaleTable t;
    // emplace keeps the first row when a key occurs twice.
    for (const auto& row : kEnglishRows) t.emplace(row.key, row.text);
    return t;
  }();
  return table;
}

// The active table and the current code. Map nodes never move, so pointers into stored texts
// stay valid while entries are added.
struct ActiveTexts {
  std::shared_mutex mutex;
  // A full copy, so that a key the language file lacks still finds its English text with a single
  // lookup.
  LocaleTable table = englishTable();
  std::string code = "en";
};

ActiveTexts& active() {
  static ActiveTexts texts;
  return texts;
}

// The code becomes part of a file name, so '/' and '.' are refused and the name cannot lead out of
// the i18n folder.
bool isPlainCode(const std::string& code) {
  if (code.empty() || code.size() > kMaxLanguageCodeLength) return false;
  for (char c : code) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Flags, width digits and precision digits are passed over because they take no argument:
// "%-5.2lf" gives "lf", the same as "%lf", while "%*d" gives "*d" because the star consumes an
// int.
std::vector<std::string> printfConversions(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    size_t j = i + 1;
    if (j < text.size() && text[j] == '%') {
      i = j;
      continue;
    }
    std::string conv;
    while (j < text.size() && std::strchr("-+ #0'", text[j])) ++j;
    while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '*' || text[j] == '.')) {
      if (text[j] == '*') conv += '*';
      ++j;
    }
    while (j < text.size() && std::strchr("hlLqjzt", text[j])) conv += text[j++];
    // A '%' that ends the text gives an entry holding a NUL character, so such a text does not
    // compare equal to one without conversions.
    conv += j < text.size() ? text[j] : '\0';
    out.push_back(conv);
    i = j;
  }
  return out;
}

const std::map<std::string, std::string>& englishTexts() { return englishTable(); }

namespace {

// Lays the string members of a flat JSON object over the active table. Malformed text, another
// top-level value, non-string members and nested objects change nothing.
void mergeLanguageText(LocaleTable& table, const std::string& text) {
  nlohmann::json doc = parseJsonBounded(text);
  if (!doc.is_object()) return;
  const LocaleTable& english = englishTable();
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_string()) continue;
    const std::string& translated = value.get_ref<const std::string&>();
    auto en = english.find(key);
    // Callers pass these texts to fprintf as formats, so a translation with "%d" where English has
    // "%s" would misread the arguments. The order counts too: "%s %d" does not match "%d %s".
    if (en != english.end() && printfConversions(en->second) != printfConversions(translated)) continue;
    table[key] = translated;
  }
}

}  // namespace

const char* tr(const char* key) {
  if (!key) return "";
  ActiveTexts& a = active();
  {
    std::shared_lock lock(a.mutex);
    auto it = a.table.find(key);
    if (it != a.table.end()) return it->second.c_str();
  }
  std::unique_lock lock(a.mutex);
  // Another thread may have added the key between the two locks; emplace then leaves its node
  // alone and returns it, so both callers get the same pointer.
  auto [it, inserted] = a.table.emplace(key, key);
  (void)inserted;
  return it->second.c_str();
}

const char* trEnglish(const char* key) {
  // A null key comes back as null here, whereas tr turns it into an empty string.
  if (!key) return key;
  const LocaleTable& english = englishTable();
  auto it = english.find(key);
  return it == english.end() ? key : it->second.c_str();
}

std::string currentLanguage() {
  ActiveTexts& a = active();
  std::shared_lock lock(a.mutex);
  return a.code;
}

std::string osLanguage() {
  const char* name = nullptr;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // A variable that is set but empty counts as unset, so the search moves on to the next one.
    if (v && *v) {
      name = v;
      break;
    }
  }
  if (!name) return "en";
  // Cuts at the first separator: "C.UTF-8" becomes "C" and so gives "en", and "zh-Hans" would
  // become "zh".
  std::string code(name, std::strcspn(name, "_.@-"));
  if (code.empty() || code == "C" || code == "POSIX") return "en";
  return code;
}

void loadLanguage(const std::string& requested) {
  std::string code = requested.empty() ? osLanguage() : requested;
  ActiveTexts& a = active();
  std::unique_lock lock(a.mutex);
  // English is restored before anything can fail, so each early return leaves a complete table and
  // a matching code. The assignment also drops the previous language's texts, which is why
  // pointers from earlier tr calls must not be kept across it.
  a.table = englishTable();
  a.code = "en";
  if (code == "en") return;
  if (!isPlainCode(code)) {
    std::fprintf(stderr,
                 "warning: language code '%s' is not a plain code (letters, digits, '-' and '_', at most %zu) "
                 "-- using English\n",
                 code.c_str(), kMaxLanguageCodeLength);
    return;
  }
  const std::string name = "i18n/" + code + ".json";
  const std::string path = resourcePath(name);
  const std::string text = path.empty() ? std::string() : readWholeFile(path, kMaxLanguageFileBytes);
  if (text.empty()) {
    // Only a code the user named is worth a word: a locale without a table is the common case.
    if (!requested.empty()) {
      std::fprintf(stderr, "warning: no language table for '%s' (%s) -- using English\n", code.c_str(), name.c_str());
    }
    return;
  }
  mergeLanguageText(a.table, text);
  a.code = code;
}

}  // namespace xk
