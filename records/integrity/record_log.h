// A record log: an append-only file of records, each one CBOR data item, nothing around them.
//
// The log is trusted up to its first damage: reading stops silently at the first item that is not
// complete and well formed (a CBOR tag counts as damage), and the next append cuts everything from
// there on (after saving the cut bytes beside the log as "<log>.damaged-<UTC stamp>") before it writes.
// Appends take an exclusive lock on the file around the check, the cut and the write, so several
// processes may append to one log.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace xk {

// One record read from the stream's position; the stream then stands right after it. The discarded
// value on any failure (truncated item, bad bytes, a tag, nesting past the reader's limit).
nlohmann::json readRecordItem(std::istream& in);

// Cuts a torn tail, then appends the record's CBOR encoding. Errors (driver_error):
// "could not truncate torn record-log tail: <path> (<reason>)", "could not open record log for
// append: <path> (<reason>)", "append to record log failed: <path> (<reason>)", "could not save torn record-log tail of
// <path> (<reason>)", "record log too large to check: <path>", "record too deeply nested for record
// log: <path>". On an error nothing has been cut or written.
Result<Unit> appendRecordLog(const std::string& path, const nlohmann::json& record);

// The records in file order up to the first unreadable item; empty when the file is missing or
// unreadable. Reads at most the first kMaxDocumentBytes bytes; never changes the file.
std::vector<nlohmann::json> readRecordLog(const std::string& path);

// The same, with what could not be read said.
struct RecordLogRead {
  std::vector<nlohmann::json> records;
  bool exists = false;  // there is an entry at the path
  // Empty when every byte of the file read as records; else one line: "cannot be opened: <reason>",
  // "unreadable from byte <n> of <size>", "unreadable from byte <n> of <size>: <refusal>",
  // "larger than 1 GiB: read up to byte <n>".
  std::string damage;
  // When reading stopped at a whole record the reader refuses for what it holds (a byte string, an
  // integer below -2^63, ...): what, as readCborItemBounded says it; else empty.
  std::string refusal;
};
RecordLogRead readRecordLogChecked(const std::string& path);

}  // namespace xk
