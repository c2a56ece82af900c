/*
 * Turns untrusted bytes into text for terminals and JSON, and measures how many columns text
 * fills. The escapers and the column counter walk their input with one strict UTF-8 decoder, which
 * returns 0 for a malformed start; each of them then handles a single byte and decodes again from
 * the next one. Both escapers share the same tests for control and bidirectional characters, so
 * they differ in how they write a character, not in which of these they let through. Widths come
 * from two sorted range tables. The functions keep no state between calls.
 */
#include "text.h"

#include <cstdio>
#include <new>

namespace taz::tool {

// *code_point is written only on success, so callers set it beforehand. The lead byte fixes the
// length, the payload bits and the smallest value that length may encode. For E2 82 AC the value
// goes 0x2, 0x82, 0x20AC and the result is 3.
std::size_t utf8_sequence(std::string_view bytes, std::uint32_t* code_point) {
  if (bytes.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned lead = byte(0);
  std::size_t length;
  std::uint32_t value;
  std::uint32_t minimum;
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to byte length - 1 without a bounds check of its
  // own.
  if (bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  // The lead byte alone can't rule these out: E0 80 AF decodes to 0x2F, below 0x800; ED A0 80
  // gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code_point = value;
  return length;
}

namespace {

// Takes decoded values: C1 characters arrive as two bytes (C2 85 for U+0085), while a lone byte 85
// fails to decode and never gets here.
bool is_control(std::uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Marks, embeddings, overrides and isolates that reorder the text around
// them on a terminal that applies the bidirectional algorithm (a name could
// show as another), and the line and paragraph separators.
bool is_bidi_control(std::uint32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Always three digits, so a digit that follows in the text can't be read as part of the escape.
// U+202E, bytes E2 80 AE, becomes \342\200\256.
void append_octal(std::string& out, std::string_view bytes) {
  for (unsigned char b : bytes) {
    char text[8];
    std::snprintf(text, sizeof text, "\\%03o", b);
    out += text;
  }
}

}  // namespace

std::string escape_for_terminal(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Printable ASCII other than the backslash stands as it is: most names are
  // all of it, and a run of it is taken whole.
  auto stands = [](char c) { return c >= 0x20 && c < 0x7F && c != '\\'; };
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t run = i;
    while (run < bytes.size() && stands(bytes[run])) ++run;
    if (run > i) {
      out.append(bytes.substr(i, run - i));
      i = run;
      continue;
    }
    std::uint32_t c = 0;
    std::size_t n = utf8_sequence(bytes.substr(i), &c);
    // Only one byte is consumed, so a valid character right after a broken sequence still passes.
    if (n == 0) {
      append_octal(out, bytes.substr(i, 1));
      i += 1;
      continue;
    }
    // Doubled so that a name holding a backslash and an n differs from one holding a newline.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (is_control(c) || is_bidi_control(c)) {
      append_octal(out, bytes.substr(i, n));
    } else {
      out.append(bytes.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string message_line(std::string_view message) {
  // The newline is added after escaping; one inside the message becomes \n, which keeps the output
  // to a single line.
  return "taz: " + escape_for_terminal(message) + "\n";
}

std::string describe(const std::exception& error) {
  // The pointer form of the cast yields null for other types instead of throwing, and also matches
  // classes derived from std::bad_alloc.
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return "out of memory";
  return error.what();
}

// *lossy is set but never cleared, so one flag can gather the result of several calls; it may be
// null. A cut-off E2 82 yields two U+FFFD.
std::string json_string(std::string_view bytes, bool* lossy) {
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size();) {
    std::uint32_t c = 0;
    std::size_t n = utf8_sequence(bytes.substr(i), &c);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      if (lossy != nullptr) *lossy = true;
      i += 1;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        // Both tests match only values below U+10000, so four hex digits suffice and no surrogate
        // pair is needed.
        if (is_control(c) || is_bidi_control(c)) {
          char text[8];
          std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(c));
          out += text;
        } else {
          out.append(bytes.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {

// Both ends are inclusive.
struct Range {
  std::uint32_t first;
  std::uint32_t last;
};

// Combining marks and zero-width characters of the common scripts.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0670, 0x0670}, {0x06D6, 0x06DC}, {0x0900, 0x0902}, {0x093C, 0x093C}, {0x0941, 0x0948},
    {0x094D, 0x094D}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0x302A, 0x302D},
    {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// Wide and fullwidth characters: Hangul, CJK, kana, fullwidth forms, emoji.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x26AA, 0x26AB},
    {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26F2, 0x26F5},   {0x2705, 0x2705},
    {0x270A, 0x270B},   {0x2753, 0x2755},   {0x2795, 0x2797},   {0x2B1B, 0x2B1C},
    {0x2E80, 0x303E},   {0x3041, 0x3247},   {0x3250, 0x4DBF},   {0x4E00, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x18CFF},
    {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E},
    {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF},
    {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

// Binary search over the half-open span [low, high). The table must stay sorted and free of
// overlaps, or entries may be missed.
template <std::size_t N>
bool in_ranges(const Range (&ranges)[N], std::uint32_t c) {
  std::size_t low = 0;
  std::size_t high = N;
  while (low < high) {
    const std::size_t mid = (low + high) / 2;
    if (c > ranges[mid].last) {
      low = mid + 1;
    } else if (c < ranges[mid].first) {
      high = mid;
    } else {
      return true;
    }
  }
  return false;
}

}  // namespace

unsigned display_width(std::uint32_t code_point) {
  // Zero width is tested first because the tables overlap: U+3099, a combining mark, also lies in
  // the wide range 0x3041 to 0x3247.
  if (in_ranges(kZeroWidth, code_point)) return 0;
  return in_ranges(kWide, code_point) ? 2 : 1;
}

std::size_t display_columns(std::string_view text) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t c = 0;
    const std::size_t n = utf8_sequence(text.substr(i), &c);
    columns += n == 0 ? 1 : display_width(c);
    i += n == 0 ? 1 : n;
  }
  return columns;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned bytes keep b >> 4 within 0 to 15, a valid index; a negative char would not.
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

}  // namespace taz::tool
