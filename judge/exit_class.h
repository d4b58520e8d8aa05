// The process exit class of a finished run document.
#pragma once

#include <nlohmann/json.hpp>

namespace xk {

// assessment.box.exit_class when it is an integer 0..3; otherwise from run.verdict: "Pass" 0,
// "Warning" 1, "Fail" 2, anything else (or no document) 3.
int exitClassCode(const nlohmann::json& document);

}  // namespace xk
