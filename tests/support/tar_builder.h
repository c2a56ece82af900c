// Tar fixtures built byte by byte: header blocks with chosen field bytes and
// checksums, and whole archives of such members.
#ifndef TAZ_TESTS_SUPPORT_TAR_BUILDER_H
#define TAZ_TESTS_SUPPORT_TAR_BUILDER_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace taz::test {

using Bytes = std::vector<uint8_t>;
using Block = std::array<uint8_t, 512>;

// Header field offsets and widths.
namespace tar {
constexpr size_t kName = 0, kNameWidth = 100;
constexpr size_t kMode = 100, kUid = 108, kGid = 116, kIdWidth = 8;
constexpr size_t kSize = 124, kMtime = 136, kNumberWidth = 12;
constexpr size_t kChecksum = 148, kChecksumWidth = 8;
constexpr size_t kType = 156;
constexpr size_t kLinkName = 157;
constexpr size_t kMagic = 257, kVersion = 263;
constexpr size_t kOwnerName = 265, kGroupName = 297, kUserNameWidth = 32;
constexpr size_t kPrefix = 345, kPrefixWidth = 155;
}  // namespace tar

// "ustar" with its NUL, as POSIX writers put it in the magic field.
inline const std::string kUstarMagic{"ustar\0", 6};

// The fields of one member's header. Every numeric field is written as
// width-1 octal digits and a NUL unless a raw text is given for it.
struct TarEntry {
  std::string name;
  char type = '0';
  uint32_t mode = 0644;
  uint32_t uid = 1750;
  uint32_t gid = 100;
  uint64_t size = 0;
  uint64_t mtime = 1000000000;
  std::string magic;  // empty: an old-style header; kUstarMagic: POSIX
  std::string owner = "alice";
  std::string group = "staff";
  std::string prefix;
  std::string link_name;
};

// Copies min(width, text.size()) bytes of text into the field; the rest of
// the field is left as it is.
void PutText(Block& block, size_t offset, size_t width, std::string_view text);
// width-1 octal digits, zero padded, then a NUL.
void PutOctal(Block& block, size_t offset, size_t width, uint64_t value);

// Sums of the block with the checksum field counted as eight spaces: each
// byte unsigned, and each byte as a signed char.
uint32_t UnsignedSum(const Block& block);
int32_t SignedSum(const Block& block);
// The checksum field as writers fill it: six octal digits, NUL, space.
void PutChecksum(Block& block, uint32_t value);
// Fills the checksum field with the unsigned sum.
void Seal(Block& block);

// A sealed header of the entry (POSIX fields only when its magic is set).
Block HeaderBlock(const TarEntry& entry);

// The entry of a POSIX regular file of that name, the other fields as
// TarEntry has them.
inline TarEntry PosixFile(std::string name) {
  TarEntry entry;
  entry.name = std::move(name);
  entry.magic = kUstarMagic;
  return entry;
}

// Appends headers, data and padding; End() appends the two zero blocks.
class TarWriter {
 public:
  // The header's size field says data.size().
  TarWriter& Add(TarEntry entry, std::string_view data = {});
  TarWriter& Add(TarEntry entry, const Bytes& data);
  // A header block as given, then data padded to whole blocks.
  TarWriter& AddRaw(const Block& header, std::string_view data = {});
  TarWriter& AddRaw(const Block& header, const Bytes& data);
  TarWriter& ZeroBlock();
  TarWriter& End();
  // Offsets of the header blocks added so far, in order.
  const std::vector<size_t>& header_offsets() const { return offsets_; }
  const Bytes& bytes() const { return bytes_; }
  Bytes& bytes() { return bytes_; }

 private:
  Bytes bytes_;
  std::vector<size_t> offsets_;
};

// The bytes of a text.
inline Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// One pax record, "LENGTH KEY=VALUE\n", its length counting itself.
std::string PaxRecord(std::string_view key, std::string_view value);

// Deterministic non-repeating filler, different for each seed.
std::string Filler(size_t size, uint32_t seed);

}  // namespace taz::test

#endif  // TAZ_TESTS_SUPPORT_TAR_BUILDER_H
