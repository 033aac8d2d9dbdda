// The machine-readable status, "/status.json": a JSON document of the schema described in
// docs/status-json.md (its "schema" member counts incompatible changes). Untrusted input: every
// text from clients, tools and drives is written as a JSON string with quotes, backslashes and
// control characters escaped, "<", ">" and "&" as \u escapes (safe inside a page), and bytes
// that are not UTF-8 replaced by U+FFFD. Nothing here fails.
#pragma once

#include <string>

#include "web/StatusSnapshot.h"

namespace StatusJson {
constexpr int schemaVersion = 1;

// text as a JSON string literal, quotes included.
std::string quote(const std::string& text);
// The whole document.
std::string render(const StatusSnapshot& snapshot);
}  // namespace StatusJson
