// Opening a stream: the file's kind, the format name, and the refusals.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>

#include "lzw_encoder.h"
#include "stream_fixtures.h"

namespace taz::test {
namespace {

// Repeats a 57-byte line until the text is long enough, then cuts it, so the length is exact:
// Text(100) builds 114 bytes and keeps 100.
std::string Text(size_t size) {
  std::string text;
  while (text.size() < size) text += "Lorem ipsum dolor sit amet, consectetur adipiscing elit.\n";
  return text.substr(0, size);
}

// A compress stream of 9-bit literal codes only, valid with and without
// block mode as long as no code refers to the table.
Bytes LiteralStream(uint8_t flag, std::string_view text) {
  Bytes out = {0x1F, 0x9D, flag};
  uint32_t bits = 0, count = 0;
  for (unsigned char c : text) {
    // Each code goes in above the bits still waiting, lowest bit first. At most 7 bits wait, so
    // the buffer never holds more than 16. "abc" gives 61 C4 8C and then 01 for the 3 bits left
    // over.
    bits |= static_cast<uint32_t>(c) << count;
    count += 9;
    while (count >= 8) {
      out.push_back(static_cast<uint8_t>(bits));
      bits >>= 8;
      count -= 8;
    }
  }
  // Eight characters make 72 bits, exactly nine bytes, so nothing is left here; a length that is
  // not a multiple of eight ends in a part-filled byte.
  if (count > 0) out.push_back(static_cast<uint8_t>(bits));
  return out;
}

struct Opened {
  int32_t result;
  std::string name;
  uint32_t kind_word, flags_word;
  SavePos save;
};

Opened OpenBytes(const Bytes& bytes, int32_t type, const char* file_name = "archive") {
  Session s;
  FilterInfo info;
  // A known pattern instead of zeros, so that a caller can tell a record the open left alone from
  // one it filled in.
  std::memset(&info, 0xAB, sizeof info);
  Opened out{};
  out.result = s.Open(bytes, type, file_name, &info);
  out.kind_word = info.kind;
  out.flags_word = info.flags;
  // A record left alone by a refused open is still all 0xAB with no terminator, so the length is
  // bounded by the array.
  out.name.assign(info.name, strnlen(info.name, sizeof info.name));
  out.save = Decode(s.GetData());
  return out;
}

TEST(StreamOpen, ResultAndFormatNameByKindOfFile) {
  Bytes old_tar = Build({File("a.txt", 1000, 1)});
  Bytes posix_tar = Build({File("a.txt", 1000, 1, true)});
  Bytes z_old, z_posix, z_text, z_old12;
  TAZ_COMPRESS_OR_SKIP(z_old, old_tar, 16);
  TAZ_COMPRESS_OR_SKIP(z_posix, posix_tar, 16);
  TAZ_COMPRESS_OR_SKIP(z_text, ToBytes(Text(3000)), 16);
  TAZ_COMPRESS_OR_SKIP(z_old12, old_tar, 12);
  auto with_flag = [](Bytes z, uint8_t flag) {
    z[2] = flag;
    return z;
  };
  // Only the second magic byte differs from a stream that opens, so nothing else can be the cause
  // of the refusal.
  Bytes gzip_magic = z_text;
  gzip_magic[1] = 0x8B;

  // The flag byte holds the maximum width in its low five bits and block mode in 0x80: 0x90 is
  // width 16 with block mode, 0x10 the same width without it, 0x89 width 9 with it.
  struct Case {
    const char* what;
    Bytes bytes;
    int32_t type;
    int32_t result;
    const char* name;  // format name when opened
    // Expected in the save data after the open: 3 for a compressed file, the offset just past its
    // three-byte header, and 0 for a plain tar.
    uint32_t restart;
  } cases[] = {
      {"old tar", old_tar, VW_TYPE_TAR, 0, "Tar", 0},
      {"POSIX tar", posix_tar, VW_TYPE_TAR, 0, "POSIX Tar", 0},
      {"plain text", ToBytes(Text(3000)), VW_TYPE_TAR, -2, nullptr, 0},
      {"compressed text", z_text, VW_TYPE_UNIX_COMPRESS, 0, "UNIX Compress", 3},
      {"compressed old tar", z_old, VW_TYPE_UNIX_COMPRESS, 0, "Tar", 3},
      {"compressed old tar -b12", z_old12, VW_TYPE_UNIX_COMPRESS, 0, "Tar", 3},
      {"compressed POSIX tar", z_posix, VW_TYPE_UNIX_COMPRESS, 0, "POSIX Tar", 3},
      {"only the type id's low 16 bits count", old_tar, 0x7FFF070F, 0, "Tar", 0},
      {"flag 0x90", LiteralStream(0x90, "abcdefgh"), VW_TYPE_UNIX_COMPRESS, 0, "UNIX Compress", 3},
      {"flag 0x10", LiteralStream(0x10, "abcdefgh"), VW_TYPE_UNIX_COMPRESS, 0, "UNIX Compress", 3},
      {"flag 0x89 (width 9)", LiteralStream(0x89, "abcdefgh"), VW_TYPE_UNIX_COMPRESS, 0,
       "UNIX Compress", 3},
      {"flag 0x08 (width 8)", with_flag(z_text, 0x08), VW_TYPE_UNIX_COMPRESS, -2, nullptr, 0},
      {"flag 0x11 (width 17)", with_flag(z_text, 0x11), VW_TYPE_UNIX_COMPRESS, -2, nullptr, 0},
      {"flag 0x30 (bit 5)", with_flag(z_text, 0x30), VW_TYPE_UNIX_COMPRESS, -2, nullptr, 0},
      {"flag 0x50 (bit 6)", with_flag(z_text, 0x50), VW_TYPE_UNIX_COMPRESS, -2, nullptr, 0},
      {"1F 8B magic", gzip_magic, VW_TYPE_UNIX_COMPRESS, -2, nullptr, 0},
      {"two bytes", Bytes{0x1F, 0x9D}, VW_TYPE_UNIX_COMPRESS, -2, nullptr, 0},
      {"empty compressed file", Bytes{}, VW_TYPE_UNIX_COMPRESS, -2, nullptr, 0},
      {"plain tar as compressed", old_tar, VW_TYPE_UNIX_COMPRESS, -2, nullptr, 0},
      {"type 1", old_tar, 1, -7, nullptr, 0},
      {"type 0x070D", z_text, 0x070D, -7, nullptr, 0},
  };
  for (const Case& c : cases) {
    Opened o = OpenBytes(c.bytes, c.type);
    EXPECT_EQ(c.result, o.result) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(c.name, o.name) << c.what;
      EXPECT_EQ(5u, o.kind_word) << c.what;
      EXPECT_EQ(0x00010100u, o.flags_word) << c.what;
      EXPECT_EQ((SavePos{c.restart, 0, 0}), o.save) << c.what;
    } else {
      // On failure the host's record is left as it was.
      EXPECT_EQ(0xABABABABu, o.kind_word) << c.what;
      EXPECT_EQ(0xABABABABu, o.flags_word) << c.what;
      EXPECT_EQ(std::string(sizeof(FilterInfo::name), '\xAB'), o.name) << c.what;
    }
  }
}

TEST(StreamOpen, FilterInfoWrittenAtAnyAlignment) {
  Bytes tar = Build({File("a.txt", 10, 1, true)});
  alignas(8) unsigned char storage[sizeof(FilterInfo) + 8];
  // From a base aligned to 8, shifts of 1 to 3 put the record at addresses that are not multiples
  // of 4; the eight spare bytes leave room for the shift.
  for (size_t shift = 1; shift < 4; ++shift) {
    std::memset(storage, 0xCD, sizeof storage);
    Session s;
    ASSERT_EQ(0, s.Open(tar, VW_TYPE_TAR, "a", reinterpret_cast<FilterInfo*>(storage + shift)));
    uint32_t kind, flags;
    std::memcpy(&kind, storage + shift + offsetof(FilterInfo, kind), 4);
    std::memcpy(&flags, storage + shift + offsetof(FilterInfo, flags), 4);
    EXPECT_EQ(5u, kind);
    EXPECT_EQ(0x00010100u, flags);
    EXPECT_STREQ("POSIX Tar",
                 reinterpret_cast<const char*>(storage + shift + offsetof(FilterInfo, name)));
    EXPECT_EQ(0xCD, storage[shift - 1]) << "nothing written before the record";
  }
}

TEST(StreamOpen, NoDecompressOptionBailsOutOnCompressedFilesOnly) {
  Bytes tar = Build({File("a.txt", 10, 1)});
  Bytes z;
  TAZ_COMPRESS_OR_SKIP(z, tar, 16);
  SetGlobalOption(UT_OPTION_NO_DECOMPRESS, 1);
  {
    Session s;
    int32_t result = 99;
    // The assignment runs only if the open returns, so the 99 survives when the bail-out leaves
    // the lambda first.
    long code = CatchBailOut([&] { result = s.Open(z, VW_TYPE_UNIX_COMPRESS); });
    EXPECT_EQ(270, code);
    EXPECT_EQ(99, result) << "the open does not come back";
    EXPECT_EQ(0u, s.file.reads) << "no byte of the file is read before the bail-out";
  }
  {
    Session s;
    long code = CatchBailOut([&] { EXPECT_EQ(0, s.Open(tar, VW_TYPE_TAR)); });
    EXPECT_EQ(-1, code);
  }
  // Set to 0 rather than cleared: an option that is present with the value 0 must not block the
  // open.
  SetGlobalOption(UT_OPTION_NO_DECOMPRESS, 0);
  {
    Session s;
    long code = CatchBailOut([&] { EXPECT_EQ(0, s.Open(z, VW_TYPE_UNIX_COMPRESS)); });
    EXPECT_EQ(-1, code);
  }
  ClearGlobalOptions();
}

TEST(StreamOpen, LongFileNamesCutTo255) {
  Bytes z;
  TAZ_COMPRESS_OR_SKIP(z, ToBytes(Text(100)), 16);
  for (size_t length : {size_t{255}, size_t{256}, size_t{1000}}) {
    std::string name(length, 'f');
    // A digit every ten characters marks the position, so a name taken from the wrong place does
    // not match: index 0 holds 0, index 250 holds 5.
    for (size_t i = 0; i < length; i += 10) name[i] = static_cast<char>('0' + i / 10 % 10);
    Session s;
    ASSERT_EQ(0, s.Open(z, VW_TYPE_UNIX_COMPRESS, name.c_str()));
    EXPECT_EQ(0, s.Read());
    std::vector<Record> records = Records(s.recorder.events);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(name.substr(0, 255), records[0].texts.at(0)) << length;
  }
}

TEST(StreamOpen, ReopenAfterCloseStartsAfresh) {
  Bytes first = Build({File("one.txt", 600, 1), File("two.txt", 700, 2)});
  Bytes second = Build({File("other.txt", 5, 3, true)});
  Session s;
  ASSERT_EQ(0, s.Open(first, VW_TYPE_TAR));
  ASSERT_EQ(0, s.Read());
  s.Close();
  FilterInfo info{};
  ASSERT_EQ(0, s.Open(second, VW_TYPE_TAR, "x", &info));
  EXPECT_STREQ("POSIX Tar", info.name);
  EXPECT_EQ((SavePos{0, 0, 0}), Decode(s.GetData()));
  // Drops the events of the first stream, so the single record counted below can only come from
  // the second.
  s.recorder.Clear();
  ASSERT_EQ(0, s.Read());
  std::vector<Record> records = Records(s.recorder.events);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("other.txt", records[0].texts.at(0));
  EXPECT_TRUE(s.Extract(1).aborted) << "the first stream's members are gone";
}

// Bytes the C allocator has handed out and not had back.
size_t BytesInUse() {
  // The sum needs both: uordblks counts bytes in use on the heap, hblkhd the large blocks that
  // malloc maps separately.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// An instance opened again without a close in between: the earlier stream's
// buffers are released by the open (a compressed stream holds 4.7 MiB), of
// either kind after either kind, and after a failed open.
TEST(StreamOpen, ReopenWithoutACloseReleasesTheEarlierStream) {
  const Bytes tar = Build({File("one.txt", 600, 1), File("two.txt", 70000, 2)});
  const Bytes z = LzwCompress(tar, {}).bytes;
  const Bytes not_tar(1024, 'x');
  Session s;
  // Calls the entry point straight on the same instance, with no close before it. A successful
  // open is also read, so that buffers set up by reading are counted too.
  auto open = [&](const Bytes& bytes, int32_t type) {
    s.file.data = bytes;
    s.file.pos = 0;
    FilterInfo info{};
    const int32_t result = s.ep.stream_open(s.file.get(), type, "x", &info, s.proc);
    s.opened = true;
    if (result == 0) s.Read();
    return result;
  };
  ASSERT_EQ(open(z, VW_TYPE_UNIX_COMPRESS), 0);
  // Measured with a compressed stream open, as at the end of each round, so one live stream's
  // buffers cancel out and only leftovers from earlier ones show.
  const size_t before = BytesInUse();
  // One round goes from compressed to compressed, to plain tar, to a failed open and back to
  // compressed.
  for (int round = 0; round < 10; ++round) {
    ASSERT_EQ(open(z, VW_TYPE_UNIX_COMPRESS), 0);
    ASSERT_EQ(open(tar, VW_TYPE_TAR), 0);
    ASSERT_NE(open(not_tar, VW_TYPE_TAR), 0);
    ASSERT_EQ(open(z, VW_TYPE_UNIX_COMPRESS), 0);
  }
  const size_t after = BytesInUse();
  // The 1 MiB of slack takes up allocator noise, yet one unreleased compressed stream would exceed
  // it.
  EXPECT_LT(after, before + (1u << 20)) << "grew by " << after - before << " bytes";
  EXPECT_EQ(s.Extract(1).bytes.size(), 70000u);
}

}  // namespace
}  // namespace taz::test
