// Small archives for the interface and buffer tests: numbered tar members
// and compress streams made in code.
#ifndef TAZ_TESTS_SUPPORT_SMALL_ARCHIVES_H
#define TAZ_TESTS_SUPPORT_SMALL_ARCHIVES_H

#include <cstdint>
#include <string>
#include <vector>

#include "tar_builder.h"

namespace taz::test {

// A tar archive of n members "file0", "file1", ... whose contents are their
// own names (one data block each).
inline Bytes NumberedTar(size_t n, bool posix = true) {
  TarWriter writer;
  for (size_t i = 0; i < n; ++i) {
    TarEntry entry;
    entry.name = "file" + std::to_string(i);
    if (posix) entry.magic = kUstarMagic;
    writer.Add(entry, entry.name);
  }
  return writer.End().bytes();
}

// A compress stream (block mode, up to 16-bit codes) that spells every byte
// as its literal code. The decoder still adds one table entry per code, so
// the code width grows as the real encoder's does: 256 codes of 9 bits, 512
// of 10, and so on. In block mode each width change falls on the end of an
// 8-code group, so no filler is needed.
inline Bytes LiteralCompress(const Bytes& plain) {
  Bytes out = {0x1F, 0x9D, 0x90};
  uint64_t bits = 0;
  unsigned pending = 0;
  unsigned width = 9;
  uint32_t next_free = 257;  // the entry the decoder adds after the next code
  for (size_t i = 0; i < plain.size(); ++i) {
    bits |= static_cast<uint64_t>(plain[i]) << pending;
    pending += width;
    while (pending >= 8) {
      out.push_back(static_cast<uint8_t>(bits));
      bits >>= 8;
      pending -= 8;
    }
    // The first code adds no entry; each later one does, until the table is full.
    if (i > 0 && next_free < 65536) ++next_free;
    if (next_free > (1u << width) - 1 && width < 16) ++width;
  }
  if (pending > 0) out.push_back(static_cast<uint8_t>(bits));
  return out;
}

}  // namespace taz::test

#endif  // TAZ_TESTS_SUPPORT_SMALL_ARCHIVES_H
