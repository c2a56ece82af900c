// The test encoder against the rules it follows and against compress's own
// decoder: a decoder test is only as good as the streams it is fed.
#include <gtest/gtest.h>

#include "lzw_encoder.h"
#include "lzw_test_support.h"

namespace taz::test {
namespace {

std::vector<uint8_t> MixedInput(size_t size, uint32_t seed) {
  std::vector<uint8_t> out = TextInput(size / 2, seed);
  std::vector<uint8_t> random = RandomInput(size / 4, seed + 1);
  std::vector<uint8_t> runs = RunsInput(size - out.size() - random.size(), seed + 2, 300);
  out.insert(out.end(), random.begin(), random.end());
  out.insert(out.end(), runs.begin(), runs.end());
  return out;
}

TEST(LzwEncoder, HeaderCarriesWidthAndBlockMode) {
  LzwOptions options;
  options.max_width = 12;
  EXPECT_EQ(FlagByte(options), 0x8C);
  LzwStream stream = LzwCompress(BytesOf("x"), options);
  ASSERT_GE(stream.bytes.size(), 3u);
  EXPECT_EQ(stream.bytes[0], 0x1F);
  EXPECT_EQ(stream.bytes[1], 0x9D);
  EXPECT_EQ(stream.bytes[2], 0x8C);
  options.block_mode = false;
  options.max_width = 16;
  EXPECT_EQ(FlagByte(options), 0x10);
}

// Three 9-bit codes, least significant bit first: 'a' (0x061), 'b' (0x062),
// 257 (0x101) fill 27 bits, written as 4 whole bytes.
TEST(LzwEncoder, PacksCodesLeastSignificantBitFirst) {
  LzwStream stream = PackCodes({'a', 'b', 257});
  std::vector<uint8_t> expected = {0x1F, 0x9D, 0x90, 0x61, 0xC4, 0x04, 0x04};
  EXPECT_EQ(stream.bytes, expected);
}

TEST(LzwEncoder, RepeatedPairBecomesTheCodeOfTheNextEntry) {
  LzwOptions options;
  options.log_codes = true;
  LzwStream stream = LzwCompress(BytesOf("abababa"), options);
  std::vector<uint32_t> codes;
  for (const CodeInfo& c : stream.code_log) codes.push_back(c.value);
  EXPECT_EQ(codes, (std::vector<uint32_t>{'a', 'b', 257, 259}));
  EXPECT_EQ(stream.decoded_size, 7u);
}

// The width schedule: the check after each code uses the entry counter
// before that code's entry is added.
TEST(LzwEncoder, WidthGrowsAfterTheHistoricalCodeCounts) {
  std::vector<uint8_t> data = RandomInput(40000, 3);
  LzwOptions options;
  options.max_width = 12;
  LzwStream block = LzwCompress(data, options);
  EXPECT_EQ(block.codes_of_width[9], 256u);
  EXPECT_EQ(block.codes_of_width[10], 512u);
  EXPECT_EQ(block.codes_of_width[11], 1024u);
  EXPECT_GT(block.codes_of_width[12], 2048u);  // stays at the maximum
  EXPECT_EQ(block.codes_of_width[13], 0u);

  options.block_mode = false;
  LzwStream plain = LzwCompress(data, options);
  EXPECT_EQ(plain.codes_of_width[9], 257u);
  EXPECT_EQ(plain.codes_of_width[10], 512u);
  EXPECT_EQ(plain.codes_of_width[11], 1024u);

  // Maximum width 9: once the table is full the codes are 10 bits wide.
  options.block_mode = true;
  options.max_width = 9;
  LzwStream nine = LzwCompress(data, options);
  EXPECT_EQ(nine.codes_of_width[9], 256u);
  EXPECT_GT(nine.codes_of_width[10], 1000u);
  EXPECT_EQ(nine.codes_of_width[11], 0u);
}

// A group of width w fills w bytes; after 256 9-bit codes (32 groups) the
// 10-bit groups begin at file offset 3 + 288.
TEST(LzwEncoder, GroupsFillWidthBytes) {
  std::vector<uint32_t> codes(256 + 8, 'z');
  LzwStream stream = PackCodes(codes);
  EXPECT_EQ(stream.bytes.size(), 3u + 32 * 9 + 10);
  // Without block mode the 257th code is alone in its group: the rest of the
  // group is filler and the 10-bit codes start after it.
  LzwOptions options;
  options.block_mode = false;
  codes.assign(257 + 8, 'z');
  stream = PackCodes(codes, options);
  EXPECT_EQ(stream.bytes.size(), 3u + 33 * 9 + 10);
}

TEST(LzwEncoder, ClearCodeEndsItsGroupAndMarksTheRestartPoint) {
  LzwOptions options;
  options.clear_after = {5, 8};
  options.filler = FillerBits::kOnes;
  LzwStream stream = LzwCompress(TextInput(2000, 9), options);
  ASSERT_GE(stream.clears.size(), 2u);
  // Five codes and the clear share the first group; the rest is filler.
  EXPECT_EQ(stream.clears[0].position, 5);
  EXPECT_EQ(stream.clears[0].group_offset, 3u);
  EXPECT_EQ(stream.clears[0].restart_offset, 3u + 9);
  EXPECT_EQ(stream.bytes[11], 0xFF);  // filler after the clear's bits
  // Eight codes fill a group; the clear is the first code of the next one.
  EXPECT_EQ(stream.clears[1].position, 0);
  EXPECT_EQ(stream.clears[1].group_offset, 12u + 9);
  EXPECT_EQ(stream.clears[1].restart_offset, 12u + 18);
}

// compress must decode what the test encoder writes, at every width it
// writes correctly itself, with clear codes anywhere and any filler.
class EncoderAgainstCompress : public testing::TestWithParam<int> {};

TEST_P(EncoderAgainstCompress, CompressDecodesTheStreams) {
  const std::string compress = FindTool("compress");
  if (compress.empty()) GTEST_SKIP() << "compress (ncompress) not found in PATH";
  const int width = GetParam();
  TempDir dir;
  const std::vector<uint8_t> data = MixedInput(300000, static_cast<uint32_t>(width));

  struct Variant {
    const char* name;
    bool block_mode;
    std::vector<uint32_t> clear_after;
    uint32_t clear_every;
    FillerBits filler;
  };
  const Variant variants[] = {
      {"plain", true, {}, 0, FillerBits::kZeros},
      {"clears", true, {1, 7, 255, 256, 300}, 4099, FillerBits::kRandom},
      {"frequent-clears", true, {}, 61, FillerBits::kOnes},
      {"no-block-mode", false, {}, 0, FillerBits::kRandom},
  };
  for (const Variant& v : variants) {
    LzwOptions options;
    options.max_width = width;
    options.block_mode = v.block_mode;
    options.clear_after = v.clear_after;
    options.clear_every = v.clear_every;
    options.filler = v.filler;
    options.seed = static_cast<uint32_t>(width);
    LzwStream stream = LzwCompress(data, options);
    if (v.clear_every != 0) {
      ASSERT_FALSE(stream.clears.empty());
    }
    const auto z = dir.path() / (std::string(v.name) + ".Z");
    const auto back = dir.path() / (std::string(v.name) + ".out");
    WriteBytes(z, stream.bytes);
    ASSERT_EQ(RunShell(ShellQuote(compress) + " -dc < " + ShellQuote(z.string()) + " > " +
                       ShellQuote(back.string())),
              0)
        << v.name;
    std::vector<uint8_t> decoded = ReadFileBytes(back.string());
    EXPECT_EQ(FirstDifference(decoded, data), -1) << v.name << " width " << width;
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, EncoderAgainstCompress, testing::Range(10, 17),
                         [](const testing::TestParamInfo<int>& info) {
                           return "MaxWidth" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace taz::test
