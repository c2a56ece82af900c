// Checks of the tool's output text, written apart from the tool's own code.
#ifndef TAZ_FUZZ_JSON_CHECK_H
#define TAZ_FUZZ_JSON_CHECK_H

#include <string_view>

namespace taz::fuzz {

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF) without control characters (C0, DEL, C1): safe on a terminal.
bool IsTerminalSafe(std::string_view text);
// Exactly one JSON object (RFC 8259), in UTF-8, and nothing after it.
bool IsJsonObject(std::string_view text);

}  // namespace taz::fuzz

#endif  // TAZ_FUZZ_JSON_CHECK_H
