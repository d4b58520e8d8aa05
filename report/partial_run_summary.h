// A few plain lines about the run file of a run that did not finish, for whoever finds it later:
// that it did not finish and on which cards, what stopped it, and where its PDF report lies.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace xk {

// The run file's path cut at its last "." (when that dot is in the last component), then ".pdf".
std::string pdfPathFor(const std::string& run_file);
// Whether document.run.partial.incomplete is the boolean true.
bool isPartialRun(const nlohmann::json& document);
// The lines of a partial run document; report is named when not empty. Empty for any other document.
std::vector<std::string> partialRunLines(const nlohmann::json& document, const std::string& report);
// partialRunLines of the stored run file, naming its PDF when one exists; empty when the file is not
// a readable run document.
std::vector<std::string> partialRunSummary(const std::string& run_file);

}  // namespace xk
