// An LZW encoder that writes compress streams by the historical encoder's
// rules, with knobs a decoder test needs: where clear codes go, what the
// filler bytes hold, and a record of where every code landed.
//
// The rules it follows:
// - header 0x1F 0x9D, then a flag byte: maximum width (9 to 16) OR 0x80 for
//   block mode;
// - codes packed least significant bit first, in groups of eight codes of one
//   width; a group of width w fills w bytes;
// - right after a code is written, the entry counter (the code the next entry
//   would get, before this code's own entry is added) is compared with the
//   highest code of the current width; when it is above, the rest of the
//   group is filler and the width grows by one. In block mode that gives 256
//   codes of 9 bits, 512 of 10, ...; without it 257 codes of 9 bits. The
//   highest code starts at 511 and becomes 2^max once the width reaches the
//   maximum, so with a maximum of 9 the codes turn 10 bits wide once the
//   table is full, as the historical encoder writes them;
// - a clear code (256, block mode only) ends its group (the rest is filler)
//   and starts a fresh table at 9 bits; the next group is a restart point;
// - the last, partial group is written as whole bytes, ceil(bits / 8).
#ifndef TAZ_TESTS_SUPPORT_LZW_ENCODER_H
#define TAZ_TESTS_SUPPORT_LZW_ENCODER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace taz::test {

// What the bits that no code uses hold: the rest of a group after a width
// change or a clear code, and the top of the last byte.
enum class FillerBits { kZeros, kOnes, kRandom };

struct LzwOptions {
  int max_width = 16;  // 9 to 16
  bool block_mode = true;
  // Clear codes (block mode only): each number is how many codes, the clear
  // not counted, are written since the last restart point before the next
  // clear. When the list is used up, clear_every repeats (0: no more clears).
  std::vector<uint32_t> clear_after;
  uint32_t clear_every = 0;
  // Each clear code is written this many times in a row (a clear right
  // after a clear is another clear).
  uint32_t clears_in_a_row = 1;
  FillerBits filler = FillerBits::kZeros;
  uint32_t seed = 1;  // for FillerBits::kRandom
  // Keep a CodeInfo for every code written (LzwStream::code_log).
  bool log_codes = false;
};

// One code as it was written.
struct CodeInfo {
  uint32_t value;
  int width;
  uint64_t start_bit;     // bit offset in the file (header included)
  size_t restart_offset;  // file offset of the restart point the code follows
  uint64_t decoded_end;   // decoded bytes once this code's string is out
};

// A clear code and the restart point it makes.
struct ClearInfo {
  size_t code_index;        // index of the clear among the codes since the last restart point
  int width;                // width the clear was written with
  int position;             // its place in its group, 0 to 7
  size_t group_offset;      // file offset of the clear's group
  size_t restart_offset;    // file offset of the group after it: the restart point
  uint64_t decoded_before;  // decoded bytes before the restart point
};

struct LzwStream {
  std::vector<uint8_t> bytes;  // the whole file, header included
  std::vector<ClearInfo> clears;
  std::vector<CodeInfo> code_log;           // with LzwOptions::log_codes
  std::array<size_t, 17> codes_of_width{};  // codes written per width
  size_t longest_string = 0;                // bytes of the longest string coded
  uint64_t decoded_size = 0;
};

constexpr size_t kCompressHeaderSize = 3;
constexpr uint32_t kClear = 256;

uint8_t FlagByte(const LzwOptions& options);

// Compresses data.
LzwStream LzwCompress(const std::vector<uint8_t>& data, const LzwOptions& options = {});

// Writes the given codes under the same width and group rules, as the
// encoder would have written them; in block mode 256 is a clear code (and
// clear_after is not used). Strings are not tracked: decoded_size,
// decoded_end and longest_string stay 0.
LzwStream PackCodes(const std::vector<uint32_t>& codes, const LzwOptions& options = {});

}  // namespace taz::test

#endif  // TAZ_TESTS_SUPPORT_LZW_ENCODER_H
