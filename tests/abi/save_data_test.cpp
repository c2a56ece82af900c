// The 10 bytes of save data a host copies out with VwGetData and puts back
// with VwSetData.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "abi_support.h"
#include "small_archives.h"

namespace taz::test {
namespace {

// The fields add up to 4 + 4 + 2 = 10 bytes, but alignment would normally pad this struct to 12,
// so it can't be copied over the save data in one piece.
struct SaveWords {
  uint32_t restart_pos;
  uint32_t skip_count;
  uint16_t entry_index;
};

// Copies each word from its own offset (0, 4 and 8) in the machine's byte order. The vector must
// hold at least 10 bytes, as no length is checked here.
SaveWords Decode(const std::vector<uint8_t>& save) {
  SaveWords w;
  std::memcpy(&w.restart_pos, &save[0], 4);
  std::memcpy(&w.skip_count, &save[4], 4);
  std::memcpy(&w.entry_index, &save[8], 2);
  return w;
}

TEST(SaveData, SizeReportedToTheHostIsTen) { EXPECT_EQ(Info16(1), TAZ_SAVE_SIZE); }

TEST(SaveData, FreshOpenStandsAtTheStartOfTheArchiveData) {
  const std::vector<uint8_t> tar = NumberedTar(2);
  const std::vector<uint8_t> lone_text = {'h', 'e', 'l', 'l', 'o'};
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int32_t type;
    // A plain tar starts at 0, while compressed input starts at 3, behind the compress header's
    // two magic bytes and one flag byte.
    uint32_t restart_pos;
  } cases[] = {
      {"plain tar", tar, VW_TYPE_TAR, 0},
      {"compressed tar", LiteralCompress(tar), VW_TYPE_UNIX_COMPRESS, 3},
      {"lone compressed file", LiteralCompress(lone_text), VW_TYPE_UNIX_COMPRESS, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s;
    ASSERT_EQ(s.Open(c.bytes, c.type), 0);
    SaveWords w = Decode(s.GetData());
    EXPECT_EQ(w.restart_pos, c.restart_pos);
    EXPECT_EQ(w.skip_count, 0u);
    EXPECT_EQ(w.entry_index, 0u);
  }
}

TEST(SaveData, GetDataWritesExactlyTenBytes) {
  Session s;
  ASSERT_EQ(s.Open(LiteralCompress(NumberedTar(2)), VW_TYPE_UNIX_COMPRESS), 0);
  // Offsets 1 and 3 hand over addresses that are not aligned for a 4-byte word, so a filter that
  // assumes alignment can show itself here.
  for (size_t offset : {0, 1, 3}) {
    SCOPED_TRACE(offset);
    uint8_t buffer[24];
    std::memset(buffer, 0xEE, sizeof(buffer));
    s.ep.get_data(buffer + offset, s.proc);
    std::vector<uint8_t> got(buffer + offset, buffer + offset + 10);
    EXPECT_EQ(Decode(got).restart_pos, 3u);
    // The bytes on both sides of the ten must still hold the 0xEE fill.
    for (size_t i = 0; i < sizeof(buffer); ++i) {
      if (i < offset || i >= offset + 10) {
        EXPECT_EQ(buffer[i], 0xEE) << i;
      }
    }
  }
  // A heap block of exactly 10 bytes: the sanitizer build catches any
  // access past it.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[10]);
  s.ep.get_data(exact.get(), s.proc);
  EXPECT_EQ(Decode(std::vector<uint8_t>(exact.get(), exact.get() + 10)).restart_pos, 3u);
}

TEST(SaveData, SetDataThenGetDataGivesBackTheSameBytesUnchecked) {
  Session s;
  ASSERT_EQ(s.Open(NumberedTar(2), VW_TYPE_TAR), 0);
  const std::vector<std::vector<uint8_t>> saves = {
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
      std::vector<uint8_t>(10, 0xFF),  // not a position this stream made
      std::vector<uint8_t>(10, 0),
  };
  for (const std::vector<uint8_t>& save : saves) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[10]);
    std::memcpy(exact.get(), save.data(), 10);
    s.ep.set_data(exact.get(), s.proc);
    EXPECT_EQ(s.GetData(), save);
  }
}

TEST(SaveData, RestoredPositionIsWhereTheNextReadGoesOn) {
  Session s;
  // Stop after every record.
  s.recorder.answer = [](uint32_t, size_t) { return 1u; };
  ASSERT_EQ(s.Open(NumberedTar(3), VW_TYPE_TAR), 0);
  s.Section();
  ASSERT_EQ(s.Read(), 0);
  const std::vector<uint8_t> after_first = s.GetData();
  EXPECT_EQ(Decode(after_first).entry_index, 1u);
  EXPECT_EQ(Decode(after_first).restart_pos, 1024u) << "header and one data block";
  // These two reads move past file1 and file2, so the restore below has to go back rather than
  // stay put.
  ASSERT_EQ(s.Read(), 0);
  ASSERT_EQ(s.Read(), 0);

  s.SetData(after_first);
  // Drops the events of the earlier reads, so the single record counted below comes from the read
  // after the restore.
  s.recorder.Clear();
  ASSERT_EQ(s.Read(), 0);
  std::vector<Record> records = Records(s.recorder.events);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].texts[0], "file1");
}

}  // namespace
}  // namespace taz::test
