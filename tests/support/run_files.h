// What a run left in an output folder: its file names, and the run record among them.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace xk::test {

// The names (not paths) of the entries in dir, sorted.
std::vector<std::string> filesIn(const std::string& dir);

// The path of the first ".run.cbor" file in dir; empty when there is none.
std::string runFileIn(const std::string& dir);

// Writes the document as CBOR to dir/name; answers the path.
std::string writeCborFile(const std::string& dir, const std::string& name, const nlohmann::json& document);

// Per card of a run document's module: its status and, when it could not measure, its failure as
// "<kind>: <context>" (else empty).
using CardVerdicts = std::map<int, std::pair<std::string, std::string>>;
CardVerdicts cardVerdicts(const nlohmann::json& document, const std::string& module);

// The failure of a card too small for the bandwidth check's copy buffers.
inline constexpr const char* kCopyBuffersOutOfMemory = "cuda_error: device_dst.allocate(bytes): out of memory";

}  // namespace xk::test
