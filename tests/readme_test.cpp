// What the README and docs/ name exists: every command of the README's "Commands" section is a row
// of the command table (or the help and version words of the dispatcher), and every option they
// write out is read by the program's sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "cli/command_table.h"
#include "modules/step_knobs.h"
#include "core/usage_text.h"

namespace readme_test {
namespace {

namespace fs = std::filesystem;

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text between the heading line and the next heading of its level.
std::string section(const std::string& text, const std::string& heading) {
  const std::size_t at = text.find("\n" + heading + "\n");
  if (at == std::string::npos) return {};
  const std::size_t body = at + heading.size() + 2;
  const std::size_t next = text.find("\n## ", body);
  return text.substr(body, next == std::string::npos ? std::string::npos : next - body);
}

// The first word of every `...` span that begins with a command's name (lower case, no path, no
// option, no variable).
std::set<std::string> commandWords(const std::string& text) {
  static const std::regex kSpan("`([a-z][a-z0-9_-]*)[ `]");
  std::set<std::string> words;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kSpan); it != std::sregex_iterator(); ++it)
    words.insert((*it)[1].str());
  return words;
}

// The program's options the text writes out. The benchmarks' own options (`--benchmark_filter` and
// the like, the benchmark library's) are not the program's: an option with an underscore is none.
std::set<std::string> optionWords(const std::string& text) {
  static const std::regex kOption("`(--[a-z][a-z0-9_-]*)");
  std::set<std::string> options;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kOption); it != std::sregex_iterator(); ++it) {
    const std::string option = (*it)[1].str();
    if (option.find('_') == std::string::npos) options.insert(option);
  }
  return options;
}

// The program's sources, one after the other.
std::string programSources(const fs::path& root) {
  std::string all;
  for (const char* folder : {"core", "hal", "modules", "judge", "records", "runner", "net", "report", "cli", "gui"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string ext = entry.path().extension().string();
      if (ext == ".cpp" || ext == ".h") all += fileText(entry.path());
    }
  }
  return all;
}

TEST(Readme, EveryCommandItNamesIsInTheCommandTable) {
  const std::string readme = fileText(fs::path(XK_SOURCE_DIR) / "README.md");
  const std::string commands = section(readme, "## Commands");
  ASSERT_FALSE(commands.empty()) << "README.md has no \"## Commands\" section";
  const xk::CommandTable table = xk::commandTable();
  const std::set<std::string> words = commandWords(commands);
  EXPECT_TRUE(words.count("collect")) << "the command words were not found";
  for (const std::string& word : words) {
    if (word == "help" || word == "version") continue;  // the dispatcher's own words
    EXPECT_NE(table.find(word), nullptr) << "README.md names the command " << word << ", which the program has not";
  }
}

// The README and `--help` describe the same program: every command the README's "Commands" section
// names has its line in the usage text.
TEST(Readme, EveryCommandItNamesHasItsLineInTheHelp) {
  const std::string commands = section(fileText(fs::path(XK_SOURCE_DIR) / "README.md"), "## Commands");
  testing::internal::CaptureStdout();
  xk::printUsage();
  const std::string usage = testing::internal::GetCapturedStdout();
  for (const std::string& word : commandWords(commands)) {
    if (word == "help" || word == "version") continue;
    EXPECT_NE(usage.find("quenvale " + word), std::string::npos) << "--help has no line for " << word;
  }
}

TEST(Readme, EveryOptionItAndTheDocsNameIsReadByTheProgram) {
  const fs::path root(XK_SOURCE_DIR);
  std::string text = fileText(root / "README.md");
  for (const auto& entry : fs::directory_iterator(root / "docs")) {
    if (entry.path().extension() == ".md") text += fileText(entry.path());
  }
  const std::set<std::string> options = optionWords(text);
  EXPECT_TRUE(options.count("--json")) << "the options were not found";
  const std::string sources = programSources(root);
  for (const std::string& option : options) {
    EXPECT_NE(sources.find("\"" + option), std::string::npos)
        << "the README or docs/ name the option " << option << ", which no source reads";
  }
}

// The README's custom recipe section names knobs as examples of their kind: each a knob of the
// knob table, of the kind its list item names.
TEST(Readme, TheCustomRecipeSectionNamesKnobsOfTheirKind) {
  const std::string readme = fileText(fs::path(XK_SOURCE_DIR) / "README.md");
  const std::string recipe = section(readme, "## The custom recipe");
  ASSERT_FALSE(recipe.empty()) << "README.md has no \"## The custom recipe\" section";
  const std::map<std::string, xk::KnobType> kinds = {
      {"- Steps and load switches", xk::KnobType::flag},
      {"- Whole numbers", xk::KnobType::int32},
      {"- Numbers", xk::KnobType::real},
  };
  static const std::regex kName("`([a-z][a-z0-9_]*)`");
  std::set<std::string> named;
  std::istringstream items(recipe.substr(recipe.find("\n- ") + 1));
  std::string item, line;
  auto check = [&](const std::string& text) {
    const auto kind = std::find_if(kinds.begin(), kinds.end(),
                                   [&text](const auto& k) { return text.rfind(k.first, 0) == 0; });
    ASSERT_NE(kind, kinds.end()) << "a list item of no kind: " << text;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kName); it != std::sregex_iterator(); ++it) {
      const std::string name = (*it)[1].str();
      if (name == "true" || name == "false") continue;
      named.insert(name);
      const auto k = std::find_if(xk::knobTable().begin(), xk::knobTable().end(),
                                  [&name](const xk::KnobDescriptor& d) { return name == d.name; });
      ASSERT_NE(k, xk::knobTable().end()) << "no knob " << name;
      EXPECT_EQ(k->type, kind->second) << name;
    }
  };
  while (std::getline(items, line)) {
    if (line.rfind("- ", 0) == 0) {
      if (!item.empty()) check(item);
      item = line;
    } else if (!line.empty()) {
      item += " " + line.substr(line.find_first_not_of(' '));
    }
  }
  if (!item.empty()) check(item);
  EXPECT_FALSE(named.empty());
}

}  // namespace
}  // namespace readme_test
