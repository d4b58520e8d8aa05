// The repair timeline of one specimen as text: a header with the visits and the hash chain's state,
// a block per visit (its run, profile and each card's outcome, or an older row's verdict), the
// repairs a later visit confirms, and exact FP16 signatures that turn up again in another run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace xk {

struct ExactSignatureRecord {
  int32_t gpu_index = 0;
  std::string check;  // "soak" for the check beside the heater
  uint64_t signature = 0;
  std::vector<std::string> runs;  // earlier runs that saw the same card and signature
};

// The lines of the report (without line breaks) of the rows, oldest first. The row where the hash
// chain first breaks is followed by a line that says so and how.
std::vector<std::string> repairHistoryLines(const std::string& specimen_id, const std::vector<nlohmann::json>& rows);

// The row's exact findings with an unsigned integer signature and a GPU index of 0 or more.
std::vector<ExactSignatureRecord> exactFindingsOf(const nlohmann::json& row);
// The findings of row i that earlier rows of other runs saw too, with those runs.
std::vector<ExactSignatureRecord> repeatedExactSignatures(const std::vector<nlohmann::json>& rows, size_t i);

}  // namespace xk
