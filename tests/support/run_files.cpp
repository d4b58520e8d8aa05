/*
 * Finds what a run left in a folder and reduces a decoded run document to per-card verdicts that a
 * test can compare; writeCborFile goes the other way and puts a document on disk.
 */
#include "tests/support/run_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace xk::test {

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no set order; sorting fixes which match runFileIn meets first.
  std::sort(names.begin(), names.end());
  return names;
}

std::string runFileIn(const std::string& dir) {
  // The suffix has 9 characters and must follow something: "a.run.cbor" has 10, so its substr(1)
  // is compared, while a bare ".run.cbor" is passed over.
  for (const std::string& name : filesIn(dir))
    if (name.size() > 9 && name.substr(name.size() - 9) == ".run.cbor") return dir + "/" + name;
  return "";
}

CardVerdicts cardVerdicts(const nlohmann::json& document, const std::string& module) {
  CardVerdicts verdicts;
  if (!document.contains("modules") || !document["modules"].is_array()) return verdicts;
  for (const nlohmann::json& m : document["modules"]) {
    if (m.value("module", "") != module || !m.contains("per_gpu")) continue;
    for (const nlohmann::json& g : m["per_gpu"]) {
      std::string reason;
      if (g.contains("failure") && g["failure"].is_object())
        reason = g["failure"].value("kind", "") + ": " + g["failure"].value("context", "");
      // An entry without gpu_index lands under key -1, and a repeated index keeps its last entry.
      verdicts[g.value("gpu_index", -1)] = {g.value("status", ""), reason};
    }
  }
  return verdicts;
}

std::string writeCborFile(const std::string& dir, const std::string& name, const nlohmann::json& document) {
  const std::vector<uint8_t> bytes = nlohmann::json::to_cbor(document);
  const std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

}  // namespace xk::test
