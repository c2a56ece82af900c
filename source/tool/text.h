// Member names and owners as the tool prints them: escaped for a terminal,
// or as JSON strings.
#ifndef TAZ_TOOL_TEXT_H
#define TAZ_TOOL_TEXT_H

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace taz::tool {

// The length of the well-formed UTF-8 sequence at the start of bytes (no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0 if there is
// none. *code_point receives its value.
std::size_t utf8_sequence(std::string_view bytes, std::uint32_t* code_point);

// The text with everything a terminal could act on made visible: control
// characters (C0, DEL, C1), the bidirectional controls (U+061C, U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069), the line and paragraph
// separators and bytes that are not UTF-8 become \ooo (\n, \t and \\ as
// such); printable UTF-8 passes unchanged.
std::string escape_for_terminal(std::string_view bytes);

// "taz: " + message + "\n" with the message escaped as above: it may hold
// names and paths from the archive or the command line.
std::string message_line(std::string_view message);

// The message of an exception as the tool prints it ("out of memory" for
// std::bad_alloc, whose own text names nothing).
std::string describe(const std::exception& error);

// A quoted JSON string. A byte that is not part of well-formed UTF-8 becomes
// U+FFFD, one per byte, and sets *lossy; control characters and the
// bidirectional controls are escaped (\uXXXX).
std::string json_string(std::string_view bytes, bool* lossy);

// The columns a code point takes on a terminal: 0 for combining marks and
// zero-width characters, 2 for wide and fullwidth ones (East Asian scripts,
// most emoji), 1 otherwise.
unsigned display_width(std::uint32_t code_point);

// The columns of text on a terminal; a byte that is not UTF-8 counts one.
std::size_t display_columns(std::string_view text);

// Lowercase hexadecimal of every byte.
std::string hex(std::string_view bytes);

}  // namespace taz::tool

#endif  // TAZ_TOOL_TEXT_H
