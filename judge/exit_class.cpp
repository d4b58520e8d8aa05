#include "judge/exit_class.h"

#include <string>

namespace xk {

int exitClassCode(const nlohmann::json& document) {
  if (document.is_object()) {
    auto assessment = document.find("assessment");
    if (assessment != document.end() && assessment->is_object()) {
      auto box = assessment->find("box");
      if (box != assessment->end() && box->is_object()) {
        auto cls = box->find("exit_class");
        if (cls != box->end()) {
          if (cls->is_number_unsigned() && cls->get<uint64_t>() <= 3) return static_cast<int>(cls->get<uint64_t>());
          if (cls->is_number_integer() && cls->get<int64_t>() >= 0 && cls->get<int64_t>() <= 3)
            return static_cast<int>(cls->get<int64_t>());
        }
      }
    }
  }
  std::string verdict;
  if (document.is_object()) {
    auto run = document.find("run");
    if (run != document.end() && run->is_object()) {
      auto v = run->find("verdict");
      if (v != run->end() && v->is_string()) verdict = v->get<std::string>();
    }
  }
  if (verdict == "Pass") return 0;
  if (verdict == "Warning") return 1;
  if (verdict == "Fail") return 2;
  return 3;
}

}  // namespace xk
