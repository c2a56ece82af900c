/*
 * Makes tar headers, LZW streams and repeatable noise in memory. A Header starts as zeros, gets
 * plausible fields and is sealed; Set and SetOctal leave the checksum as it was, so a test that
 * changes a field calls Seal again or keeps the mismatch.
 */
#include "archive_builder.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "lzw_encoder.h"
#include "tar_builder.h"

namespace taz::hostile {

const HeaderField kOctalFields[6] = {
    {"mode", 100, 8},  {"uid", 108, 8},    {"gid", 116, 8},
    {"size", 124, 12}, {"mtime", 136, 12}, {"checksum", 148, 8},
};

Header::Header(const std::string& name, uint32_t size, char type, bool ustar) {
  // A name of 100 bytes or more fills the field and leaves no terminating NUL.
  Set(0, name.substr(0, 100));
  Set(100, "0000644");
  Set(108, "0001750");
  Set(116, "0001750");
  SetOctal(124, 12, size);
  SetOctal(136, 12, 1700000000);
  block_[156] = static_cast<uint8_t>(type);
  if (ustar) {
    Set(257, "ustar");
    Set(263, "00");
    Set(265, "user");
    Set(297, "group");
  }
  Seal();
}

Header& Header::Set(uint32_t offset, const std::string& text) {
  std::memcpy(block_.data() + offset, text.data(), text.size());
  return *this;
}

Header& Header::SetOctal(uint32_t offset, uint32_t width, uint64_t value) {
  test::PutOctal(block_, offset, width, value);
  return *this;
}

Header& Header::Seal() {
  test::Seal(block_);
  return *this;
}

Bytes Compress(const Bytes& data, int max_bits, bool block_mode, uint32_t clear_every) {
  test::LzwOptions options;
  options.max_width = max_bits;
  options.block_mode = block_mode;
  options.clear_every = block_mode ? clear_every : 0;
  return test::LzwCompress(data, options).bytes;
}

Bytes PackCodesUngrouped(uint8_t flags, const std::vector<std::pair<uint32_t, int>>& codes) {
  Bytes out = {0x1F, 0x9D, flags};
  uint64_t bits = 0;
  for (auto [code, width] : codes) {
    // Rounds up to whole bytes: two 9-bit codes need 3 + 3 bytes, the second starting at bit 1 of
    // out[4].
    out.resize(3 + (bits + width + 7) / 8, 0);
    for (int i = 0; i < width; ++i) {
      if ((code >> i) & 1) out[3 + (bits + i) / 8] |= static_cast<uint8_t>(1 << ((bits + i) % 8));
    }
    bits += static_cast<uint64_t>(width);
  }
  return out;
}

Bytes Noise(size_t count, uint32_t seed) {
  Bytes out(count);
  // Zero would stay zero under the xorshift steps; the + 1 makes seed 0 start from 1.
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

}  // namespace taz::hostile
