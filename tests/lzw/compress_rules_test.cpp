// Which codes are valid where, as compress -dc and gzip -dc read them: each
// stream is decoded by both tools and by the filter at maximum widths 9, 12
// and 16. A valid stream decodes exactly; a code both tools reject stops the
// filter with an error after exactly the bytes before it (gzip -dc writes
// them; compress -dc stops without), or refuses the file at open when the
// probe of its first codes meets it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "linked_stream.h"
#include "lzw_encoder.h"
#include "lzw_test_support.h"

namespace taz::test {
namespace {

constexpr uint32_t kDataStart = 3;

enum class Outcome { kValid, kDamaged, kRefusedAtOpen };

// The stream's codes for a maximum width and block mode.
using CodesFor = std::vector<uint32_t> (*)(int width, bool block);

struct RuleCase {
  const char* what;
  CodesFor codes;
  Outcome outcome;
  bool block = true;
  std::vector<int> widths = {9, 12, 16};
};

std::vector<uint32_t> Join(std::vector<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The code the next entry gets after n codes from a restart point (the
// first makes none), and where it stays once the table is full.
uint32_t NextEntry(size_t n, int width, bool block) {
  const uint64_t next = (block ? 257u : 256u) + n - 1;
  return static_cast<uint32_t>(std::min<uint64_t>(next, 1u << width));
}

const RuleCase kCases[] = {
    // Clear codes.
    {"two clear codes in a row",
     [](int, bool) {
       return Join({LiteralCodes(10), {kClear, kClear}, LiteralCodes(10)});
     },
     Outcome::kValid},
    {"three clear codes in a row, then a code made after them",
     [](int, bool) {
       return Join({LiteralCodes(7), {kClear, kClear, kClear, 'a', 'b', 257}});
     },
     Outcome::kValid},
    {"two clear codes in a row deep in the stream",
     [](int, bool) {
       return Join({LiteralCodes(20000), {kClear, kClear}, LiteralCodes(3000)});
     },
     Outcome::kValid},
    {"a stream that starts with a clear code",
     [](int, bool) {
       return Join({{kClear}, LiteralCodes(10)});
     },
     Outcome::kRefusedAtOpen},
    // The first code, at the start and after a clear code.
    {"first code above 255",
     [](int, bool) {
       return Join({{300}, LiteralCodes(10)});
     },
     Outcome::kRefusedAtOpen},
    {"first code 257",
     [](int, bool) {
       return Join({{257}, LiteralCodes(10)});
     },
     Outcome::kRefusedAtOpen},
    {"first code after a clear is 257",
     [](int, bool) {
       return Join({LiteralCodes(2000), {kClear, 257}, LiteralCodes(10)});
     },
     Outcome::kDamaged},
    {"first code after a clear is 300",
     [](int, bool) {
       return Join({LiteralCodes(2000), {kClear, 300}, LiteralCodes(10)});
     },
     Outcome::kDamaged},
    {"second code after a clear is one above the next entry",
     [](int, bool) {
       return Join({LiteralCodes(2000), {kClear, 'a', 258}, LiteralCodes(10)});
     },
     Outcome::kDamaged},
    // The next entry's code and the one above it.
    {"the next entry's code right after the first",
     [](int, bool) {
       return Join({{'a', 257}, LiteralCodes(10)});
     },
     Outcome::kValid},
    {"one above the next entry right after the first",
     [](int, bool) {
       return Join({{'a', 258}, LiteralCodes(10)});
     },
     Outcome::kRefusedAtOpen},
    {"code 254 is 511: one above the next entry, in the probe's codes",
     [](int, bool) {
       std::vector<uint32_t> codes = LiteralCodes(300);
       codes[254] = 511;
       return codes;
     },
     Outcome::kRefusedAtOpen},
    {"code 255 is 511: the next entry",
     [](int, bool) {
       std::vector<uint32_t> codes = LiteralCodes(300);
       codes[255] = 511;
       return codes;
     },
     Outcome::kValid},
    {"one above the next entry past the probe, in the first block",
     [](int w, bool b) {
       return Join({LiteralCodes(300), {NextEntry(300, w, b) + 1}});
     },
     Outcome::kRefusedAtOpen},
    {"the next entry's code after 2000 codes",
     [](int w, bool b) {
       return Join({LiteralCodes(2000), {NextEntry(2000, w, b), 'z'}});
     },
     Outcome::kValid},
    {"far above the next entry after 20000 codes",
     [](int w, bool b) {
       return Join({LiteralCodes(20000), {NextEntry(20000, w, b) + 9000}, LiteralCodes(10)});
     },
     Outcome::kDamaged,
     true,
     {16}},
    // Width 9: once the table is full the codes are 10 bits wide and 512 is
    // the next entry's code for good.
    {"one above the next entry after 2000 codes",
     [](int w, bool b) {
       return Join({LiteralCodes(2000), {NextEntry(2000, w, b) + 1}, LiteralCodes(10)});
     },
     Outcome::kDamaged,
     true,
     {9, 16}},
    {"one above the next entry after 20000 codes, decoded by the fast loops",
     [](int w, bool b) {
       return Join({LiteralCodes(20000), {NextEntry(20000, w, b) + 1}, LiteralCodes(10)});
     },
     Outcome::kDamaged,
     true,
     {16}},
    {"width 9, full table: 512 twice, the second through the never written entry 512",
     [](int, bool) {
       return Join({LiteralCodes(600), {512, 512, 'k'}});
     },
     Outcome::kValid,
     true,
     {9}},
    {"width 9, full table: 513",
     [](int, bool) {
       return Join({LiteralCodes(600), {513, 'k'}});
     },
     Outcome::kDamaged,
     true,
     {9}},
    {"width 9, full table: 1023",
     [](int, bool) {
       return Join({LiteralCodes(600), {1023}});
     },
     Outcome::kDamaged,
     true,
     {9}},
    // Without block mode 256 is an ordinary code.
    {"no block mode: 256 as the next entry's code",
     [](int, bool) {
       return Join({{'a', 256, 'b'}});
     },
     Outcome::kValid, false},
    {"no block mode: 257 right after the first code",
     [](int, bool) {
       return Join({{'a', 257}});
     },
     Outcome::kRefusedAtOpen, false},
    {"no block mode: first code 256",
     [](int, bool) {
       return Join({{256, 'a'}});
     },
     Outcome::kRefusedAtOpen, false},
    {"no block mode: one above the next entry after 2000 codes",
     [](int w, bool b) {
       return Join({LiteralCodes(2000), {NextEntry(2000, w, b) + 1}});
     },
     Outcome::kDamaged,
     false,
     {9, 12, 16}},
};

TEST(CompressRules, EachCodeAsCompressAndGzipReadIt) {
  if (FindTool("compress").empty() || FindTool("gzip").empty()) {
    GTEST_SKIP() << "compress (ncompress) or gzip not found in PATH";
  }
  for (const RuleCase& c : kCases) {
    for (int width : c.widths) {
      const std::string where = std::string(c.what) + ", -b" + std::to_string(width);
      LzwOptions options;
      options.max_width = width;
      options.block_mode = c.block;
      const Bytes file = PackCodes(c.codes(width, c.block), options).bytes;
      const FilterRun compress = *RunAsFilter("compress", "-dc", file);
      const FilterRun gzip = *RunAsFilter("gzip", "-dc", file);
      const bool valid = c.outcome == Outcome::kValid;
      // The case says what both tools say.
      EXPECT_EQ(valid, compress.status == 0) << where << ": compress -dc";
      EXPECT_EQ(valid, gzip.status == 0) << where << ": gzip -dc";
      if (valid) {
        EXPECT_EQ(compress.output, gzip.output) << where;
      }

      LinkedStream s(file);
      if (c.outcome == Outcome::kRefusedAtOpen) {
        EXPECT_EQ(VW_OPEN_BAD_FILE, s.open) << where;
        continue;
      }
      ASSERT_EQ(VW_OPEN_OK, s.open) << where;
      ASSERT_EQ(0, s.Init(kDataStart, 0, 8192)) << where;
      const Bytes decoded = s.ReadToEnd();
      EXPECT_EQ(gzip.output, decoded) << where;
      EXPECT_EQ(valid ? 0 : 1, s.p->ErrorFlag) << where;
      EXPECT_EQ(valid ? 1 : 0, s.p->EndOfInput) << where;
    }
  }
}

// A position recorded after two clear codes in a row names the restart point
// of the second; decoding from it, or from the first's, gives the same bytes.
TEST(CompressRules, RestartPointsOfClearCodesInARow) {
  const std::vector<uint32_t> codes =
      Join({LiteralCodes(600), {kClear, kClear, kClear}, LiteralCodes(900)});
  const LzwStream stream = PackCodes(codes);
  ASSERT_EQ(stream.clears.size(), 3u);
  LinkedStream s(stream.bytes);
  ASSERT_EQ(VW_OPEN_OK, s.open);
  ASSERT_EQ(0, s.Init(kDataStart, 0, 8192));
  EXPECT_EQ(LiteralBytes(600), s.Read(600));
  // The next read passes the clear codes: the position is after the last.
  EXPECT_EQ(Bytes{'a'}, s.Read(1));
  EXPECT_EQ(stream.clears[2].restart_offset, s.p->CurPos.RestartPos);
  EXPECT_EQ(1u, s.p->CurPos.SkipCount);
  for (const ClearInfo& clear : stream.clears) {
    ASSERT_EQ(0, s.Init(static_cast<uint32_t>(clear.restart_offset), 0, 8192));
    EXPECT_EQ(LiteralBytes(900), s.ReadToEnd()) << clear.restart_offset;
    EXPECT_EQ(0, s.p->ErrorFlag);
  }
}

}  // namespace
}  // namespace taz::test
