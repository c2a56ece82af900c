// Headers with hostile field contents: garbage in every octal field, sizes
// at the 32-bit limit, and zero blocks where members should be.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "archive_builder.h"
#include "hostile_support.h"
#include "raw_host.h"

namespace taz::hostile {
namespace {

using test::Session;

// Characters that make an octal field invalid, and a NUL and a space that do not.
const std::string kGarbage[] = {"8", "9", "x", "-", "+", "\x80", "\xFF", "\x7F", "1e"};

Bytes TwoMembersSecondWith(const HeaderField& field, const std::string& garbage) {
  Header bad("second.txt", 3);
  bad.Set(field.offset + 2, garbage);
  if (std::string(field.name) != "checksum") bad.Seal();
  TarWriter w;
  w.Add(PosixFile("first.txt"), ToBytes("one"));
  w.AddRaw(bad.block(), ToBytes("two"));
  w.End();
  return w.bytes();
}

TEST(HeaderFields, GarbageInAnyOctalFieldMakesTheHeaderInvalid) {
  for (const HeaderField& field : kOctalFields) {
    for (const std::string& garbage : kGarbage) {
      SCOPED_TRACE(std::string(field.name) + " holding \"" + garbage + "\"");
      for (bool compressed : {false, true}) {
        Bytes tar = TwoMembersSecondWith(field, garbage);
        Session s;
        ASSERT_EQ(s.Open(compressed ? Compress(tar) : tar,
                         compressed ? VW_TYPE_UNIX_COMPRESS : VW_TYPE_TAR),
                  0);
        // The first member is listed, then the listing ends as for any
        // block that is no header: break 2 and result 1, no abort.
        EXPECT_EQ(s.Read(), 1);
        auto records = test::Records(s.recorder.events);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].texts[0], "first.txt");
        EXPECT_EQ(s.recorder.Count(SO_ABORT), 0u);
        EXPECT_EQ(s.recorder.break_count[SO_BREAK_END_OF_LISTING], 1u);
        EXPECT_EQ(s.Extract(0).bytes, ToBytes("one"));
      }
    }
  }
}

TEST(HeaderFields, GarbageInTheFirstHeaderIsNoTarArchive) {
  for (const HeaderField& field : kOctalFields) {
    SCOPED_TRACE(field.name);
    Header bad("only.txt", 0);
    bad.Set(field.offset, "9");
    if (std::string(field.name) != "checksum") bad.Seal();
    TarWriter w;
    w.AddRaw(bad.block()).End();
    Session plain;
    EXPECT_EQ(plain.Open(w.bytes(), VW_TYPE_TAR), -2);
    // Compressed, the same bytes are a lone compressed file.
    Session compressed;
    FilterInfo info{};
    ASSERT_EQ(compressed.Open(Compress(w.bytes()), VW_TYPE_UNIX_COMPRESS, "x.Z", &info), 0);
    EXPECT_STREQ(info.name, "UNIX Compress");
    EXPECT_EQ(compressed.Extract(0).bytes.size(), 0u);  // nothing listed yet
    EXPECT_EQ(compressed.Read(), 0);
    EXPECT_EQ(compressed.Extract(0).bytes, w.bytes());
  }
}

TEST(HeaderFields, NulsAndSpacesAnywhereInOctalFieldsAreAccepted) {
  Header h("spaced.txt", 0);
  // Size 0013 = 11, with blanks and NULs before and between the digits.
  h.Set(124, std::string(" 0 0\0\0 0013\0", 12)).Seal();
  TarWriter w;
  w.AddRaw(h.block(), ToBytes("eleven byte")).End();
  Session s;
  ASSERT_EQ(s.Open(w.bytes(), VW_TYPE_TAR), 0);
  EXPECT_EQ(s.Read(), 0);
  auto records = test::Records(s.recorder.events);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Size(), 11u);
  EXPECT_EQ(s.Extract(0).bytes, ToBytes("eleven byte"));
}

// A member at offset 1024 whose size lies near the 32-bit limit, with
// 5000 bytes of data really there. Its data starts at 1536, so the next
// header of a size up to 2^32 - 2048 can still be named.
struct HugeSize {
  const char* name;
  uint64_t size;
  bool valid_header;  // false: a size the 32-bit fields cannot hold
  bool listed;        // listed (its end can be named as a position)
};

const HugeSize kHugeSizes[] = {
    {"largest_32_bit_size", 0xFFFFFFFFull, true, false},
    {"size_2_to_32_minus_512", 0xFFFFFE00ull, true, false},
    {"size_2_to_32_minus_1024", 0xFFFFFC00ull, true, false},
    {"size_ending_just_below_2_to_32", 0xFFFFF800ull, true, true},
    {"size_2_to_32", 0x100000000ull, false, false},
    {"size_2_to_33_minus_1", 0x1FFFFFFFFull, false, false},
    {"eleven_digit_maximum", 077777777777ull, false, false},
};

class HugeSizes : public ::testing::TestWithParam<HugeSize> {};

Bytes ArchiveWithHugeMember(uint64_t size) {
  Header first("first.txt", 3);
  Header huge("huge.bin", 0);
  huge.SetOctal(124, 12, size).Seal();
  TarWriter w;
  w.AddRaw(first.block(), ToBytes("one"));
  w.AddRaw(huge.block(), Noise(5000));  // the data the file really holds
  w.End();
  return w.bytes();
}

TEST_P(HugeSizes, PlainArchiveNeverWrapsAPosition) {
  const HugeSize& c = GetParam();
  Session s;
  ASSERT_EQ(s.Open(ArchiveWithHugeMember(c.size), VW_TYPE_TAR), 0);
  int32_t result = s.Read();
  EXPECT_EQ(result, 1);
  auto records = test::Records(s.recorder.events);
  ASSERT_EQ(records.size(), c.listed ? 2u : 1u);
  if (!c.valid_header) {
    // Not a header: the listing ends as at any invalid block.
    EXPECT_EQ(s.recorder.Count(SO_ABORT), 0u);
  } else if (!c.listed) {
    // The next header would lie at 2^32 or beyond: the listing fails
    // rather than name a position that wrapped around to the file's start.
    EXPECT_EQ(s.recorder.Count(SO_ABORT), 1u);
  } else {
    EXPECT_EQ(records[1].Size(), c.size);
    // Its data ends long before its size: the first chunk comes up short,
    // which is a failure of the byte source; the rest of the file (its
    // data, padding and end blocks) is written, no progress reported.
    Session::Extraction x = s.Extract(1);
    EXPECT_EQ(x.result, 1);
    Bytes rest = Noise(5000);
    rest.resize(5120 + 1024, 0);
    EXPECT_EQ(x.bytes, rest);
    EXPECT_TRUE(x.percents.empty());
  }
  // The save data never names a position before the last listed member.
  std::vector<uint8_t> save = s.GetData();
  uint32_t restart;
  std::memcpy(&restart, save.data(), 4);
  EXPECT_GE(restart, c.listed ? 2048u : 1024u);
  EXPECT_EQ(s.Extract(0).bytes, ToBytes("one"));
}

TEST_P(HugeSizes, CompressedArchiveEndsAtTheEndOfItsData) {
  const HugeSize& c = GetParam();
  Session s;
  ASSERT_EQ(s.Open(Compress(ArchiveWithHugeMember(c.size)), VW_TYPE_UNIX_COMPRESS), 0);
  // Passing over the data finds the end of the input first: the member is
  // not listed and the listing ends with 1, the archive being cut short
  // (or the block being no header).
  EXPECT_EQ(s.Read(), 1);
  EXPECT_EQ(s.recorder.break_count[SO_BREAK_END_OF_LISTING], 1u);
  auto records = test::Records(s.recorder.events);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(s.recorder.Count(SO_ABORT), 0u);
  EXPECT_EQ(s.Extract(0).bytes, ToBytes("one"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, HugeSizes, ::testing::ValuesIn(kHugeSizes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HeaderFields, ZeroBlockInTheMiddleEndsTheArchive) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    TarWriter w;
    w.Add(PosixFile("before.txt"), ToBytes("before"));
    w.ZeroBlock();
    w.Add(PosixFile("after.txt"), ToBytes("after"));
    w.End();
    Session s;
    ASSERT_EQ(s.Open(compressed ? Compress(w.bytes()) : w.bytes(),
                     compressed ? VW_TYPE_UNIX_COMPRESS : VW_TYPE_TAR),
              0);
    EXPECT_EQ(s.Read(), 0);
    auto records = test::Records(s.recorder.events);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].texts[0], "before.txt");
    // A further call reads the same zero block again and ends the same way.
    EXPECT_EQ(s.Read(), 0);
    EXPECT_EQ(test::Records(s.recorder.events).size(), 1u);
    EXPECT_TRUE(s.Extract(1).aborted);
    EXPECT_EQ(s.Extract(0).bytes, ToBytes("before"));
  }
}

}  // namespace
}  // namespace taz::hostile
