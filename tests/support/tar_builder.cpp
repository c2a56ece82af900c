/*
 * Builds tar archives in memory, block by block. HeaderBlock fills a zeroed block from a TarEntry
 * and seals it with its checksum; TarWriter appends headers, data and padding and notes where each
 * header starts. AddRaw takes a header as it stands, so its fields need not agree with the data.
 */
#include "tar_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace taz::test {

void PutText(Block& block, size_t offset, size_t width, std::string_view text) {
  // Longer text is cut, and text that fills the field gets no terminator; after shorter text the
  // old bytes stay.
  std::memcpy(block.data() + offset, text.data(), std::min(width, text.size()));
}

void PutOctal(Block& block, size_t offset, size_t width, uint64_t value) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(width - 1),
                static_cast<unsigned long long>(value));
  // Keeps the last width - 1 digits: width 8 and value 0644 give "0000644" and a zero byte. A
  // value with more digits loses its leading ones.
  std::memcpy(block.data() + offset, digits + std::strlen(digits) - (width - 1), width - 1);
  block[offset + width - 1] = '\0';
}

namespace {
bool InChecksum(size_t i) {
  // The checksum field counts as spaces in both sums, so its present content does not matter and a
  // block can be sealed again after a change.
  return i >= tar::kChecksum && i < tar::kChecksum + tar::kChecksumWidth;
}
}  // namespace

uint32_t UnsignedSum(const Block& block) {
  uint32_t sum = 0;
  for (size_t i = 0; i < block.size(); ++i) sum += InChecksum(i) ? ' ' : block[i];
  return sum;
}

int32_t SignedSum(const Block& block) {
  int32_t sum = 0;
  for (size_t i = 0; i < block.size(); ++i) {
    // A byte of 0xFF adds -1 here but 255 in UnsignedSum; the sums agree while the bytes outside
    // the checksum field are below 0x80.
    sum += InChecksum(i) ? ' ' : static_cast<int8_t>(block[i]);
  }
  return sum;
}

void PutChecksum(Block& block, uint32_t value) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%06o", value & 0777777);
  std::memcpy(block.data() + tar::kChecksum, digits, 6);
  block[tar::kChecksum + 6] = '\0';
  block[tar::kChecksum + 7] = ' ';
}

void Seal(Block& block) { PutChecksum(block, UnsignedSum(block)); }

Block HeaderBlock(const TarEntry& e) {
  Block b{};
  PutText(b, tar::kName, tar::kNameWidth, e.name);
  PutOctal(b, tar::kMode, tar::kIdWidth, e.mode);
  PutOctal(b, tar::kUid, tar::kIdWidth, e.uid);
  PutOctal(b, tar::kGid, tar::kIdWidth, e.gid);
  PutOctal(b, tar::kSize, tar::kNumberWidth, e.size);
  PutOctal(b, tar::kMtime, tar::kNumberWidth, e.mtime);
  b[tar::kType] = static_cast<uint8_t>(e.type);
  PutText(b, tar::kLinkName, 100, e.link_name);
  // Without a magic, the owner, group and prefix of the entry are ignored.
  if (!e.magic.empty()) {
    PutText(b, tar::kMagic, 6, e.magic);
    PutText(b, tar::kVersion, 2, "00");
    PutText(b, tar::kOwnerName, tar::kUserNameWidth, e.owner);
    PutText(b, tar::kGroupName, tar::kUserNameWidth, e.group);
    PutText(b, tar::kPrefix, tar::kPrefixWidth, e.prefix);
  }
  // Must stay last, as the sum covers the fields above.
  Seal(b);
  return b;
}

namespace {
std::string_view AsText(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
}  // namespace

TarWriter& TarWriter::Add(TarEntry entry, std::string_view data) {
  entry.size = data.size();
  return AddRaw(HeaderBlock(entry), data);
}

TarWriter& TarWriter::AddRaw(const Block& header, std::string_view data) {
  offsets_.push_back(bytes_.size());
  bytes_.insert(bytes_.end(), header.begin(), header.end());
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  // Pads to a full block: 700 bytes get 324 zeros. The outer remainder turns 512 into 0 for data
  // that already fits.
  bytes_.resize(bytes_.size() + (512 - data.size() % 512) % 512, 0);
  return *this;
}

TarWriter& TarWriter::Add(TarEntry entry, const Bytes& data) {
  return Add(std::move(entry), AsText(data));
}

TarWriter& TarWriter::AddRaw(const Block& header, const Bytes& data) {
  return AddRaw(header, AsText(data));
}

TarWriter& TarWriter::ZeroBlock() {
  bytes_.resize(bytes_.size() + 512, 0);
  return *this;
}

TarWriter& TarWriter::End() { return ZeroBlock().ZeroBlock(); }

std::string PaxRecord(std::string_view key, std::string_view value) {
  std::string body(" ");
  body.append(key).append("=").append(value).append("\n");
  // The length counts its own digits. "path" and "ab" make a 9-byte body: one digit would give 10,
  // which needs two, so the record is "11 path=ab\n".
  size_t digits = 1;
  while (std::to_string(digits + body.size()).size() != digits) ++digits;
  return std::to_string(digits + body.size()) + body;
}

std::string Filler(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t state = seed * 2654435761u + 12345u;
  for (char& c : out) {
    state = state * 1103515245u + 12345u;
    // The same seed gives the same bytes. They come from high bits of the state, since the low
    // bits of such a generator repeat after short cycles.
    c = static_cast<char>(state >> 23);
  }
  return out;
}

}  // namespace taz::test
