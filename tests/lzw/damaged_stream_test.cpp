// Damaged and foreign data through the loaded filter: the open refuses what
// cannot be a compress stream, and a stream that goes bad midway ends its
// extraction with a failure, never with a crash, a hang or invented bytes.
#include <gtest/gtest.h>

#include <algorithm>

#include "lzw_encoder.h"
#include "lzw_test_support.h"
#include "tar_builder.h"

namespace taz::test {
namespace {

std::vector<uint32_t> Concat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

int32_t OpenResult(const std::vector<uint8_t>& file) {
  Session session;
  return session.Open(file, VW_TYPE_UNIX_COMPRESS);
}

// Codes that would make a prefix chain without end if a decoder let a code
// above the next entry's code through: they are refused as such, at the
// open's probe at the start and by the decoder after a clear code.
TEST(PrefixCycle, EndsDecodingWithAFailure) {
  const std::vector<std::vector<uint32_t>> cycles = {
      {'a', 258, 258},           {'a', 258, 259},
      {'a', 'b', 259, 259},      {'a', 258, 259, 260, 261, 262},
      {'q', 'r', 's', 260, 260},
  };
  for (const auto& cycle : cycles) {
    // At the start of the stream: the open's probe decodes it.
    EXPECT_EQ(OpenResult(PackCodes(cycle).bytes), VW_OPEN_BAD_FILE);
    // After a clear code, behind 20000 good bytes: the extraction fails.
    std::vector<uint32_t> codes = Concat(Concat(LiteralCodes(20000), {kClear}), cycle);
    LoneExtraction x = ExtractLone(LoadedFilter(), PackCodes(codes).bytes);
    ASSERT_EQ(x.open, VW_OPEN_OK);
    EXPECT_EQ(x.result, 1);
    // The good bytes, then at most the short strings of the cycle's codes
    // taken before the chain went wrong.
    EXPECT_GE(x.bytes.size(), 20000u);
    EXPECT_LT(x.bytes.size(), 20000u + 2 * cycle.size());
    EXPECT_TRUE(IsPrefix(LiteralBytes(20000), x.bytes));
  }
}

// The flag byte: a maximum width of 9 to 16 and bits 5 and 6 clear.
TEST(Header, FlagByteValues) {
  const std::vector<uint8_t> packed = PackCodes({'h', 'i'}).bytes;
  for (int flag = 0; flag < 256; ++flag) {
    std::vector<uint8_t> file = packed;
    file[2] = static_cast<uint8_t>(flag);
    const int width = flag & 0x1F;
    const bool valid = width >= 9 && width <= 16 && (flag & 0x60) == 0;
    LoneExtraction x = ExtractLone(LoadedFilter(), file);
    EXPECT_EQ(x.open, valid ? VW_OPEN_OK : VW_OPEN_BAD_FILE) << "flag byte " << flag;
    if (valid) {
      EXPECT_EQ(std::string(x.bytes.begin(), x.bytes.end()), "hi") << flag;
    }
  }
}

TEST(Header, ForeignOrShortFilesAreRefused) {
  const std::vector<std::vector<uint8_t>> files = {
      {},
      {0x1F},
      {0x1F, 0x9D},
      {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03},  // another compressor's magic
      {0x1F, 0x8B, 0x90, 0x61, 0xC4, 0x04, 0x04},                    // same, with LZW codes
      {0x9D, 0x1F, 0x90, 0x61, 0xC4, 0x04, 0x04},
  };
  for (const auto& file : files) EXPECT_EQ(OpenResult(file), VW_OPEN_BAD_FILE) << file.size();
  // The header alone is a valid, empty stream.
  LoneExtraction x = ExtractLone(LoadedFilter(), {0x1F, 0x9D, 0x90});
  EXPECT_EQ(x.open, VW_OPEN_OK);
  EXPECT_EQ(x.result, 0);
  EXPECT_TRUE(x.bytes.empty());
}

// A clear code among the probed codes ends its group like in decoding: the
// filler after it, all one bits here, is not taken for codes.
TEST(OpenProbe, SkipsTheFillerAfterAClearCode) {
  LzwOptions options;
  options.filler = FillerBits::kOnes;
  for (size_t before : {0u, 5u, 7u, 8u, 100u}) {
    std::vector<uint32_t> codes =
        Concat(Concat(LiteralCodes(before + 1), {kClear}), LiteralCodes(30));
    LoneExtraction x = ExtractLone(LoadedFilter(), PackCodes(codes, options).bytes);
    ASSERT_EQ(x.open, VW_OPEN_OK) << before;
    EXPECT_EQ(x.result, 0);
    std::vector<uint8_t> expected = LiteralBytes(before + 1);
    std::vector<uint8_t> after = LiteralBytes(30);
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(x.bytes, expected) << before;
  }
}

// Codes after the probed ones are not looked at by the open: a bad 10-bit
// code behind 255 good ones (which decode to more than the first 512 bytes)
// opens, and fails only in the extraction.
TEST(OpenProbe, LooksNoFurtherThanTheNinebitCodes) {
  // 'x', 257, 258, ... decode to strings of 1, 2, 3, ... bytes: 32 codes
  // give 528 bytes.
  std::vector<uint32_t> codes = {'x'};
  for (uint32_t i = 0; i < 31; ++i) codes.push_back(257 + i);
  codes = Concat(codes, LiteralCodes(256 - codes.size()));
  ASSERT_EQ(codes.size(), 256u);
  codes = Concat(codes, {1023, 'y'});
  LzwStream stream = PackCodes(codes);
  ASSERT_EQ(stream.codes_of_width[10], 2u);
  LoneExtraction x = ExtractLone(LoadedFilter(), stream.bytes);
  EXPECT_EQ(x.open, VW_OPEN_OK);
  EXPECT_EQ(x.result, 1);
}

// A small compressed file cut at every length: the open refuses only a cut
// header; the extraction gives the bytes of every code whose bits all
// arrived and nothing else; it fails when 8 or more bits of a code arrived
// without the rest (the encoder pads only the last byte, so that is a cut),
// and ends without failure when fewer did (padding, or the file ends at a
// code's start).
TEST(Truncation, AtEveryLength) {
  std::vector<uint8_t> data = TextInput(2500, 5);
  std::vector<uint8_t> random = RandomInput(700, 6);
  data.insert(data.end(), random.begin(), random.end());
  struct Variant {
    const char* name;
    int max_width;
    bool block_mode;
    std::vector<uint32_t> clear_after;
    FillerBits filler;
  } variants[] = {
      {"block mode, clears", 12, true, {300, 7, 45, 3, 600}, FillerBits::kRandom},
      {"no block mode", 11, false, {}, FillerBits::kOnes},
      {"max width 9", 9, true, {}, FillerBits::kRandom},
  };
  for (const Variant& v : variants) {
    LzwOptions options;
    options.max_width = v.max_width;
    options.block_mode = v.block_mode;
    options.clear_after = v.clear_after;
    options.filler = v.filler;
    options.log_codes = true;
    const LzwStream stream = LzwCompress(data, options);
    const auto& log = stream.code_log;
    size_t failures = 0;
    for (size_t length = 0; length <= stream.bytes.size(); ++length) {
      std::vector<uint8_t> file(stream.bytes.begin(),
                                stream.bytes.begin() + static_cast<long>(length));
      LoneExtraction x = ExtractLone(LoadedFilter(), file);
      const std::string where = std::string(v.name) + ", cut at " + std::to_string(length);
      if (length < kCompressHeaderSize) {
        EXPECT_EQ(x.open, VW_OPEN_BAD_FILE) << where;
        continue;
      }
      ASSERT_EQ(x.open, VW_OPEN_OK) << where;
      // Codes whose bits all arrived.
      const uint64_t bits = 8 * static_cast<uint64_t>(length);
      size_t whole = 0;
      while (whole < log.size() && log[whole].start_bit + log[whole].width <= bits) ++whole;
      const uint64_t exact = whole == 0 ? 0 : log[whole - 1].decoded_end;
      // The first code that did not arrive whole, when some of its bits did
      // (filler after a clear code or a width change is no code).
      const bool cut = whole < log.size() && log[whole].start_bit + 8 <= bits;
      failures += cut ? 1 : 0;
      ASSERT_EQ(x.result, cut ? 1 : 0) << where;
      ASSERT_EQ(x.bytes.size(), exact) << where;
      ASSERT_TRUE(IsPrefix(x.bytes, data)) << where;
    }
    EXPECT_GT(failures, 0u) << v.name;  // the rule was exercised
  }
}

// A compressed archive cut inside its last codes: the last member's bytes
// are extracted whole, or the extraction fails with a start of them; no
// cut yields a byte that was not in the member.
TEST(Truncation, LastMemberOfACompressedArchive) {
  const std::vector<uint8_t> first = TextInput(3000, 41);
  const std::vector<uint8_t> last = RandomInput(1500, 42);
  TarEntry a, b;
  a.name = "a";
  b.name = "b";
  TarWriter writer;
  writer.Add(a, std::string(first.begin(), first.end()))
      .Add(b, std::string(last.begin(), last.end()))
      .End();
  const size_t last_end = 512 + 3072 + 512 + last.size();  // decoded offset past b's data
  LzwOptions options;
  options.max_width = 12;
  options.log_codes = true;
  const LzwStream stream = LzwCompress(writer.bytes(), options);
  const auto& log = stream.code_log;
  size_t whole_runs = 0, failed_runs = 0;
  for (size_t length = stream.bytes.size() * 3 / 5; length <= stream.bytes.size(); ++length) {
    const std::string where = "cut at " + std::to_string(length);
    const uint64_t bits = 8 * static_cast<uint64_t>(length);
    size_t whole = 0;
    while (whole < log.size() && log[whole].start_bit + log[whole].width <= bits) ++whole;
    const uint64_t decodable = whole == 0 ? 0 : log[whole - 1].decoded_end;
    // Listed whole, then cut under the listing's feet, as a copy that
    // stopped early would be.
    Session s;
    ASSERT_EQ(s.Open(stream.bytes, VW_TYPE_UNIX_COMPRESS), 0);
    ASSERT_EQ(s.Read(), 0);
    ASSERT_EQ(Records(s.recorder.events).size(), 2u);
    s.file.data.resize(length);
    const Session::Extraction x = s.Extract(1);
    if (decodable >= last_end) {
      EXPECT_EQ(x.result, 0) << where;
      EXPECT_EQ(x.bytes, last) << where;
      ++whole_runs;
    } else {
      EXPECT_EQ(x.result, 1) << where;
      EXPECT_TRUE(IsPrefix(x.bytes, last)) << where;
      ++failed_runs;
    }
  }
  EXPECT_GT(whole_runs, 0u);
  EXPECT_GT(failed_runs, 0u);
}

}  // namespace
}  // namespace taz::test
