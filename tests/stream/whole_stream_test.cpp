// The whole-stream option: a compressed file opened as one lone stream, and
// the bytes a lone stream gives before a damaged code.
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "lzw_encoder.h"
#include "stream_fixtures.h"

namespace taz::test {
namespace {

// Clears the host's options however a test ends.
struct Options {
  Options() { ClearGlobalOptions(); }
  ~Options() { ClearGlobalOptions(); }
};

Bytes Compressed(const Bytes& plain) { return LzwCompress(plain).bytes; }

TEST(WholeStream, OpensACompressedArchiveAsOneRecordOfItsDecodedBytes) {
  const Bytes tar = Build(MixedMembers(true));
  const Bytes z = Compressed(tar);
  Options options;
  for (uint32_t value : {0u, 1u, 0xFFFFFFFFu}) {
    SetGlobalOption(UT_OPTION_WHOLE_STREAM, value);
    Session s;
    FilterInfo info{};
    ASSERT_EQ(0, s.Open(z, VW_TYPE_UNIX_COMPRESS, "notes.tar", &info)) << value;
    ASSERT_EQ(0, s.Section());
    ASSERT_EQ(0, s.Read());
    const std::vector<Record> records = Records(s.recorder.events);
    if (value == 0) {
      // Not set: the archive's own members, as ever.
      EXPECT_STREQ("POSIX Tar", info.name);
      EXPECT_EQ(Listed(MixedMembers(true)).size(), records.size());
      continue;
    }
    EXPECT_STREQ("UNIX Compress", info.name) << value;
    ASSERT_EQ(1u, records.size()) << value;
    EXPECT_EQ("notes.tar", records[0].texts.at(0));
    EXPECT_EQ(1u, records[0].texts.size()) << "a lone stream's record is its name alone";
    const Session::Extraction whole = s.Extract(0);
    EXPECT_EQ(0, whole.result);
    EXPECT_FALSE(whole.aborted);
    EXPECT_EQ(tar, whole.bytes) << "every decoded byte, headers and end blocks too";
    EXPECT_TRUE(s.Extract(1).aborted) << "one member only";
  }
}

TEST(WholeStream, IsAskedAtTheOpenOfCompressedFilesOnly) {
  const Bytes tar = Build({File("a.txt", 700, 1, true)});
  Options options;
  SetGlobalOption(UT_OPTION_WHOLE_STREAM, 1);
  Session plain;
  FilterInfo info{};
  ASSERT_EQ(0, plain.Open(tar, VW_TYPE_TAR, "a", &info));
  EXPECT_STREQ("POSIX Tar", info.name);
  ASSERT_EQ(0, plain.Read());
  ASSERT_EQ(1u, Records(plain.recorder.events).size());
  EXPECT_EQ("a.txt", Records(plain.recorder.events)[0].texts.at(0));
  // A stream opened without it keeps its tar listing when the option is set
  // later: the open decides.
  ClearGlobalOptions();
  Session z;
  ASSERT_EQ(0, z.Open(Compressed(tar), VW_TYPE_UNIX_COMPRESS, "a", &info));
  SetGlobalOption(UT_OPTION_WHOLE_STREAM, 1);
  ASSERT_EQ(0, z.Read());
  ASSERT_EQ(1u, Records(z.recorder.events).size());
  EXPECT_EQ("a.txt", Records(z.recorder.events)[0].texts.at(0));
  EXPECT_EQ(Bytes(tar.begin() + 512, tar.begin() + 512 + 700), z.Extract(0).bytes);
}

// count literal codes of random bytes, then a code that is not in the table
// (the highest of its width): damage after count good bytes.
struct Damaged {
  Bytes good;
  Bytes file;
};
Damaged DamagedAfter(size_t count) {
  std::mt19937 random(static_cast<uint32_t>(count));
  Damaged d;
  std::vector<uint32_t> codes;
  for (size_t i = 0; i < count; ++i) {
    d.good.push_back(static_cast<uint8_t>(random()));
    codes.push_back(d.good.back());
  }
  // In block mode the table holds 257 + count - 1 entries by then.
  const uint32_t next = static_cast<uint32_t>(257 + count - 1);
  codes.push_back((1u << std::bit_width(next)) - 1);
  for (int i = 0; i < 100; ++i) codes.push_back('x');
  d.file = PackCodes(codes).bytes;
  return d;
}

TEST(WholeStream, ADamagedCodeEndsTheStreamAfterEveryByteBeforeIt) {
  Options options;
  // Around the 8192-byte chunks of an extraction, and inside the first
  // 512-byte block, which a lone file's open decodes to look for a tar header.
  for (size_t count : {300u, 8191u, 8192u, 8193u, 20000u, 40000u}) {
    const Damaged d = DamagedAfter(count);
    for (bool whole : {false, true}) {
      SetGlobalOption(UT_OPTION_WHOLE_STREAM, whole ? 1 : 0);
      Session s;
      const int32_t opened = s.Open(d.file, VW_TYPE_UNIX_COMPRESS, "data");
      if (!whole && count < 512) {
        EXPECT_EQ(VW_OPEN_BAD_FILE, opened) << "the probe of the first block fails";
        continue;
      }
      ASSERT_EQ(0, opened) << count << " whole " << whole;
      ASSERT_EQ(0, s.Read());
      const Session::Extraction e = s.Extract(0);
      EXPECT_EQ(1, e.result) << count << " whole " << whole;
      EXPECT_FALSE(e.aborted);
      EXPECT_EQ(d.good, e.bytes) << count << " whole " << whole;
    }
  }
}

}  // namespace
}  // namespace taz::test
