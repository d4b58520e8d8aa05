#include "core/texts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace xk::texts_test {
namespace {

// Each test runs in its own process, so the environment and the process-wide tables start fresh.
class LanguageFiles : public testing::Test {
 protected:
  void SetUp() override {
    setenv("XK_RESOURCE_DIR", m_dir.path().c_str(), 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("LANG");
  }
  void file(const std::string& code, const std::string& content) { m_dir.write("i18n/" + code + ".json", content); }
  std::string loadQuietly(const std::string& code) {
    testing::internal::CaptureStderr();
    loadLanguage(code);
    return testing::internal::GetCapturedStderr();
  }
  test::TempDir m_dir;
};

TEST(Texts, UnknownKeysComeBackAsThemselves) {
  EXPECT_STREQ(tr("profile.s.stress"), "Stress");
  const char* first = tr("no.such.key");
  EXPECT_STREQ(first, "no.such.key");
  EXPECT_EQ(tr("no.such.key"), first);
  const char* arg = "also.absent";
  EXPECT_EQ(trEnglish(arg), arg);
  EXPECT_STREQ(trEnglish("cli.vendor.unknown"), "unknown vendor: %s (use amd or nvidia)");
  EXPECT_EQ(currentLanguage(), "en");
}

TEST_F(LanguageFiles, TranslationLaidOverEnglish) {
  file("xx", R"({"profile.s.stress": "Stresso", "cli.option.refused": "%s: refusé %s.",
                 "profile.s.custom": 5, "extra.key": "Extra", "cli": {"vendor": {"unknown": "x"}}})");
  EXPECT_EQ(loadQuietly("xx"), "");
  EXPECT_EQ(currentLanguage(), "xx");
  EXPECT_STREQ(tr("profile.s.stress"), "Stresso");
  EXPECT_STREQ(tr("cli.option.refused"), "%s: refusé %s.");
  EXPECT_STREQ(tr("profile.s.custom"), "Custom");  // a number is not a text
  EXPECT_STREQ(tr("profile.s.diagnostic"), "Diagnostic");
  EXPECT_STREQ(tr("extra.key"), "Extra");
  EXPECT_STREQ(tr("cli.vendor.unknown"), "unknown vendor: %s (use amd or nvidia)");  // nested: not merged
  EXPECT_STREQ(trEnglish("profile.s.stress"), "Stress");
}

TEST_F(LanguageFiles, FormatsMustKeepTheirConversions) {
  file("xx", R"({"cli.option.refused": "%s: %d refused",
                 "cli.option.no_value": "%s braucht einen Wert (100%%).",
                 "cli.vendor.unknown": "%n oops",
                 "profile.s.stress": "%s"})");
  loadQuietly("xx");
  EXPECT_STREQ(tr("cli.option.refused"), "%s: unknown option, or an option without its value: %s. Nothing was run.");
  EXPECT_STREQ(tr("cli.option.no_value"), "%s braucht einen Wert (100%%).");
  EXPECT_STREQ(tr("cli.vendor.unknown"), "unknown vendor: %s (use amd or nvidia)");
  EXPECT_STREQ(tr("profile.s.stress"), "Stress");
}

TEST_F(LanguageFiles, UnusableFiles) {
  const std::string no_table = "warning: no language table for 'xx' (i18n/xx.json) -- using English\n";
  struct Case {
    const char* content;  // nullptr: no file
    const char* code_after;
    bool says_no_table;
  } cases[] = {
      {nullptr, "en", true},
      {"", "en", true},
      {"[]", "xx", false},
      {"{\"profile.s.stress\": ", "xx", false},
      {"{\"profile.s.stress\": \"S\"} // comment", "xx", false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    setenv("XK_RESOURCE_DIR", dir.path().c_str(), 1);
    if (c.content) dir.write("i18n/xx.json", c.content);
    EXPECT_EQ(loadQuietly("xx"), c.says_no_table ? no_table : "") << (c.content ? c.content : "(no file)");
    EXPECT_EQ(currentLanguage(), c.code_after) << (c.content ? c.content : "(no file)");
    EXPECT_STREQ(tr("profile.s.stress"), "Stress");
  }
}

TEST_F(LanguageFiles, EnglishReadsNoFileAndReloadStartsFromEnglish) {
  file("en", R"({"profile.s.stress": "Overridden"})");
  file("xx", R"({"profile.s.stress": "Stresso"})");
  loadQuietly("xx");
  loadQuietly("en");
  EXPECT_EQ(currentLanguage(), "en");
  EXPECT_STREQ(tr("profile.s.stress"), "Stress");
}

TEST_F(LanguageFiles, CodeThatIsNotPlainKeepsEnglish) {
  m_dir.write("x.json", R"({"profile.s.stress": "Escaped"})");
  file("ok-1_B", R"({"profile.s.stress": "Plain"})");
  for (const char* code : {"../x", "i18n/../../x", "abcdefghijklmnopq", "a b"}) {
    EXPECT_NE(loadQuietly(code).find("is not a plain code"), std::string::npos) << code;
    EXPECT_EQ(currentLanguage(), "en");
    EXPECT_STREQ(tr("profile.s.stress"), "Stress");
  }
  EXPECT_EQ(loadQuietly("ok-1_B"), "");
  EXPECT_STREQ(tr("profile.s.stress"), "Plain");
}

TEST_F(LanguageFiles, EmptyRequestFollowsTheLocale) {
  file("pt", R"({"profile.s.stress": "Estresse"})");
  setenv("LANG", "pt_BR.UTF-8", 1);
  loadQuietly("");
  EXPECT_EQ(currentLanguage(), "pt");
  EXPECT_STREQ(tr("profile.s.stress"), "Estresse");
}

TEST_F(LanguageFiles, LocaleWithoutTableSaysNothing) {
  setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(loadQuietly(""), "");
  EXPECT_EQ(currentLanguage(), "en");
  EXPECT_STREQ(tr("profile.s.stress"), "Stress");
}

TEST(OsLanguage, FromLocaleVariables) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* want;
  } cases[] = {
      {nullptr, nullptr, "pt_BR.UTF-8", "pt"},
      {nullptr, nullptr, "C", "en"},
      {nullptr, nullptr, "POSIX", "en"},
      {nullptr, nullptr, "C.UTF-8", "en"},
      {nullptr, nullptr, nullptr, "en"},
      {"", "ru_RU.UTF-8", "de_DE", "ru"},
      {"zh_CN", "ru_RU", "de_DE", "zh"},
      {nullptr, nullptr, "sr@latin", "sr"},
      {nullptr, nullptr, "_US", "en"},
  };
  for (const auto& c : cases) {
    auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
    set("LC_ALL", c.lc_all);
    set("LC_MESSAGES", c.lc_messages);
    set("LANG", c.lang);
    EXPECT_EQ(osLanguage(), c.want) << (c.lang ? c.lang : "(unset)");
  }
}

TEST(Texts, ConcurrentLookupsOfNewKeys) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 2000; ++i) {
        std::string key = "k." + std::to_string(i % 500) + (t % 2 ? ".odd" : ".even");
        if (key != tr(key.c_str())) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
}  // namespace xk::texts_test
