// Builders for hostile inputs: tar headers with any field content, whole
// archives, and compress streams, all made in memory by the tests.
#ifndef TAZ_TESTS_HOSTILE_ARCHIVE_BUILDER_H
#define TAZ_TESTS_HOSTILE_ARCHIVE_BUILDER_H

#include <cstdint>
#include <string>
#include <vector>

#include "tar_builder.h"

namespace taz::hostile {

using Bytes = std::vector<uint8_t>;

// Byte offsets and widths of the header fields the filter reads.
struct HeaderField {
  const char* name;
  uint32_t offset;
  uint32_t width;
};
extern const HeaderField kOctalFields[6];  // mode, uid, gid, size, mtime, checksum

// One 512-byte header block. Fields are written as given; Seal() stores
// the unsigned checksum last.
class Header {
 public:
  Header(const std::string& name, uint32_t size, char type = '0', bool ustar = true);
  // Writes text into the field at offset (no terminator beyond the text).
  Header& Set(uint32_t offset, const std::string& text);
  Header& SetOctal(uint32_t offset, uint32_t width, uint64_t value);
  // Stores the checksum of the block as it stands.
  Header& Seal();
  const test::Block& block() const { return block_; }

 private:
  test::Block block_{};
};

// A member: its header and its data (padded to 512 when added).
struct Member {
  std::string name;
  Bytes data;
};

using test::PosixFile;
using test::TarWriter;

// A compress stream (with its 3-byte header) of data, written by the test
// encoder (lzw_encoder.h) by the compress program's rules; clear_every > 0
// puts a clear code after that many codes (block mode only).
Bytes Compress(const Bytes& data, int max_bits = 16, bool block_mode = true,
               uint32_t clear_every = 0);

// Packs hand-written codes after a compress header with the given flag
// byte: each code with its own width, LSB first, bits back to back with no
// group padding (unlike test::PackCodes, which follows the encoder's
// groups), so a test can place any code at any bit.
Bytes PackCodesUngrouped(uint8_t flags, const std::vector<std::pair<uint32_t, int>>& codes);

using test::ToBytes;
// Pseudo-random bytes (fixed seed).
Bytes Noise(size_t count, uint32_t seed = 1);

}  // namespace taz::hostile

#endif  // TAZ_TESTS_HOSTILE_ARCHIVE_BUILDER_H
