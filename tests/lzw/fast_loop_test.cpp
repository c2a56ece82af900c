// The edges that the decoder's fast loops bring: the output window sliding
// under strings that later codes copy (and under the code about to be made),
// strings that must be walked because they left the window, the width
// change as the last code of a group, the table filling inside a group, and
// a stop inside a group that the careful step takes over. Every stream is
// read in several ways (read sizes that do and do not divide the rounds,
// passing over data, a mix), and each way must give the bytes that were
// compressed.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "linked_stream.h"
#include "lzw_encoder.h"
#include "lzw_test_support.h"

namespace taz::test {
namespace {

constexpr uint32_t kDataStart = 3;

// Reads the whole stream in pieces: `sizes` in turn (0 = pass over 70000
// bytes with skip_comp), comparing every piece with the original.
void ExpectPieces(const LzwStream& stream, const std::vector<uint8_t>& data,
                  const std::vector<uint32_t>& sizes, const std::string& what) {
  LinkedStream s(stream.bytes);
  ASSERT_EQ(s.open, VW_OPEN_OK) << what;
  ASSERT_EQ(s.Init(kDataStart, 0, 8192), 0) << what;
  size_t at = 0;
  for (size_t i = 0;; ++i) {
    const uint32_t size = sizes[i % sizes.size()];
    if (size == 0) {
      const uint32_t passed = skip_comp(70000, s.p);
      ASSERT_EQ(passed, std::min<size_t>(70000, data.size() - at)) << what << " at " << at;
      at += passed;
    } else {
      const uint16_t got = read_comp(static_cast<uint16_t>(size), s.p);
      ASSERT_EQ(got, std::min<size_t>(size, data.size() - at)) << what << " at " << at;
      ASSERT_TRUE(std::equal(s.p->ReadBuffer, s.p->ReadBuffer + got, data.begin() + at))
          << what << " at " << at;
      at += got;
    }
    ASSERT_EQ(s.p->ErrorFlag, 0) << what << " at " << at;
    if (at == data.size() && s.p->EndOfInput != 0) break;
  }
}

const std::vector<std::vector<uint32_t>>& ReadPatterns() {
  static const std::vector<std::vector<uint32_t>> patterns = {
      {8192}, {512}, {4093, 1, 7777}, {0, 8192, 0, 333}};
  return patterns;
}

// Text whose lines come back from far behind: later codes copy strings
// written megabytes earlier, across every slide of the window.
std::vector<uint8_t> FarRepeats(size_t size, uint32_t seed) {
  std::vector<uint8_t> lines = TextInput(600000, seed);
  std::mt19937 random(seed);
  std::vector<uint8_t> out;
  while (out.size() < size) {
    const size_t from = random() % (lines.size() - 4000);
    const size_t n = 200 + random() % 3000;
    out.insert(out.end(), lines.begin() + static_cast<long>(from),
               lines.begin() + static_cast<long>(from + n));
  }
  out.resize(size);
  return out;
}

struct SlideCase {
  const char* name;
  std::vector<uint8_t> data;
  int max_width;
};

// Inputs of several windows' worth. Runs of one byte are decoded almost
// only from codes equal to the next entry, so slides meet that code; far
// repeats meet strings that lie before the window and are walked, and
// strings cut by the window's start at every offset; a table at width 12
// fills early and stays full, so the strings are short and the slides many.
TEST(FastLoops, WindowSlidesUnderEveryKindOfString) {
  const SlideCase cases[] = {
      {"runs", RunsInput(11u << 20, 21, 3000), 16},
      {"far repeats", FarRepeats(11u << 20, 22), 16},
      {"far repeats, width 12", FarRepeats(9u << 20, 23), 12},
  };
  for (const SlideCase& c : cases) {
    LzwOptions options;
    options.max_width = c.max_width;
    const LzwStream stream = LzwCompress(c.data, options);
    for (const auto& pattern : ReadPatterns()) {
      ExpectPieces(stream, c.data, pattern, c.name);
    }
    // The window did slide: its start is well into the data.
    LinkedStream s(stream.bytes);
    ASSERT_EQ(s.Init(kDataStart, 0, 8192), 0);
    EXPECT_EQ(s.ReadToEnd(), c.data) << c.name;
    EXPECT_GT(s.p->WindowBase, 4u << 20) << c.name;
  }
}

// Going back to a position after a slide: the restart decodes the same
// bytes again, and the window slides at other places this time.
TEST(FastLoops, PositionsAfterASlideDeliverTheSameBytes) {
  const std::vector<uint8_t> data = FarRepeats(9u << 20, 24);
  const LzwStream stream = LzwCompress(data, LzwOptions{});
  LinkedStream s(stream.bytes);
  ASSERT_EQ(s.open, VW_OPEN_OK);
  for (uint32_t at : {7000000u, 5000001u, 8999999u, 4194304u, 123u}) {
    ASSERT_EQ(s.Init(kDataStart, at, 8192), 0) << at;
    const std::vector<uint8_t> got = s.Read(8192);
    const size_t n = std::min<size_t>(8192, data.size() - at);
    ASSERT_EQ(got.size(), n) << at;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + at)) << at;
  }
}

// Group edges at every maximum width: in block mode the width changes with
// the last code of a group and the table fills at a group's end; without
// block mode both come in the middle of a group. Clear codes at varied
// places make the careful step take over inside groups.
TEST(FastLoops, WidthChangesAndTableFillsAtGroupEdges) {
  std::vector<uint8_t> data = RandomInput(300000, 31);
  const std::vector<uint8_t> text = TextInput(500000, 32);
  data.insert(data.end(), text.begin(), text.end());
  for (int width = 9; width <= 16; ++width) {
    for (bool block_mode : {true, false}) {
      LzwOptions options;
      options.max_width = width;
      options.block_mode = block_mode;
      options.filler = FillerBits::kRandom;
      if (block_mode) options.clear_after = {70000, 3, 1000, 65535 - 257};
      const LzwStream stream = LzwCompress(data, options);
      const std::string what =
          "max width " + std::to_string(width) + (block_mode ? "" : ", no block mode");
      ASSERT_GT(stream.codes_of_width[width == 9 ? 10 : width], 0u) << what;
      for (const auto& pattern : ReadPatterns()) ExpectPieces(stream, data, pattern, what);
    }
  }
}

// Offsets near 2^32 in one restart segment: the fast loops stop where a
// group of the longest strings could pass the largest offset, and the
// careful step checks each string from there. The segment is placed there
// by hand right after the restart (an empty window, the first code on the
// stack): every byte before the limit arrives exactly, then the read fails.
TEST(FastLoops, OffsetsNearTheLimitFailWithoutWrapping) {
  const std::vector<uint8_t> data = FarRepeats(3u << 20, 25);
  const LzwStream stream = LzwCompress(data, LzwOptions{});
  for (uint32_t room : {200000u, 2500000u}) {
    LinkedStream s(stream.bytes);
    ASSERT_EQ(s.Init(kDataStart, 0, 8192), 0);
    ASSERT_EQ(s.p->WindowFill, 0u);
    const uint32_t base = UINT32_MAX - room;
    s.p->WindowBase = base;
    s.p->CurPos.SkipCount = base;
    const std::vector<uint8_t> got = s.ReadToEnd();
    EXPECT_EQ(s.p->ErrorFlag, 1) << room;
    // The string that would pass the limit is not delivered, nor any after.
    EXPECT_LE(got.size(), room) << room;
    EXPECT_GT(got.size() + 65536, room) << room;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << room;
    EXPECT_EQ(s.p->CurPos.SkipCount, base + got.size()) << room;
  }
}

}  // namespace
}  // namespace taz::test
