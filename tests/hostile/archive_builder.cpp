#include "archive_builder.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace taz::hostile {

const HeaderField kOctalFields[6] = {
    {"mode", 100, 8},  {"uid", 108, 8},    {"gid", 116, 8},
    {"size", 124, 12}, {"mtime", 136, 12}, {"checksum", 148, 8},
};

Header::Header(const std::string& name, uint32_t size, char type, bool ustar) : block_(512, 0) {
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
  // width - 1 digits and a NUL, as tar writes them.
  std::string digits(width - 1, '0');
  for (uint32_t i = width - 1; i-- > 0; value >>= 3)
    digits[i] = static_cast<char>('0' + (value & 7));
  Set(offset, digits);
  block_[offset + width - 1] = 0;
  return *this;
}

Header& Header::Seal() {
  std::memset(block_.data() + 148, ' ', 8);
  uint32_t sum = 0;
  for (uint8_t b : block_) sum += b;
  char text[8];
  std::snprintf(text, sizeof(text), "%06o", sum);
  std::memcpy(block_.data() + 148, text, 7);  // six digits and a NUL, then the space
  return *this;
}

TarWriter& TarWriter::Add(const Header& header, const Bytes& data) {
  out_.insert(out_.end(), header.bytes().begin(), header.bytes().end());
  out_.insert(out_.end(), data.begin(), data.end());
  out_.resize(out_.size() + (512 - data.size() % 512) % 512, 0);
  return *this;
}

TarWriter& TarWriter::Add(const std::string& name, const Bytes& data, bool ustar) {
  return Add(Header(name, static_cast<uint32_t>(data.size()), '0', ustar), data);
}

TarWriter& TarWriter::ZeroBlock() {
  out_.resize(out_.size() + 512, 0);
  return *this;
}

TarWriter& TarWriter::End() { return ZeroBlock().ZeroBlock(); }

namespace {

// Writes codes LSB first and keeps track of the group of eight codes.
class CodeWriter {
 public:
  explicit CodeWriter(Bytes& out) : out_(out), start_(out.size()) {}
  void Put(uint32_t code) {
    uint64_t need = (bits_ + width_ + 7) / 8;
    if (out_.size() - start_ < need) out_.resize(start_ + need, 0);
    for (int i = 0; i < width_; ++i) {
      if ((code >> i) & 1)
        out_[start_ + (bits_ + i) / 8] |= static_cast<uint8_t>(1 << ((bits_ + i) % 8));
    }
    bits_ += width_;
    if (++in_group_ == 8) {
      in_group_ = 0;
      group_start_ = bits_ / 8;
    }
  }
  // Pads the group to its full width bytes: the next code starts a group.
  void EndGroup() {
    if (in_group_ == 0) return;
    bits_ = (group_start_ + width_) * 8;
    out_.resize(start_ + bits_ / 8, 0);
    in_group_ = 0;
    group_start_ = bits_ / 8;
  }
  void SetWidth(int width) { width_ = width; }
  int width() const { return width_; }
  void Finish() { out_.resize(start_ + (bits_ + 7) / 8); }

 private:
  Bytes& out_;
  size_t start_;
  uint64_t bits_ = 0;
  int width_ = 9;
  int in_group_ = 0;
  uint64_t group_start_ = 0;
};

// Open-addressing map from (prefix code, byte) to code, emptied in O(1).
class StringTable {
 public:
  StringTable() : keys_(kSlots, 0), codes_(kSlots, 0), stamps_(kSlots, 0) {}
  void Clear() { ++stamp_; }
  int Find(uint32_t key) const {
    for (uint32_t i = Hash(key);; i = (i + 1) & (kSlots - 1)) {
      if (stamps_[i] != stamp_) return -1;
      if (keys_[i] == key) return codes_[i];
    }
  }
  void Insert(uint32_t key, uint32_t code) {
    uint32_t i = Hash(key);
    while (stamps_[i] == stamp_) i = (i + 1) & (kSlots - 1);
    stamps_[i] = stamp_;
    keys_[i] = key;
    codes_[i] = code;
  }

 private:
  static constexpr uint32_t kSlots = 1u << 18;  // four times the largest table
  static uint32_t Hash(uint32_t key) { return (key * 2654435761u) >> 14 & (kSlots - 1); }
  std::vector<uint32_t> keys_, codes_, stamps_;
  uint32_t stamp_ = 1;
};

}  // namespace

Bytes Compress(const Bytes& data, int max_bits, bool block_mode, uint32_t clear_every) {
  Bytes out = {0x1F, 0x9D, static_cast<uint8_t>(max_bits | (block_mode ? 0x80 : 0))};
  if (data.empty()) return out;
  CodeWriter writer(out);
  static StringTable table;  // large; kept between calls
  table.Clear();
  const uint32_t first_free = block_mode ? 257 : 256;
  const uint32_t table_limit = 1u << max_bits;
  uint32_t free = first_free;
  uint32_t limit = 511;
  uint32_t prefix = data[0];
  uint32_t since_clear = 0;
  for (size_t i = 1; i < data.size(); ++i) {
    uint32_t key = prefix << 8 | data[i];
    int found = table.Find(key);
    if (found >= 0) {
      prefix = static_cast<uint32_t>(found);
      continue;
    }
    writer.Put(prefix);
    if (free > limit) {
      writer.EndGroup();
      writer.SetWidth(writer.width() + 1);
      limit = writer.width() == max_bits ? table_limit : (1u << writer.width()) - 1;
    }
    if (free < table_limit) table.Insert(key, free++);
    prefix = data[i];
    if (block_mode && clear_every != 0 && ++since_clear >= clear_every) {
      writer.Put(256);
      writer.EndGroup();
      table.Clear();
      free = first_free;
      writer.SetWidth(9);
      limit = 511;
      since_clear = 0;
    }
  }
  writer.Put(prefix);
  writer.Finish();
  return out;
}

Bytes PackCodes(uint8_t flags, const std::vector<std::pair<uint32_t, int>>& codes) {
  Bytes out = {0x1F, 0x9D, flags};
  uint64_t bits = 0;
  for (auto [code, width] : codes) {
    out.resize(3 + (bits + width + 7) / 8, 0);
    for (int i = 0; i < width; ++i) {
      if ((code >> i) & 1) out[3 + (bits + i) / 8] |= static_cast<uint8_t>(1 << ((bits + i) % 8));
    }
    bits += static_cast<uint64_t>(width);
  }
  return out;
}

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Noise(size_t count, uint32_t seed) {
  Bytes out(count);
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
