// The built-in English table as data: every key once, a text for each, the conventions that the
// renderers and the language-file check rely on, and a text for every key the code looks up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/texts.h"
#include "tests/support/temp_dir.h"

namespace xk::text_table_test {
namespace {

struct Row {
  const char* key;
  const char* text;
};

const Row kRows[] = {
#include "core/text_table_en.inc"
};

std::map<std::string, std::string> tableMap() {
  std::map<std::string, std::string> m;
  for (const Row& r : kRows) m.emplace(r.key, r.text);
  return m;
}

bool isKeyWord(const std::string& w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

TEST(TextTable, EveryKeyOnceWellFormedWithAText) {
  // Which keys the table holds is each language file's too (tests/resources/i18n_files_test.cpp),
  // and every key the code names has its text (EveryLiteralKeyInTheSourcesHasAText).
  ASSERT_GT(std::size(kRows), 0u);
  std::set<std::string> seen;
  for (const Row& r : kRows) {
    EXPECT_TRUE(seen.insert(r.key).second) << "twice: " << r.key;
    EXPECT_NE(std::string(r.text), "") << r.key;
    std::stringstream parts(r.key);
    std::string word;
    int words = 0;
    while (std::getline(parts, word, '.')) {
      EXPECT_TRUE(isKeyWord(word)) << r.key;
      ++words;
    }
    EXPECT_GE(words, 2) << r.key;
    EXPECT_NE(std::string(r.key).back(), '.') << r.key;
  }
}

// A key's first word is its family: the layer or the screen that shows it.
TEST(TextTable, EveryKeyIsOfAKnownFamily) {
  const std::set<std::string> families = {
      "tldr",   "pdf",     "gui",    "log",   "cli",   "custom",    "marker", "report", "spec", "tip",  "recover",
      "mark",   "update",  "stage",  "picker", "profile", "telemetry", "qr",    "app",    "chip", "dialog", "check",
  };
  std::set<std::string> counted;
  for (const Row& r : kRows) counted.insert(std::string(r.key).substr(0, std::string(r.key).find('.')));
  EXPECT_EQ(counted, families);
}

TEST(TextTable, AnyFallbacksStandBesideTheirPlainKey) {
  const auto m = tableMap();
  size_t any = 0;
  for (const Row& r : kRows) {
    const std::string key = r.key;
    if (key.size() < 4 || key.compare(key.size() - 4, 4, ".any") != 0) continue;
    ++any;
    EXPECT_EQ(key.rfind("tldr.", 0), 0u) << key;
    EXPECT_TRUE(m.count(key.substr(0, key.size() - 4))) << "no plain key for " << key;
  }
  EXPECT_EQ(any, 74u);
}

// printf conversions the callers pass arguments for; any other would read an argument wrongly.
TEST(TextTable, OnlyTheKnownPrintfConversions) {
  const std::set<std::string> allowed = {"%s", "%d", "%u", "%02d", "%.0f", "%+.0f", "%.1f", "%.2f", "%%"};
  for (const Row& r : kRows) {
    const std::string t = r.text;
    // Summary lines are {name} templates: there a percent sign is only a character.
    if (std::string(r.key).rfind("tldr.", 0) == 0) continue;
    for (size_t i = t.find('%'); i != std::string::npos; i = t.find('%', i)) {
      size_t j = i + 1;
      while (j < t.size() && !std::isalpha(static_cast<unsigned char>(t[j])) && t[j] != '%') ++j;
      const std::string conv = t.substr(i, j + 1 - i);
      EXPECT_TRUE(allowed.count(conv)) << r.key << ": " << conv;
      i = j + 1;
    }
  }
}

TEST(TextTable, BoldMarksAreClosed) {
  size_t boldRows = 0;
  for (const Row& r : kRows) {
    const std::string t = r.text;
    if (t.find("<b>") == std::string::npos && t.find("</b>") == std::string::npos) continue;
    ++boldRows;
    bool open = false;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t.compare(i, 3, "<b>") == 0) {
        EXPECT_FALSE(open) << r.key;
        open = true;
      } else if (t.compare(i, 4, "</b>") == 0) {
        EXPECT_TRUE(open) << r.key;
        open = false;
      }
    }
    EXPECT_FALSE(open) << r.key;
  }
  EXPECT_EQ(boldRows, 19u);
}

TEST(TextTable, LookupGivesEveryRowWithoutALanguageFile) {
  EXPECT_STREQ(tr("app.title"), "Quenvale");
  EXPECT_STREQ(tr("cli.aborted"), "Aborted.");
  EXPECT_STREQ(tr("tldr.unit.w"), "{n}\xc2\xa0W");
  EXPECT_STREQ(tr("tldr.unit.c"), "{n}\xc2\xa0\xc2\xb0" "C");
  EXPECT_STREQ(tr("gui.result.limit_w"), "(%.0f\xc2\xa0W)");
  for (const Row& r : kRows) {
    EXPECT_STREQ(tr(r.key), r.text) << r.key;
    EXPECT_STREQ(trEnglish(r.key), r.text) << r.key;
  }
}

// A partial translation replaces exactly the keys it translates and keeps their conversions;
// one whose printf conversions differ from the English text is refused for that key only.
TEST(TextTable, PartialLanguageFileReplacesExactlyItsKeys) {
  test::TempDir dir;
  setenv("XK_RESOURCE_DIR", dir.path().c_str(), 1);
  dir.write("i18n/xx.json", R"({
    "cli.option.refused": "%s : option inconnue ou sans valeur : %s. Rien n'a tourné.",
    "tldr.unit.w": "{n}\u00a0Wt",
    "pdf.unit.pct": "%.0f %%",
    "cli.result.not_in_build": "%s test(s) sans module : %d.",
    "pdf.unit.watts": "%.0f W %s",
    "stage.detect": "%d"
  })");
  loadLanguage("xx");
  ASSERT_EQ(currentLanguage(), "xx");
  const std::map<std::string, std::string> translated = {
      {"cli.option.refused", "%s : option inconnue ou sans valeur : %s. Rien n'a tourn\xc3\xa9."},
      {"tldr.unit.w", "{n}\xc2\xa0Wt"},
      {"pdf.unit.pct", "%.0f %%"},
  };
  for (const Row& r : kRows) {
    const auto it = translated.find(r.key);
    EXPECT_STREQ(tr(r.key), it == translated.end() ? r.text : it->second.c_str()) << r.key;
    EXPECT_STREQ(trEnglish(r.key), r.text) << r.key;
  }
}

// Keys passed as a string literal to tr or to a tr-named helper (trEnglish, trFormat, ...).
std::vector<std::string> literalKeys(const std::string& src) {
  std::vector<std::string> keys;
  auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t i = src.find("tr"); i != std::string::npos; i = src.find("tr", i + 2)) {
    if (i > 0 && (ident(src[i - 1]) || src[i - 1] == '.' || src[i - 1] == '>')) continue;
    size_t j = i + 2;
    if (j < src.size() && ident(src[j]) && !std::isupper(static_cast<unsigned char>(src[j]))) continue;
    while (j < src.size() && ident(src[j])) ++j;
    while (j < src.size() && std::isspace(static_cast<unsigned char>(src[j]))) ++j;
    if (j >= src.size() || src[j] != '(') continue;
    ++j;
    while (j < src.size() && std::isspace(static_cast<unsigned char>(src[j]))) ++j;
    if (j >= src.size() || src[j] != '"') continue;
    const size_t end = src.find('"', j + 1);
    if (end == std::string::npos) break;
    keys.push_back(src.substr(j + 1, end - j - 1));
  }
  return keys;
}

TEST(TextTable, LiteralKeyScanner) {
  struct Case {
    const char* src;
    std::vector<std::string> keys;
  } cases[] = {
      {"puts(tr(\"cli.aborted\"));", {"cli.aborted"}},
      {"trEnglish( \"app.title\" ) + trFormat(\"pdf.page\", n)", {"app.title", "pdf.page"}},
      {"strtr(\"x.y\"); trim(\"x.y\"); obj.tr(\"x.y\"); tr(key); tr(std::string(\"log.what.\") + s)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(literalKeys(c.src), c.keys) << c.src;
}

TEST(TextTable, EveryLiteralKeyInTheSourcesHasAText) {
  namespace fs = std::filesystem;
  const fs::path root = XK_SOURCE_DIR;
  const auto m = tableMap();
  std::vector<fs::path> files = {root / "cli/main.cpp"};
  for (const char* dir : {"core", "hal", "records", "judge", "modules", "report", "net", "gui", "rules"}) {
    if (!fs::is_directory(root / dir)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      const auto ext = e.path().extension();
      if (e.is_regular_file() && (ext == ".cpp" || ext == ".h" || ext == ".cu")) files.push_back(e.path());
    }
  }
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    for (const auto& key : literalKeys(ss.str()))
      EXPECT_TRUE(m.count(key)) << fs::relative(f, root).string() << " looks up \"" << key << "\", which the table lacks";
  }
}

}  // namespace
}  // namespace xk::text_table_test
