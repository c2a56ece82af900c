// Well-formed compress streams decode to exactly the bytes that were
// compressed: a lone compressed file, extracted as member 0 through the
// loaded filter, gives back the original.
#include <gtest/gtest.h>

#include <algorithm>

#include "lzw_encoder.h"
#include "lzw_test_support.h"

namespace taz::test {
namespace {

void ExpectRoundTrip(const std::vector<uint8_t>& data, const LzwStream& stream,
                     const std::string& what) {
  LoneExtraction x = ExtractLone(LoadedFilter(), stream.bytes);
  ASSERT_EQ(x.open, VW_OPEN_OK) << what;
  EXPECT_EQ(x.format, "UNIX Compress") << what;
  EXPECT_EQ(x.result, 0) << what;
  EXPECT_FALSE(x.aborted) << what;
  EXPECT_EQ(x.bytes.size(), data.size()) << what;
  EXPECT_EQ(FirstDifference(x.bytes, data), -1) << what;
}

// Inputs long enough to reach width 16 and fill its table.
std::vector<uint8_t> WideInput(uint32_t seed) {
  std::vector<uint8_t> out = RandomInput(150000, seed);
  std::vector<uint8_t> text = TextInput(250000, seed);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

class EveryMaxWidth : public testing::TestWithParam<int> {};

TEST_P(EveryMaxWidth, BlockModeWithoutClearCodes) {
  const int width = GetParam();
  std::vector<uint8_t> data = WideInput(static_cast<uint32_t>(width));
  LzwOptions options;
  options.max_width = width;
  LzwStream stream = LzwCompress(data, options);
  // The stream does reach its maximum width (and with 9, the 10-bit codes
  // that follow a full table).
  EXPECT_GT(stream.codes_of_width[width == 9 ? 10 : width], 100u);
  ExpectRoundTrip(data, stream, "max width " + std::to_string(width));
}

TEST_P(EveryMaxWidth, BlockModeWithClearCodes) {
  const int width = GetParam();
  std::vector<uint8_t> data = WideInput(100 + static_cast<uint32_t>(width));
  struct Schedule {
    std::vector<uint32_t> after;
    uint32_t every;
    FillerBits filler;
  } schedules[] = {
      {{}, 3, FillerBits::kRandom},                                // clears close together
      {{}, 509, FillerBits::kOnes},                                // in the 10-bit phase
      {{1, 255, 256, 257, 767, 768}, 40000, FillerBits::kRandom},  // around width changes
  };
  for (const Schedule& s : schedules) {
    LzwOptions options;
    options.max_width = width;
    options.clear_after = s.after;
    options.clear_every = s.every;
    options.filler = s.filler;
    options.seed = static_cast<uint32_t>(width * 7 + s.every);
    LzwStream stream = LzwCompress(data, options);
    ASSERT_FALSE(stream.clears.empty());
    ExpectRoundTrip(
        data, stream,
        "max width " + std::to_string(width) + ", clear every " + std::to_string(s.every));
  }
}

// Without block mode 257 codes are 9 bits wide, so the width changes in the
// middle of a group whose rest is filler.
TEST_P(EveryMaxWidth, WithoutBlockMode) {
  const int width = GetParam();
  std::vector<uint8_t> data = WideInput(200 + static_cast<uint32_t>(width));
  for (FillerBits filler : {FillerBits::kZeros, FillerBits::kOnes, FillerBits::kRandom}) {
    LzwOptions options;
    options.max_width = width;
    options.block_mode = false;
    options.filler = filler;
    LzwStream stream = LzwCompress(data, options);
    ASSERT_EQ(stream.bytes[2], width);
    EXPECT_EQ(stream.codes_of_width[9], 257u);
    ExpectRoundTrip(data, stream, "no block mode, max width " + std::to_string(width));
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, EveryMaxWidth, testing::Range(9, 17),
                         [](const testing::TestParamInfo<int>& info) {
                           return "MaxWidth" + std::to_string(info.param);
                         });

// The index, since a restart point, of the first code of width w in block
// mode: 256 codes of 9 bits, 512 of 10, ...
uint32_t FirstCodeOfWidth(int width) { return (1u << (width - 1)) - 256; }

// A clear code at each place of its group, at each width: at odd widths the
// eighth code of a group ends in the first byte of a 16-bit word, the case
// where a reader that does not follow the groups loses the next group.
TEST(ClearCode, AtEveryPositionOfItsGroupAndEveryWidth) {
  for (int width = 9; width <= 16; ++width) {
    for (int position = 0; position < 8; ++position) {
      for (int max_width : {width, 16}) {
        const uint32_t index = FirstCodeOfWidth(width) + 8 * 3 + static_cast<uint32_t>(position);
        std::vector<uint8_t> data = RandomInput(2 * index + 6000, index);
        LzwOptions options;
        options.max_width = max_width;
        options.clear_after = {index, 20};
        options.filler = position % 2 ? FillerBits::kOnes : FillerBits::kRandom;
        options.seed = index;
        LzwStream stream = LzwCompress(data, options);
        ASSERT_EQ(stream.clears.size(), 2u);
        const ClearInfo& clear = stream.clears[0];
        ASSERT_EQ(clear.width, width);
        ASSERT_EQ(clear.position, position);
        ExpectRoundTrip(data, stream,
                        "clear at width " + std::to_string(width) + " position " +
                            std::to_string(position) + " max width " + std::to_string(max_width));
      }
    }
  }
}

// The bits no code uses, whatever they hold, change nothing.
TEST(Filler, AnyValueIsIgnored) {
  std::vector<uint8_t> data = WideInput(77);
  for (bool block_mode : {true, false}) {
    std::vector<std::vector<uint8_t>> files;
    for (FillerBits filler : {FillerBits::kZeros, FillerBits::kOnes, FillerBits::kRandom}) {
      LzwOptions options;
      options.max_width = 13;
      options.block_mode = block_mode;
      options.clear_every = block_mode ? 1000 : 0;
      options.filler = filler;
      LzwStream stream = LzwCompress(data, options);
      files.push_back(stream.bytes);
      ExpectRoundTrip(data, stream, block_mode ? "block mode" : "no block mode");
    }
    EXPECT_NE(files[0], files[1]);
    EXPECT_NE(files[1], files[2]);
  }
}

// A code equal to the next entry's code is the previous string followed by
// its own first byte.
TEST(NextEntryCode, IsThePreviousStringAndItsFirstByte) {
  struct Case {
    std::vector<uint32_t> codes;
    std::string decoded;
  } cases[] = {
      {{'a', 257}, "aaa"},
      {{'a', 'b', 257, 259}, "abababa"},
      {{'x', 257, 258, 259}, "xxxxxxxxxx"},
      {{'a', 'b', 258}, "abbb"},
  };
  for (const Case& c : cases) {
    LzwStream stream = PackCodes(c.codes);
    LoneExtraction x = ExtractLone(LoadedFilter(), stream.bytes);
    ASSERT_EQ(x.open, VW_OPEN_OK);
    EXPECT_EQ(x.result, 0);
    EXPECT_EQ(std::string(x.bytes.begin(), x.bytes.end()), c.decoded);
  }
  // And in an encoder's stream: a run of one byte is made of such codes.
  std::vector<uint8_t> run(100000, 'q');
  LzwOptions options;
  options.log_codes = true;
  LzwStream stream = LzwCompress(run, options);
  ASSERT_GT(stream.code_log.size(), 2u);
  EXPECT_EQ(stream.code_log[1].value, 257u);
  ExpectRoundTrip(run, stream, "one byte repeated");
}

// The end of the data.
TEST(DataEnd, ExactlyAtAGroupBoundary) {
  for (size_t groups : {1, 2, 31, 32, 33, 40}) {
    std::vector<uint32_t> codes(groups * 8);
    std::vector<uint8_t> expected;
    for (size_t i = 0; i < codes.size(); ++i) {
      codes[i] = static_cast<uint32_t>('A' + i % 26);
      expected.push_back(static_cast<uint8_t>(codes[i]));
    }
    LzwStream stream = PackCodes(codes);
    // 32 groups of 9 bits, then groups of 10.
    size_t expected_size =
        3 + std::min<size_t>(groups, 32) * 9 + (groups > 32 ? (groups - 32) * 10 : 0);
    ASSERT_EQ(stream.bytes.size(), expected_size);
    LoneExtraction x = ExtractLone(LoadedFilter(), stream.bytes);
    ASSERT_EQ(x.open, VW_OPEN_OK);
    EXPECT_EQ(x.result, 0);
    EXPECT_EQ(x.bytes, expected) << groups << " groups";
  }
}

// The end of the data inside a code: only codes whose bits all arrived are
// decoded. A partial code of 8 or more bits is a cut (the encoder pads only
// the last byte): every whole code's bytes are delivered, then the
// extraction fails. Fewer bits are padding.
TEST(DataEnd, APartialCodeIsNeverDecoded) {
  struct Case {
    const char* name;
    size_t codes_of_9_bits;  // 'z' codes before the last one
    uint32_t last;
    size_t length;  // bytes kept after the header
    bool fails;
  } cases[] = {
      // Two groups of 9 bits (18 bytes), then one byte of the third group:
      // 8 bits of its first code.
      {"8 bits of a byte code", 16, 'A', 19, true},
      {"8 bits of a table code", 16, 0x100 + 'B', 19, true},
      {"8 bits of the largest 9-bit code", 16, 0x1FF, 19, true},
      // 17 codes fill 153 bits: the 20th byte completes the 17th code and
      // holds 7 bits of the 18th, which are taken for padding.
      {"7 bits are padding", 16, 'A', 20, false},
      {"the 18th code whole", 16, 'A', 21, false},
      // A group of 8 codes, then one byte of the next: 8 bits of its first
      // code. Two bytes of it hold that code whole and 7 bits of the next.
      {"8 bits at a group's start", 8, 'A', 10, true},
      {"7 bits after a group's first code", 8, 'A', 11, false},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> codes(c.codes_of_9_bits, 'z');
    codes.push_back(c.last);
    codes.push_back('y');
    LzwStream stream = PackCodes(codes);
    stream.bytes.resize(kCompressHeaderSize + c.length);
    const size_t whole = c.length * 8 / 9;  // codes whose bits all arrived
    std::vector<uint8_t> expected(std::min(whole, c.codes_of_9_bits), 'z');
    if (whole > c.codes_of_9_bits) expected.push_back(static_cast<uint8_t>(c.last & 0xFF));
    if (whole > c.codes_of_9_bits + 1) expected.push_back('y');
    LoneExtraction x = ExtractLone(LoadedFilter(), stream.bytes);
    ASSERT_EQ(x.open, VW_OPEN_OK) << c.name;
    EXPECT_EQ(x.result, c.fails ? 1 : 0) << c.name;
    EXPECT_EQ(x.bytes, expected) << c.name;
  }
  // At width 16 every code is two bytes: one byte of the last code is a cut.
  // 65280 codes bring the table to width 16; every code is a byte value, so
  // the stream is valid.
  std::vector<uint32_t> codes(32512 + 9);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint32_t>('a' + i % 7);
  codes.back() = 0x0100 + 'Q';
  LzwStream stream = PackCodes(codes);
  ASSERT_EQ(stream.codes_of_width[16], 9u);
  ASSERT_EQ(stream.bytes.size() % 2, 1u);  // a whole number of words after the header
  stream.bytes.pop_back();                 // the last code's high byte
  std::vector<uint8_t> expected;
  for (size_t i = 0; i + 1 < codes.size(); ++i) expected.push_back(static_cast<uint8_t>(codes[i]));
  LoneExtraction x = ExtractLone(LoadedFilter(), stream.bytes);
  ASSERT_EQ(x.open, VW_OPEN_OK);
  EXPECT_EQ(x.result, 1);
  EXPECT_EQ(FirstDifference(x.bytes, expected), -1);
}

// Files written by compress itself, at every width it writes correctly.
TEST(AgainstCompress, RealFilesAtEveryWidth) {
  const std::string compress = FindTool("compress");
  if (compress.empty()) GTEST_SKIP() << "compress (ncompress) not found in PATH";
  TempDir dir;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> inputs = {
      {"text", TextInput(500000, 1)},
      {"random", RandomInput(200000, 2)},
      {"runs", RunsInput(400000, 3)},
  };
  std::vector<uint8_t> library = LibraryInput(600000);
  if (library.size() > 512) inputs.emplace_back("library", library);
  // All of them in one file, so the streams change character midway (which
  // makes compress clear its table once it is full).
  std::vector<uint8_t> mixed;
  for (const auto& [name, data] : inputs) mixed.insert(mixed.end(), data.begin(), data.end());
  inputs.emplace_back("mixed", mixed);

  for (const auto& [name, data] : inputs) {
    const auto original = dir.path() / name;
    WriteBytes(original, data);
    for (int width = 10; width <= 16; ++width) {
      const std::string tag = name + " -b" + std::to_string(width);
      const auto z = dir / (name + std::to_string(width) + ".Z");
      const auto back = dir.path() / (name + std::to_string(width) + ".back");
      // compress exits with 2 when the output is larger than the input.
      const int packed =
          RunShell(ShellQuote(compress) + " -f -c -b" + std::to_string(width) + " < " +
                   ShellQuote(original.string()) + " > " + ShellQuote(z.string()));
      ASSERT_TRUE(packed == 0 || packed == 2) << tag;
      ASSERT_EQ(RunShell(ShellQuote(compress) + " -dc < " + ShellQuote(z.string()) + " > " +
                         ShellQuote(back.string())),
                0)
          << tag;
      std::vector<uint8_t> file = ReadFileBytes(z.string());
      ASSERT_GE(file.size(), 3u);
      ASSERT_EQ(file[2], 0x80 | width) << tag;
      std::vector<uint8_t> by_compress = ReadFileBytes(back.string());
      ASSERT_EQ(FirstDifference(by_compress, data), -1) << tag << ": compress does not round-trip";
      LoneExtraction x = ExtractLone(LoadedFilter(), file);
      ASSERT_EQ(x.open, VW_OPEN_OK) << tag;
      EXPECT_EQ(x.result, 0) << tag;
      EXPECT_EQ(FirstDifference(x.bytes, by_compress), -1) << tag;
    }
  }
}

}  // namespace
}  // namespace taz::test
