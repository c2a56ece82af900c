// The textbook LZW decoder: a table of (prefix code, suffix byte) pairs, each
// code's string found by walking its prefix chain back to a single byte.
//
// The stream: after the header 0x1F 0x9D and a flag byte (bits 0-4 the
// largest code width, 9 to 16; bit 7 block mode; bits 5 and 6 reserved),
// codes packed least significant bit first. Codes come in groups of eight
// codes of one width, a group of width w filling w bytes. When the width
// grows, and after a clear code (256, block mode only), the rest of the
// current group is filler and the next code starts a new group. The width
// grows when the next free code passes the largest code of the current
// width; with a largest width of 9 it still grows to 10 once the table is
// full (the format has always done so).
//
// What is valid is what compress -dc accepts: the first code of the stream
// and the first after a clear is a byte value, except that a clear right
// after a clear is another clear (a clear as the stream's first code is
// not); every other code is at most the next free code, which stands for
// the previous string and the first byte of the last string decoded. Once a
// width-9 table is full, the next free code is 512 and stays so: it is
// still accepted, and read through entries never written, which are zero.
#include "lzw_oracle.h"

#include <string.h>

#include <algorithm>
#include <memory>

#include "fuzz_check.h"

namespace taz::fuzz {
namespace {

constexpr uint32_t kClear = 256;

// Hands out the codes of one group at a time.
class CodeReader {
 public:
  CodeReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // Starts the next group: width bytes, fewer where the data ends. The rest
  // of the group before it is skipped.
  void NextGroup(int width) {
    width_ = width;
    group_bytes_ = std::min<size_t>(width, size_ - next_);
    memcpy(group_, data_ + next_, group_bytes_);
    next_ += group_bytes_;
    bit_ = 0;
    started_ = true;
  }
  bool HasCode() const { return bit_ + width_ <= group_bytes_ * 8; }
  uint32_t TakeCode() {
    uint32_t code = 0;
    for (int i = 0; i < width_; ++i, ++bit_) {
      const uint32_t bit = (group_[bit_ / 8] >> (bit_ % 8)) & 1;
      code |= bit << i;
    }
    return code;
  }
  bool AtEndOfData() const { return next_ >= size_; }
  bool GroupIsShort() const { return started_ && group_bytes_ < static_cast<size_t>(width_); }
  size_t BitsLeftInGroup() const { return group_bytes_ * 8 - bit_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t next_ = 0;  // the next unread byte
  uint8_t group_[16] = {};
  size_t group_bytes_ = 0;
  size_t bit_ = 0;  // the next unread bit of the group
  int width_ = 9;
  bool started_ = false;  // a group was read
};

class Decoder {
 public:
  Decoder(int max_width, bool block_mode)
      : table_limit_(1u << max_width), max_width_(max_width), block_mode_(block_mode) {
    Restart();
  }

  void Restart() {
    next_ = block_mode_ ? 257 : 256;
    width_ = 9;
    largest_ = 511;
    prev_ = kNone;
  }

  int width() const { return width_; }
  // The width grows once the next free code passes the largest code of this
  // width; true when it did.
  bool MaybeWiden() {
    if (next_ <= largest_) return false;
    ++width_;
    largest_ = width_ == max_width_ ? table_limit_ : (1u << width_) - 1;
    return true;
  }

  // Decodes one code onto out; false for a code that is not valid here.
  // *cleared: it was a clear code.
  bool Decode(uint32_t code, std::vector<uint8_t>& out, bool* cleared) {
    *cleared = false;
    const bool at_start = at_start_;
    at_start_ = false;
    if (block_mode_ && code == kClear && !at_start) {
      Restart();
      *cleared = true;
      return true;
    }
    if (prev_ == kNone) {
      // The first code after the start or a clear code is a single byte.
      if (code > 255) return false;
      out.push_back(static_cast<uint8_t>(code));
      prev_ = code;
      first_byte_ = static_cast<uint8_t>(code);
      return true;
    }
    std::vector<uint8_t> string;
    if (code < next_) {
      string = StringOf(code);
    } else if (code == next_) {
      // The code being defined: the previous string and the first byte of
      // the last string decoded (its own first byte, in a well-formed
      // stream).
      string = StringOf(prev_);
      string.push_back(first_byte_);
    } else {
      return false;
    }
    first_byte_ = string[0];
    out.insert(out.end(), string.begin(), string.end());
    if (next_ < table_limit_) {
      prefix_[next_] = prev_;
      suffix_[next_] = string[0];
      ++next_;
    }
    prev_ = code;
    return true;
  }

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFF;

  std::vector<uint8_t> StringOf(uint32_t code) const {
    std::vector<uint8_t> reversed;
    while (code > 255) {
      reversed.push_back(suffix_[code]);
      code = prefix_[code];
    }
    reversed.push_back(static_cast<uint8_t>(code));
    return std::vector<uint8_t>(reversed.rbegin(), reversed.rend());
  }

  uint32_t prefix_[65536] = {};
  uint8_t suffix_[65536] = {};
  uint32_t table_limit_;
  int max_width_;
  bool block_mode_;
  uint32_t next_ = 0;     // the code the next entry gets
  int width_ = 9;         // the width codes are read with
  uint32_t largest_ = 0;  // the width grows once next_ passes this
  uint32_t prev_ = kNone;
  uint8_t first_byte_ = 0;  // the first byte of the last string decoded
  bool at_start_ = true;    // no code was read yet
};

}  // namespace

OracleResult OracleDecode(const uint8_t* file, size_t size, size_t limit) {
  OracleResult result;
  if (size < 3 || file[0] != 0x1F || file[1] != 0x9D) return result;
  const int max_width = file[2] & 0x1F;
  if (max_width < 9 || max_width > 16 || (file[2] & 0x60) != 0) return result;

  auto decoder = std::make_unique<Decoder>(max_width, (file[2] & 0x80) != 0);
  CodeReader reader(file + 3, size - 3);
  bool new_group = true;
  for (;;) {
    if (decoder->MaybeWiden()) new_group = true;
    if (new_group || !reader.HasCode()) {
      if (!new_group && reader.GroupIsShort()) {
        // The last group ran out of whole codes: what is left is either the
        // encoder's padding or part of a code that never arrived.
        result.end = reader.BitsLeftInGroup() >= 8 ? OracleEnd::kCut : OracleEnd::kComplete;
        return result;
      }
      if (reader.AtEndOfData()) {
        // A short last group whose rest was filler (after a clear or a
        // width change) ends cleanly: the encoder writes no filler at the
        // end of its data.
        result.end = OracleEnd::kComplete;
        return result;
      }
      reader.NextGroup(decoder->width());
      new_group = false;
      continue;
    }
    bool cleared = false;
    if (!decoder->Decode(reader.TakeCode(), result.bytes, &cleared)) {
      result.end = OracleEnd::kBadCode;
      return result;
    }
    if (cleared) new_group = true;
    if (result.bytes.size() >= limit) {
      result.end = OracleEnd::kLimit;
      return result;
    }
  }
}

void CheckAgainstOracle(const OracleResult& oracle, const uint8_t* bytes, size_t count,
                        bool filter_complete, bool filter_failed) {
  if (oracle.end == OracleEnd::kBadHeader) return;
  const size_t same = std::min(count, oracle.bytes.size());
  TAZ_FUZZ_CHECK(same == 0 || memcmp(bytes, oracle.bytes.data(), same) == 0);
  if (oracle.end == OracleEnd::kLimit) return;
  // The oracle read the stream to its end: a clean one gives no error, a
  // cut or a bad code an error after exactly the bytes before it.
  TAZ_FUZZ_CHECK(filter_failed == (oracle.end != OracleEnd::kComplete));
  if (filter_complete || filter_failed) TAZ_FUZZ_CHECK(count == oracle.bytes.size());
}

}  // namespace taz::fuzz
