/*
 * Hand-written checks that a text is printable UTF-8 or a single JSON object; they give only a yes
 * or no and build no value. The JSON check is a recursive descent over one shared position: each
 * parse method consumes what it accepts, and the first false travels up through every caller,
 * since nothing backtracks. Both checks decode characters through the same UTF-8 routine, so
 * malformed bytes fail either one.
 */
#include "json_check.h"

#include <stdint.h>

namespace taz::fuzz {
namespace {

// Decodes the UTF-8 sequence at text[at]; returns its length, 0 if invalid.
size_t Utf8At(std::string_view text, size_t at, uint32_t* code_point) {
  const uint8_t lead = static_cast<uint8_t>(text[at]);
  size_t length;
  uint32_t value, least;
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  // Checked before the loop reads on, so a sequence cut off by the end of the text is invalid and
  // never read past.
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    const uint8_t next = static_cast<uint8_t>(text[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    value = value << 6 | (next & 0x3F);
  }
  // The least value per length refuses overlong forms: C0 AF decodes to 0x2F, below the 0x80 a
  // two-byte sequence must reach.
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code_point = value;
  return length;
}

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  bool WholeObject() {
    Space();
    if (!Object()) return false;
    Space();
    // Anything left after the object and its trailing white space, such as a second object, fails
    // here.
    return at_ == text_.size();
  }

 private:
  bool Peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
  bool Eat(char c) {
    if (!Peek(c)) return false;
    ++at_;
    return true;
  }
  void Space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool Literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  bool Digits() {
    const size_t from = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > from;
  }
  bool Number() {
    Eat('-');
    if (Eat('0')) {
      // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
      if (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') return false;
    } else if (!Digits()) {
      return false;
    }
    if (Eat('.') && !Digits()) return false;
    if (Eat('e') || Eat('E')) {
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    return true;
  }
  bool Hex4() {
    for (int i = 0; i < 4; ++i, ++at_) {
      if (at_ >= text_.size()) return false;
      const char c = text_[at_];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
        return false;
      }
    }
    return true;
  }
  bool String() {
    if (!Eat('"')) return false;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\') {
        ++at_;
        if (at_ >= text_.size()) return false;
        const char e = text_[at_++];
        if (e == 'u') {
          if (!Hex4()) return false;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
        continue;
      }
      // Control characters below 0x20 must be escaped in a string; DEL and C1 pass here, though
      // IsTerminalSafe refuses them.
      if (static_cast<uint8_t>(c) < 0x20) return false;
      uint32_t code_point;
      const size_t length = Utf8At(text_, at_, &code_point);
      if (length == 0) return false;
      at_ += length;
    }
    return false;
  }
  bool Value(int depth) {
    // Bounds the recursion, and so the stack. Members of the outermost object are at depth 0 and
    // each nested container adds one, so a container at depth 32 passes only if empty.
    if (depth > 32) return false;
    Space();
    bool ok;
    if (Peek('{')) {
      ok = Object(depth + 1);
    } else if (Peek('[')) {
      ok = Array(depth + 1);
    } else if (Peek('"')) {
      ok = String();
    } else if (Peek('t')) {
      ok = Literal("true");
    } else if (Peek('f')) {
      ok = Literal("false");
    } else if (Peek('n')) {
      ok = Literal("null");
    } else {
      // Any other character ends up here and fails for want of a digit, which also refuses a
      // trailing comma in an array.
      ok = Number();
    }
    Space();
    return ok;
  }
  bool Object(int depth = 0) {
    if (!Eat('{')) return false;
    Space();
    if (Eat('}')) return true;
    do {
      Space();
      if (!String()) return false;
      Space();
      if (!Eat(':') || !Value(depth)) return false;
    } while (Eat(','));
    return Eat('}');
  }
  bool Array(int depth) {
    if (!Eat('[')) return false;
    Space();
    if (Eat(']')) return true;
    do {
      if (!Value(depth)) return false;
    } while (Eat(','));
    return Eat(']');
  }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

bool IsTerminalSafe(std::string_view text) {
  uint32_t code_point;
  for (size_t at = 0; at < text.size();) {
    const size_t length = Utf8At(text, at, &code_point);
    if (length == 0) return false;
    // Tests the decoded character, not its bytes: C2 9B is U+009B and fails, while 0x9B as a later
    // byte of another character is fine. A newline fails too, so callers pass lines without it.
    if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F)) return false;
    at += length;
  }
  return true;
}

bool IsJsonObject(std::string_view text) { return JsonParser(text).WholeObject(); }

}  // namespace taz::fuzz
