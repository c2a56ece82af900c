#include "lzw_encoder.h"

#include <algorithm>
#include <random>
#include <stdexcept>

namespace taz::test {

namespace {

constexpr int kFirstWidth = 9;
constexpr uint32_t kFirstWidthLimit = 511;

// Packs codes into groups and widens or resets the width by the encoder's
// rules.
class CodeWriter {
 public:
  CodeWriter(const LzwOptions& options, LzwStream* out)
      : options_(options), out_(out), random_(options.seed) {
    if (options.max_width < 9 || options.max_width > 16) {
      throw std::invalid_argument("maximum width must be 9 to 16");
    }
    out_->bytes = {0x1F, 0x9D, FlagByte(options)};
    restart_ = out_->bytes.size();
  }

  // Writes one code. next_entry is the entry counter before this code's own
  // entry is added; it decides whether the width grows after the code.
  void Put(uint32_t code, uint32_t next_entry, uint64_t decoded_end) {
    Write(code, decoded_end);
    if (next_entry > width_limit_) {
      Pad();
      ++width_;
      width_limit_ = width_ == options_.max_width ? 1u << options_.max_width : (1u << width_) - 1;
    }
  }

  // Writes a clear code: the rest of its group is filler, the next group is
  // a restart point with a fresh table of 9-bit codes.
  void PutClear(size_t code_index, uint64_t decoded_before) {
    ClearInfo clear{};
    clear.code_index = code_index;
    clear.width = width_;
    clear.position = bits_ / width_;
    clear.group_offset = out_->bytes.size();
    Write(kClear, decoded_before);
    Pad();
    width_ = kFirstWidth;
    width_limit_ = kFirstWidthLimit;
    restart_ = out_->bytes.size();
    clear.restart_offset = restart_;
    clear.decoded_before = decoded_before;
    out_->clears.push_back(clear);
  }

  // The last group: as many whole bytes as its bits need.
  void Finish() {
    if (bits_ == 0) return;
    int bytes = (bits_ + 7) / 8;
    Fill(bits_, bytes * 8);
    Emit(bytes);
  }

 private:
  void Write(uint32_t code, uint64_t decoded_end) {
    if (options_.log_codes) {
      out_->code_log.push_back(
          CodeInfo{code, width_, out_->bytes.size() * 8 + bits_, restart_, decoded_end});
    }
    for (int bit = 0; bit < width_; ++bit) {
      if ((code >> bit) & 1)
        group_[(bits_ + bit) / 8] |= static_cast<uint8_t>(1 << ((bits_ + bit) % 8));
    }
    bits_ += width_;
    ++out_->codes_of_width[width_];
    if (bits_ == width_ * 8) Emit(width_);
  }

  // Ends the current group early: the bits no code uses are filler.
  void Pad() {
    if (bits_ == 0) return;
    Fill(bits_, width_ * 8);
    Emit(width_);
  }

  void Fill(int from_bit, int to_bit) {
    for (int bit = from_bit; bit < to_bit; ++bit) {
      bool one = options_.filler == FillerBits::kOnes ||
                 (options_.filler == FillerBits::kRandom && (random_() & 1) != 0);
      if (one) group_[bit / 8] |= static_cast<uint8_t>(1 << (bit % 8));
    }
  }

  void Emit(int bytes) {
    out_->bytes.insert(out_->bytes.end(), group_, group_ + bytes);
    std::fill(std::begin(group_), std::end(group_), 0);
    bits_ = 0;
  }

  const LzwOptions& options_;
  LzwStream* out_;
  std::mt19937 random_;
  uint8_t group_[16] = {};
  int bits_ = 0;  // bits of the current group already holding codes
  int width_ = kFirstWidth;
  uint32_t width_limit_ = kFirstWidthLimit;
  size_t restart_ = 0;
};

// The string table: (prefix code, next byte) -> code, open addressing. A
// generation count empties it at a clear code without touching the slots.
class StringTable {
 public:
  StringTable() : keys_(kSlots), codes_(kSlots), generations_(kSlots, 0) {}

  // The code of (prefix, byte), or -1.
  int32_t Find(uint32_t prefix, uint8_t byte) const {
    uint32_t key = prefix << 8 | byte;
    for (uint32_t slot = Hash(key);; slot = (slot + 1) & (kSlots - 1)) {
      if (generations_[slot] != generation_) return -1;
      if (keys_[slot] == key) return static_cast<int32_t>(codes_[slot]);
    }
  }

  void Insert(uint32_t prefix, uint8_t byte, uint32_t code) {
    uint32_t key = prefix << 8 | byte;
    uint32_t slot = Hash(key);
    while (generations_[slot] == generation_) slot = (slot + 1) & (kSlots - 1);
    generations_[slot] = generation_;
    keys_[slot] = key;
    codes_[slot] = code;
  }

  void Clear() { ++generation_; }

 private:
  static constexpr uint32_t kSlotBits = 18;  // 4 slots per possible entry
  static constexpr uint32_t kSlots = 1u << kSlotBits;
  static uint32_t Hash(uint32_t key) { return (key * 2654435761u) >> (32 - kSlotBits); }

  std::vector<uint32_t> keys_;
  std::vector<uint32_t> codes_;
  std::vector<uint32_t> generations_;
  uint32_t generation_ = 1;
};

uint32_t FirstEntry(const LzwOptions& options) { return options.block_mode ? 257 : 256; }

// When the clear codes come: code counts since the last restart point.
class ClearSchedule {
 public:
  explicit ClearSchedule(const LzwOptions& options) : options_(options) {}
  bool Due(size_t codes_since_restart) const {
    if (!options_.block_mode) return false;
    uint32_t wanted =
        next_ < options_.clear_after.size() ? options_.clear_after[next_] : options_.clear_every;
    return wanted != 0 && codes_since_restart == wanted;
  }
  void Advance() { ++next_; }

 private:
  const LzwOptions& options_;
  size_t next_ = 0;
};

}  // namespace

uint8_t FlagByte(const LzwOptions& options) {
  return static_cast<uint8_t>(options.max_width | (options.block_mode ? 0x80 : 0));
}

LzwStream LzwCompress(const std::vector<uint8_t>& data, const LzwOptions& options) {
  LzwStream out;
  CodeWriter writer(options, &out);
  if (data.empty()) return out;

  StringTable table;
  ClearSchedule schedule(options);
  const uint32_t table_limit = 1u << options.max_width;
  uint32_t next_entry = FirstEntry(options);
  uint32_t current = data[0];  // code of the string matched so far
  size_t length = 1;
  uint64_t decoded = 0;
  size_t codes_since_restart = 0;

  auto write_current = [&] {
    decoded += length;
    writer.Put(current, next_entry, decoded);
    out.longest_string = std::max(out.longest_string, length);
    ++codes_since_restart;
  };

  for (size_t i = 1; i < data.size(); ++i) {
    const uint8_t byte = data[i];
    int32_t found = table.Find(current, byte);
    if (found >= 0) {
      current = static_cast<uint32_t>(found);
      ++length;
      continue;
    }
    write_current();
    if (schedule.Due(codes_since_restart)) {
      table.Clear();
      next_entry = FirstEntry(options);
      for (uint32_t k = 0; k < std::max<uint32_t>(options.clears_in_a_row, 1); ++k) {
        writer.PutClear(k == 0 ? codes_since_restart : 0, decoded);
      }
      codes_since_restart = 0;
      schedule.Advance();
    } else if (next_entry < table_limit) {
      table.Insert(current, byte, next_entry++);
    }
    current = byte;
    length = 1;
  }
  write_current();
  writer.Finish();
  out.decoded_size = decoded;
  return out;
}

LzwStream PackCodes(const std::vector<uint32_t>& codes, const LzwOptions& options) {
  LzwStream out;
  CodeWriter writer(options, &out);
  const uint32_t table_limit = 1u << options.max_width;
  uint32_t next_entry = FirstEntry(options);
  size_t codes_since_restart = 0;
  for (uint32_t code : codes) {
    if (options.block_mode && code == kClear) {
      writer.PutClear(codes_since_restart, 0);
      next_entry = FirstEntry(options);
      codes_since_restart = 0;
      continue;
    }
    writer.Put(code, next_entry, 0);
    if (next_entry < table_limit) ++next_entry;
    ++codes_since_restart;
  }
  writer.Finish();
  return out;
}

}  // namespace taz::test
