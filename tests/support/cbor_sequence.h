// Reads a file of concatenated CBOR items with an independent decoder (Python's cbor2).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace xk::test {

// One element per item: {"keys": the map's keys in file order, "rec": the item}; an item that does
// not decode ends the list with {"torn": true}. Discarded JSON when the decoder cannot run.
nlohmann::json decodeCborSequence(const std::string& path);

}  // namespace xk::test
