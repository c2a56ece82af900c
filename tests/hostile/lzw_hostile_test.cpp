// Hand-written code streams that no encoder writes: prefix loops that the
// code check lets through, the longest strings, codes past the table with
// maximum width 9, first codes above 255, and every flag byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "archive_builder.h"
#include "byte_source.h"
#include "linked_filter.h"
#include "lzw_decoder.h"
#include "raw_host.h"
#include "taz_proc.h"

namespace taz::hostile {
namespace {

using Codes = std::vector<std::pair<uint32_t, int>>;

// The decoder and byte source on one stream, without the rest of the filter.
class Decoder {
 public:
  explicit Decoder(Bytes stream) : file_(std::move(stream)) {
    p_ = static_cast<TazProc*>(std::calloc(1, sizeof(TazProc)));
    p_->Io = file_.get();
    p_->Compressed = 1;
    p_->BlockMode = static_cast<int16_t>(file_.data[2] & 0x80);
    p_->MaxWidth = static_cast<int16_t>(file_.data[2] & 0x1F);
    p_->CodeWidth = 9;
    p_->FirstFreeCode = p_->BlockMode != 0 ? 257 : 256;
    p_->RestartPos = 3;
    EXPECT_EQ(AllocBuffers(p_), 0);
    LockBuffers(p_);
  }
  ~Decoder() {
    UnLockBuffers(p_);
    FreeBuffers(p_);
    std::free(p_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes from the data start to the end or the first failure.
  Bytes DecodeAll() {
    Bytes out;
    if (read_comp_init(3, 0, 8192, p_) != 0) return out;
    for (;;) {
      uint16_t got = read_comp(8192, p_);
      out.insert(out.end(), p_->ReadBuffer, p_->ReadBuffer + got);
      EXPECT_LE(p_->StackTop, kStackSize);
      if (got < 8192) return out;
    }
  }
  TazProc* proc() { return p_; }
  bool failed() const { return p_->ErrorFlag != 0; }

 private:
  test::MemoryFile file_;
  TazProc* p_;
};

Codes NineBit(std::initializer_list<uint32_t> codes) {
  Codes out;
  for (uint32_t c : codes) out.push_back({c, 9});
  return out;
}

Codes operator+(Codes a, const Codes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct CodeCase {
  const char* name;
  uint8_t flags;
  Codes codes;
  std::string decoded;  // what is delivered before the end or the failure
  bool fails;
};

// 256 nine-bit codes of 'a' fill a width-9 table in block mode (entries
// 257..511) and switch to 10-bit codes exactly at a group boundary.
Codes FullNineBitTable() {
  Codes out;
  for (int i = 0; i < 256; ++i) out.push_back({'a', 9});
  return out;
}

const std::vector<CodeCase>& CodeCases() {
  static const std::vector<CodeCase> cases = {
      // A code above NextCode names nothing: compress -dc rejects it, and
      // the bytes before it are delivered.
      {"a_code_one_above_next_code_is_refused", 0x90, NineBit({'a', 258, 259}), "a", true},
      {"the_same_without_block_mode", 0x10, NineBit({'a', 257, 258}), "a", true},
      {"a_code_above_next_code_after_defined_entries", 0x90, NineBit({'a', 'b', 257, 260, 261}),
       "abab", true},
      {"a_code_two_above_next_code_is_refused", 0x90, NineBit({'a', 259}), "a", true},
      // Max width 9: after the table is full the codes are 10 bits wide and
      // no entry is made; 512 is still the previous string and its first
      // byte, 513 and up name nothing.
      {"max_width_9_code_512_is_the_previous_string_and_its_first_byte", 0x89,
       FullNineBitTable() + Codes{{'a', 10}, {512, 10}, {513, 10}}, std::string(259, 'a'), true},
      {"max_width_9_code_two_above_the_table_is_refused", 0x89,
       FullNineBitTable() + Codes{{'a', 10}, {514, 10}}, std::string(257, 'a'), true},
      {"max_width_9_largest_10_bit_code_is_refused", 0x89, FullNineBitTable() + Codes{{1023, 10}},
       std::string(256, 'a'), true},
      // After a clear code the first code is a byte value or another clear.
      {"first_code_above_255_after_a_clear_code", 0x90,
       NineBit({'a', 256, 0, 0, 0, 0, 0, 0, 300, 'a', 257}), "a", true},
      {"two_clear_codes_in_a_row", 0x90,
       NineBit({'a', 256, 0, 0, 0, 0, 0, 0, 256, 0, 0, 0, 0, 0, 0, 0, 'b', 'c', 257}), "abcbc",
       false},
  };
  return cases;
}

class HostileCodes : public ::testing::TestWithParam<CodeCase> {};

TEST_P(HostileCodes, DecodeToTheirBytesOrFailWithoutWritingPastTheStack) {
  const CodeCase& c = GetParam();
  Decoder d(PackCodesUngrouped(c.flags, c.codes));
  Bytes decoded = d.DecodeAll();
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), c.decoded);
  EXPECT_EQ(d.failed(), c.fails);
}

INSTANTIATE_TEST_SUITE_P(Streams, HostileCodes, ::testing::ValuesIn(CodeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The longest string of a well-formed stream: a prefix chain through every
// entry of a full 16-bit table, 65280 bytes in block mode and 65281
// without. It fits the stack whole.
TEST(HostileStrings, LongestPossibleChainFitsTheStack) {
  for (uint8_t flags : {uint8_t{0x90}, uint8_t{0x10}}) {
    SCOPED_TRACE(flags);
    // One 9-bit group holding 'a' starts the decoder; the next group, read
    // with 16 bits, holds code 65535.
    Codes codes = NineBit({'a', 0, 0, 0, 0, 0, 0, 0});
    for (int i = 0; i < 8; ++i) codes.push_back({i == 0 ? 65535u : 0u, 16});
    Decoder d(PackCodesUngrouped(flags, codes));
    TazProc* p = d.proc();
    // The restart has taken the first code; the table is set before the
    // decoder reads further.
    ASSERT_EQ(read_comp_init(3, 0, 8192, p), 0);
    // A full table whose entries chain down to 'a': c -> c - 1 ... -> 'a'.
    const uint32_t first = p->FirstFreeCode;
    for (uint32_t code = first; code < 65536; ++code) {
      uint16_t prefix = static_cast<uint16_t>(code == first ? 'a' : code - 1);
      p->Prefix[code] = prefix;
      p->Dict[code] = DictEntry{0xFFFFFFFF, static_cast<uint16_t>(code - first + 2), 'b', 0};
    }
    p->NextCode = 65536;
    p->TableLimit = 65536;
    p->WidthLimit = 65536;
    p->CodeWidth = 16;
    p->GroupUsed = p->GroupCodes;  // the next code starts the next group
    p->PrevCode = 'a';
    Bytes out;
    for (;;) {
      uint16_t got = read_comp(8192, p);
      out.insert(out.end(), p->ReadBuffer, p->ReadBuffer + got);
      if (got < 8192) break;
    }
    // The first code's 'a', the chain's string, then the seven zero codes
    // that fill its group.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], 'a');
    out.erase(out.begin());
    const size_t length = 65536 - first + 1;
    EXPECT_FALSE(d.failed());
    ASSERT_EQ(out.size(), length + 7);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(std::count(out.begin(), out.begin() + length, 'b'), static_cast<long>(length - 1));
    EXPECT_EQ(Bytes(out.begin() + length, out.end()), Bytes(7, 0));
  }
}

// Every flag byte of the compress header: widths 0 to 31 with and without
// block mode, and the two reserved bits.
TEST(HostileHeader, EveryFlagByteIsAcceptedOnlyWithAValidWidthAndNoReservedBit) {
  for (int flags = 0; flags < 256; ++flags) {
    SCOPED_TRACE(flags);
    const int width = flags & 0x1F;
    const bool valid = width >= 9 && width <= 16 && (flags & 0x60) == 0;
    test::Session s(test::LinkedFilter());
    ASSERT_EQ(s.Open(PackCodesUngrouped(static_cast<uint8_t>(flags), NineBit({'a', 'b'})),
                     VW_TYPE_UNIX_COMPRESS),
              valid ? 0 : -2);
    if (!valid) continue;
    EXPECT_EQ(test::ProcOf(s.proc)->MaxWidth, width);
    EXPECT_EQ(test::ProcOf(s.proc)->FirstFreeCode, (flags & 0x80) ? 257 : 256);
    ASSERT_EQ(s.Read(), 0);
    test::Session::Extraction x = s.Extract(0);
    EXPECT_EQ(x.result, 0);
    EXPECT_EQ(std::string(x.bytes.begin(), x.bytes.end()), "ab");
  }
}

}  // namespace
}  // namespace taz::hostile
