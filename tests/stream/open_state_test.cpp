// What the open leaves in the instance record, and what the close releases.
#include <gtest/gtest.h>

#include <cstring>

#include "linked_filter.h"
#include "stream_fixtures.h"

namespace taz::test {
namespace {

// 9-bit literal codes, valid in both block modes while no code refers to
// the table.
Bytes LiteralStream(uint8_t flag, std::string_view text) {
  Bytes out = {0x1F, 0x9D, flag};
  uint32_t bits = 0, count = 0;
  for (unsigned char c : text) {
    bits |= static_cast<uint32_t>(c) << count;
    for (count += 9; count >= 8; count -= 8) {
      out.push_back(static_cast<uint8_t>(bits));
      bits >>= 8;
    }
  }
  if (count > 0) out.push_back(static_cast<uint8_t>(bits));
  return out;
}

TEST(OpenState, CompressHeaderFields) {
  struct Case {
    uint8_t flag;
    int16_t block_mode, max_width;
    uint16_t first_free;
  } cases[] = {
      {0x90, 128, 16, 257},
      {0x10, 0, 16, 256},
      {0x8C, 128, 12, 257},
      {0x09, 0, 9, 256},
  };
  for (const Case& c : cases) {
    Session s(LinkedFilter());
    ASSERT_EQ(0, s.Open(LiteralStream(c.flag, "abcdefgh"), VW_TYPE_UNIX_COMPRESS, "lone"));
    TazProc* p = ProcOf(s.proc);
    EXPECT_EQ(1, p->Compressed);
    EXPECT_EQ(c.block_mode, p->BlockMode) << int{c.flag};
    EXPECT_EQ(c.max_width, p->MaxWidth) << int{c.flag};
    EXPECT_EQ(c.first_free, p->FirstFreeCode) << int{c.flag};
    EXPECT_EQ(kNoTar, p->ArchiveKind);
    EXPECT_EQ(3u, p->RestartPos);
    EXPECT_STREQ("lone", p->FileName);
    // The lone file's one entry is the start of its data.
    ASSERT_EQ(0, s.Read());
    ASSERT_EQ(1, p->LocCount);
    EXPECT_EQ(3u, p->LocTable[0].RestartPos);
    EXPECT_EQ(0u, p->LocTable[0].SkipCount);
    EXPECT_EQ(Bytes({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}), s.Extract(0).bytes);
  }
}

TEST(OpenState, PlainArchive) {
  Session s(LinkedFilter());
  ASSERT_EQ(0, s.Open(Build({File("a", 10, 1, true)}), VW_TYPE_TAR, "a.tar"));
  TazProc* p = ProcOf(s.proc);
  EXPECT_EQ(0, p->Compressed);
  EXPECT_EQ(kPosixTar, p->ArchiveKind);
  EXPECT_EQ(0u, p->RestartPos);
  EXPECT_EQ(0u, p->SkipCount);
  EXPECT_EQ(0, p->EntryIndex);
  EXPECT_EQ(s.file.get(), p->Io);
  EXPECT_NE(nullptr, p->ReadBlock);
  EXPECT_NE(nullptr, p->LocTable);
  EXPECT_EQ(nullptr, p->ReadBuffer) << "the buffers are unlocked after the open";
}

TEST(OpenState, WhatFailedOpensHold) {
  Bytes tar = Build({File("a", 10, 1)});
  {
    Session s(LinkedFilter());
    ASSERT_EQ(-7, s.Open(tar, 1));
    EXPECT_EQ(nullptr, ProcOf(s.proc)->ReadBlock);
    EXPECT_EQ(nullptr, ProcOf(s.proc)->LocTable);
  }
  {
    Session s(LinkedFilter());
    ASSERT_EQ(-2, s.Open(tar, VW_TYPE_UNIX_COMPRESS));
    EXPECT_EQ(nullptr, ProcOf(s.proc)->ReadBlock) << "a bad header allocates nothing";
  }
  {
    // A plain file without a tar archive keeps its buffers until the close.
    Session s(LinkedFilter());
    ASSERT_EQ(-2, s.Open(ToBytes(std::string(2000, 't')), VW_TYPE_TAR));
    TazProc* p = ProcOf(s.proc);
    EXPECT_NE(nullptr, p->ReadBlock);
    EXPECT_NE(nullptr, p->LocTable);
    s.Close();
    EXPECT_EQ(nullptr, p->ReadBlock);
    EXPECT_EQ(nullptr, p->LocTable);
    s.ep.stream_close(s.file.get(), s.proc);  // a second close releases nothing
    EXPECT_EQ(nullptr, p->ReadBlock);
  }
}

}  // namespace
}  // namespace taz::test
