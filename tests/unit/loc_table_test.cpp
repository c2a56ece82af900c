// The location table: one entry per listed member, grown as the listing
// goes, never written twice or out of bounds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "allocation_log.h"
#include "archive_stream.h"
#include "byte_source.h"
#include "linked_filter.h"
#include "small_archives.h"

namespace taz::test {
namespace {

// The position recorded for member i: distinct words for every i.
StreamPos PositionOf(uint32_t i) { return StreamPos{i * 512u + 3u, i * 7u + 1u}; }

// A plain stream's buffers set up as an open sets them up, before listing.
class LocTable : public ::testing::Test {
 protected:
  // The zeroed record stands for an instance that owns no blocks yet. The log is reset after
  // AllocBuffers, so the tests see only the requests made by AddLocEntry.
  void SetUp() override {
    p = static_cast<TazProc*>(std::calloc(1, sizeof(TazProc)));
    ASSERT_EQ(AllocBuffers(p), 0);
    Allocations().Reset();
  }
  void TearDown() override {
    // The blocks go first, because their pointers live in the record freed next.
    FreeBuffers(p);
    std::free(p);
    Allocations().Reset();
  }

  // The argument only chooses the position to record. The entry it goes to is p->EntryIndex, so
  // members must be added in order. The result is 0 when accepted and 1 when refused.
  int32_t Add(uint32_t i) {
    StreamPos at = PositionOf(i);
    return AddLocEntry(at.RestartPos, at.SkipCount, p);
  }
  // Covers from up to but not including to. A failed ASSERT leaves only this helper, and the
  // calling test carries on.
  void AddMembers(uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; ++i) ASSERT_EQ(Add(i), 0) << "member " << i;
  }
  // Stops at the first wrong entry, so a damaged table of 65535 entries gives one failure and not
  // thousands.
  void ExpectEntries(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      if (!SamePos(p->LocTable[i], PositionOf(i))) {
        ADD_FAILURE() << "entry " << i << " lost";
        return;
      }
    }
  }
  // Copies the whole capacity, not just the LocCount entries in use, so a write into a spare entry
  // is noticed too.
  std::vector<uint8_t> Storage() const {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(p->LocTable);
    return std::vector<uint8_t>(b, b + p->LocCapacity * sizeof(StreamPos));
  }

  TazProc* p = nullptr;
};

// Filling the last entry does not enlarge the table; growth waits for the member that finds no
// room.
TEST_F(LocTable, SixtyFourMembersFitTheFirstStorage) {
  StreamPos* first = p->LocTable;
  AddMembers(0, 64);
  EXPECT_TRUE(Allocations().sizes.empty()) << "no enlargement";
  EXPECT_EQ(p->LocTable, first);
  EXPECT_EQ(p->LocCapacity, 64);
  EXPECT_EQ(p->LocCount, 64);
  EXPECT_EQ(p->EntryIndex, 64);
  ExpectEntries(64);
}

TEST_F(LocTable, SixtyFifthMemberDoublesTheStorageKeepingEntries) {
  AddMembers(0, 65);
  // One request for the whole new storage: 128 entries of 8 bytes, 1024 bytes.
  EXPECT_EQ(Allocations().sizes, std::vector<uint32_t>({128 * 8}));
  EXPECT_EQ(p->LocCapacity, 128);
  EXPECT_EQ(p->LocCount, 65);
  ExpectEntries(65);
}

TEST_F(LocTable, GrowsTo32768ThenTo65535AndRefusesThe65536thMember) {
  std::vector<uint16_t> capacities;
  for (uint32_t i = 0; i < 65535; ++i) {
    uint16_t before = p->LocCapacity;
    ASSERT_EQ(Add(i), 0) << "member " << i;
    if (p->LocCapacity != before) capacities.push_back(p->LocCapacity);
  }
  // Doubling 32768 would give 65536, which a 16-bit capacity cannot hold, so the last step stops
  // at 65535. Its request is 65535 * 8 = 524280 bytes.
  EXPECT_EQ(capacities,
            std::vector<uint16_t>({128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 65535}));
  std::vector<uint32_t> sizes;
  for (uint16_t c : capacities) sizes.push_back(c * 8u);
  EXPECT_EQ(Allocations().sizes, sizes);
  EXPECT_EQ(p->LocCount, 65535);
  ExpectEntries(65535);

  const StreamPos* table = p->LocTable;
  const std::vector<uint8_t> storage = Storage();
  Allocations().Reset();
  // Count, index and capacity all stand at 65535 here, so the refusal must come before any
  // allocation and leave the index where it was.
  EXPECT_EQ(Add(65535), 1);
  EXPECT_EQ(p->LocTable, table);
  EXPECT_EQ(p->LocCapacity, 65535);
  EXPECT_EQ(p->LocCount, 65535);
  EXPECT_EQ(p->EntryIndex, 65535);
  EXPECT_EQ(Storage(), storage);
  EXPECT_TRUE(Allocations().sizes.empty());
}

// While EntryIndex is below LocCount the entry already exists, so a call just moves the index on.
// Once it reaches 100, equal to the count, the next call appends again.
TEST_F(LocTable, RepeatedPassOverRecordedMembersOnlyAdvances) {
  AddMembers(0, 100);
  const std::vector<uint8_t> storage = Storage();
  p->EntryIndex = 10;  // the host restored an earlier position
  for (uint32_t i = 10; i < 100; ++i) {
    // Positions differ from the recorded ones: they must not be written.
    ASSERT_EQ(AddLocEntry(0xFFFFFFFF, i, p), 0);
    EXPECT_EQ(p->EntryIndex, i + 1);
    EXPECT_EQ(p->LocCount, 100);
  }
  EXPECT_EQ(Storage(), storage);
  EXPECT_EQ(Add(100), 0);
  EXPECT_EQ(p->LocCount, 101);
  EXPECT_EQ(p->EntryIndex, 101);
  ExpectEntries(101);
}

TEST_F(LocTable, RestoredIndexBeyondTheCountIsRefusedWithoutWriting) {
  AddMembers(0, 3);
  // With three entries, index 3 would append, so 4 is the first refused. The others lie at the
  // last entry of the storage, just past it, beyond a doubled table and at the 16-bit limit.
  for (uint16_t index : std::initializer_list<uint16_t>{4, 5, 63, 64, 200, 65535}) {
    SCOPED_TRACE(index);
    const std::vector<uint8_t> storage = Storage();
    const StreamPos* table = p->LocTable;
    p->EntryIndex = index;
    EXPECT_EQ(Add(index), 1);
    EXPECT_EQ(p->EntryIndex, index);
    EXPECT_EQ(p->LocCount, 3);
    EXPECT_EQ(p->LocCapacity, 64);
    EXPECT_EQ(p->LocTable, table);
    EXPECT_EQ(Storage(), storage);
    EXPECT_TRUE(Allocations().sizes.empty()) << "no enlargement for it either";
  }
}

TEST_F(LocTable, RefusedEnlargementChangesNothing) {
  AddMembers(0, 64);
  const StreamPos* table = p->LocTable;
  const std::vector<uint8_t> storage = Storage();
  Allocations().FailNext();
  EXPECT_EQ(Add(64), 1);
  // The log records the refused request as well, which shows that the enlargement was really
  // tried.
  EXPECT_EQ(Allocations().sizes, std::vector<uint32_t>({128 * 8}));
  EXPECT_EQ(p->LocTable, table);
  EXPECT_EQ(p->LocCapacity, 64);
  EXPECT_EQ(p->LocCount, 64);
  EXPECT_EQ(p->EntryIndex, 64);
  EXPECT_EQ(Storage(), storage);

  // A later attempt that succeeds goes on from there.
  EXPECT_EQ(Add(64), 0);
  EXPECT_EQ(p->LocCapacity, 128);
  ExpectEntries(65);
}

// --- the table as the listing and the extraction use it

Bytes Content(size_t i) {
  // A member of the numbered archive holds its own name, so member 64 contains the six bytes
  // file64.
  std::string name = "file" + std::to_string(i);
  return Bytes(name.begin(), name.end());
}

TEST(LocTableInUse, MembersPastTheFirstStorageAreExtractable) {
  const Bytes tar = NumberedTar(65);
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    Allocations().Reset();
    Session s(LinkedFilter());
    ASSERT_EQ(s.Open(compressed ? LiteralCompress(tar) : tar,
                     compressed ? VW_TYPE_UNIX_COMPRESS : VW_TYPE_TAR),
              0);
    s.Section();
    ASSERT_EQ(s.Read(), 0);
    TazProc* p = ProcOf(s.proc);
    EXPECT_EQ(p->LocCount, 65);
    EXPECT_EQ(p->LocCapacity, 128);
    // Entry i is where header i begins.
    EXPECT_TRUE(SamePos(p->LocTable[0], StreamPos{compressed ? 3u : 0u, 0}));
    // Each member takes 1024 bytes, a header block and a data block, so header 64 begins at 65536.
    // A plain archive restarts at that file offset; a compressed one restarts at its data start,
    // 3, and skips that many decompressed bytes.
    EXPECT_TRUE(
        SamePos(p->LocTable[64], compressed ? StreamPos{3, 64 * 1024} : StreamPos{64 * 1024, 0}));
    // The first entry, the last one of the original storage and the first that needed the
    // enlargement.
    for (size_t i : {0, 63, 64}) EXPECT_EQ(s.Extract(static_cast<uint32_t>(i)).bytes, Content(i));
  }
}

TEST(LocTableInUse, RefusedEnlargementStopsTheListingAndKeepsEarlierMembers) {
  Session s(LinkedFilter());
  Allocations().Reset();
  ASSERT_EQ(s.Open(NumberedTar(70), VW_TYPE_TAR), 0);
  s.Section();
  // Armed only after the open, whose own allocations would otherwise use up the failure.
  Allocations().FailNext();  // the listing's next request is the enlargement
  EXPECT_EQ(s.Read(), 1);
  EXPECT_EQ(s.recorder.Count(SO_ABORT), 1u);
  for (const Event& e : s.recorder.events) {
    if (e.id == SO_ABORT) {
      EXPECT_EQ(e.args, std::vector<uint32_t>{SO_ABORT_NO_MEMORY});
    }
  }
  // Members 0 to 63 were reported; the one whose entry could not be stored was not.
  EXPECT_EQ(Records(s.recorder.events).size(), 64u);
  EXPECT_EQ(ProcOf(s.proc)->LocCount, 64);
  EXPECT_EQ(s.Extract(63).bytes, Content(63));
  EXPECT_TRUE(s.Extract(64).aborted);

  // The refused member was not passed: the next call lists it again under
  // its own index, so every index still names the member listed with it.
  Allocations().Reset();
  s.recorder.Clear();
  EXPECT_EQ(s.Read(), 0);
  const auto again = Records(s.recorder.events);
  // The second call lists the remaining members 64 to 69.
  ASSERT_EQ(again.size(), 6u);
  EXPECT_EQ(ProcOf(s.proc)->LocCount, 70);
  for (uint32_t i = 64; i < 70; ++i) EXPECT_EQ(s.Extract(i).bytes, Content(i)) << i;
  EXPECT_EQ(again[0].texts[0], "file64");
}

TEST(LocTableInUse, LoneCompressedFileRecordsOneEntryAtTheDataStart) {
  Session s(LinkedFilter());
  const Bytes text = {'o', 'n', 'e', ' ', 'f', 'i', 'l', 'e'};
  ASSERT_EQ(s.Open(LiteralCompress(text), VW_TYPE_UNIX_COMPRESS, "one.txt"), 0);
  s.Section();
  ASSERT_EQ(s.Read(), 0);
  TazProc* p = ProcOf(s.proc);
  EXPECT_EQ(p->ArchiveKind, kNoTar);
  EXPECT_EQ(p->LocCount, 1);
  // Eight bytes are too few for a 512-byte tar header, so the text is one member that starts right
  // after the three-byte compress header, with nothing to skip.
  EXPECT_TRUE(SamePos(p->LocTable[0], StreamPos{3, 0}));
  EXPECT_EQ(s.Extract(0).bytes, text);
}

}  // namespace
}  // namespace taz::test
