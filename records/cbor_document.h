// Stored documents are the CBOR form of their JSON text; readers get the JSON text back.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace xk {

// Parses a strict JSON text and returns its CBOR encoding as bytes. A text that does not parse
// throws the JSON library's parse error.
std::string jsonToCbor(const std::string& json_text);

// The CBOR encoding of a document, byte for byte what jsonToCbor(doc.dump(2, ' ', false)) gives,
// without writing and reading the text: a float that is not finite is stored as null, and a string
// (key or value) that is not valid UTF-8 throws the library's type_error 316 as the dump does.
std::string documentToCbor(const nlohmann::json& doc);

// The stored CBOR document at path as JSON text (indent 2, UTF-8 unescaped, invalid sequences
// replaced by U+FFFD); empty when the file cannot be read, is larger than the document size cap,
// or is not exactly one CBOR item (trailing bytes, a tag, too deep a nesting). Never throws.
std::string loadRunJson(const std::string& path);
// The same; when the path is a folder, cannot be opened for a reason other than not being there,
// or the document is refused for what it holds rather than for not being one CBOR item, *refusal
// names why in words a reader's one-line error can end with ("a folder, not a file", the system's
// "Permission denied", "a string longer than 16 MiB (the longest any reader takes)", "a byte string
// (no document of this program holds one)", "larger than 1 GiB (the largest any reader takes)");
// else it is empty.
std::string loadRunJson(const std::string& path, std::string& refusal);
// The value loadRunJson's text parses back to (the same document, without writing and reading the
// text: a float that is not finite is null, a string that is not UTF-8 has its invalid sequences
// replaced); discarded where loadRunJson gives an empty text, with *refusal as it gives it; null
// where that text would not parse back (a string that its replacements make longer than any reader
// takes).
nlohmann::json loadRunDocument(const std::string& path, std::string& refusal);

}  // namespace xk
