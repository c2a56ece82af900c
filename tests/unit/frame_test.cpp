// The instance record seen from inside: where each callback id's slot
// lies, and which bytes each interface call may change.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "linked_filter.h"
#include "small_archives.h"
#include "vs_taz.h"

namespace taz::test {
namespace {

// Tests look for this routine's address in the table; the value it returns is not checked.
uint32_t Marker() { return 0x4D; }
const VwRoutine kMarker = reinterpret_cast<VwRoutine>(&Marker);
// The default routine: VwLocalUp puts it in every slot, and registering a null routine puts it
// back.
const VwRoutine kDummy = reinterpret_cast<VwRoutine>(&SODummy);

// A record with every byte set, then its callback table reset.
struct BareRecord {
  TazProc* proc;
  BareRecord() : proc(VwAllocProc()) {
    // A non-zero fill makes a stray clearing visible, which a zeroed record would hide.
    std::memset(static_cast<void*>(proc), 0x5A, sizeof(TazProc));
    uint32_t ignored;
    // Must come after the fill, which would otherwise overwrite the defaults. The value 0 is
    // stored in the ignored word.
    VwLocalUp(0, &ignored, proc);
  }
  ~BareRecord() { VwFreeProc(proc); }
  // The destructor frees proc, so a copy would free the same record twice.
  BareRecord(const BareRecord&) = delete;
  BareRecord& operator=(const BareRecord&) = delete;
  // Returns a copy, so a snapshot keeps its bytes while later calls change the record.
  std::vector<uint8_t> Bytes() const {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(proc);
    return std::vector<uint8_t>(b, b + sizeof(TazProc));
  }
};

// The table position the filter keeps id's routine in, found as a host
// would see it: the one slot that registering a routine under id fills.
size_t SlotOf(uint32_t id) {
  // A fresh record holds no other marker, so the one found comes from this registration, and the
  // caller's own record stays untouched.
  BareRecord r;
  VwSetSoRtn(id, kMarker, r.proc);
  for (size_t pos = 0; pos < SO_SLOT_COUNT; ++pos) {
    if (r.proc->SoTable[pos] == kMarker) return pos;
  }
  ADD_FAILURE() << "id " << id << " fills no slot";
  return SO_SLOT_COUNT;
}

// Offsets of bytes that differ between two snapshots of the record.
std::vector<size_t> Changed(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after) {
  // Both snapshots must have the same length, since one index runs over both. A write that stores
  // the value already there does not show up.
  std::vector<size_t> out;
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i] != after[i]) out.push_back(i);
  }
  return out;
}

// The range is half open: end itself is outside. An empty list passes, so a test that also needs a
// change to have happened must check for that separately.
bool AllWithin(const std::vector<size_t>& offsets, size_t begin, size_t end) {
  for (size_t o : offsets) {
    if (o < begin || o >= end) return false;
  }
  return true;
}

// With one slot filled per id, the set reaches SO_SLOT_COUNT only if no two ids share a position
// and no position is left over.
TEST(CallbackSlots, EachIdHasItsOwnPositionInTheTable) {
  std::set<size_t> taken;
  for (uint32_t id = SO_FIRST_ID; id <= SO_LAST_ID; ++id) {
    SCOPED_TRACE(::testing::Message() << "id " << id);
    BareRecord r;
    VwSetSoRtn(id, kMarker, r.proc);
    std::vector<size_t> marked;
    for (size_t pos = 0; pos < SO_SLOT_COUNT; ++pos) {
      if (r.proc->SoTable[pos] == kMarker) {
        marked.push_back(pos);
      } else {
        EXPECT_EQ(r.proc->SoTable[pos], kDummy) << "position " << pos;
      }
    }
    // Has to be an ASSERT: the next line reads marked[0], which does not exist when no slot was
    // filled.
    ASSERT_EQ(marked.size(), 1u);
    taken.insert(marked[0]);
  }
  EXPECT_EQ(taken.size(), static_cast<size_t>(SO_SLOT_COUNT)) << "no two ids share a slot";
}

// For id 104 the call passes 0x10068, whose low 16 bits are 0x68, or 104, so the routine must land
// in the slot of plain 104.
TEST(CallbackSlots, OnlyTheLow16BitsOfTheIdCount) {
  for (uint32_t id : {1u, 104u, 113u, 118u}) {
    BareRecord r;
    VwSetSoRtn(0x10000 + id, kMarker, r.proc);
    EXPECT_EQ(r.proc->SoTable[SlotOf(id)], kMarker) << id;
  }
}

TEST(CallbackSlots, IdsOutsideOneTo118ChangeNoByteOfTheRecord) {
  // The wide values stay outside after the cut to 16 bits too: 0x10000 becomes 0, 0x10077 becomes
  // 119 and 0xFFFFFFFF becomes 0xFFFF.
  const uint32_t kOutside[] = {0u, 119u, 0xFFFFu, 0x10000u, 0x10077u, 0xFFFFFFFFu};
  // A routine under an outside id, into a table of defaults.
  BareRecord defaults;
  VwSetUser(1, 2, defaults.proc);
  const std::vector<uint8_t> before = defaults.Bytes();
  for (uint32_t id : kOutside) {
    VwSetSoRtn(id, kMarker, defaults.proc);
    EXPECT_EQ(Changed(before, defaults.Bytes()), std::vector<size_t>()) << id;
  }
  // A null routine (the default) under an outside id, into a full table.
  BareRecord full;
  // The table must be full of markers here: a default wrongly stored over another default would
  // change no byte and go unnoticed.
  for (uint32_t id = SO_FIRST_ID; id <= SO_LAST_ID; ++id) VwSetSoRtn(id, kMarker, full.proc);
  const std::vector<uint8_t> registered = full.Bytes();
  for (uint32_t id : kOutside) {
    VwSetSoRtn(id, nullptr, full.proc);
    EXPECT_EQ(Changed(registered, full.Bytes()), std::vector<size_t>()) << id;
  }
}

// Both slots get the marker first, so finding the default afterwards proves that the null call
// wrote it.
TEST(CallbackSlots, NullRoutineStoresTheDefault) {
  BareRecord r;
  VwSetSoRtn(SO_EMIT_BREAK, kMarker, r.proc);
  VwSetSoRtn(104, kMarker, r.proc);
  VwSetSoRtn(SO_EMIT_BREAK, nullptr, r.proc);
  VwSetSoRtn(104, nullptr, r.proc);
  EXPECT_EQ(r.proc->SoTable[SlotOf(SO_EMIT_BREAK)], kDummy);
  EXPECT_EQ(r.proc->SoTable[SlotOf(104)], kDummy);
}

TEST(CallbackSlots, RegistrationChangesOnlyItsSlot) {
  BareRecord r;
  const std::vector<uint8_t> before = r.Bytes();
  VwSetSoRtn(113, kMarker, r.proc);
  // Byte offset of the slot within the record: the start of the table plus the position times the
  // size of one routine pointer.
  const size_t slot = offsetof(TazProc, SoTable) + SlotOf(113) * sizeof(VwRoutine);
  EXPECT_TRUE(AllWithin(Changed(before, r.Bytes()), slot, slot + sizeof(VwRoutine)));
  // Needed beside the range check, which would also pass if the registration had done nothing.
  EXPECT_FALSE(Changed(before, r.Bytes()).empty());
}

TEST(LocalUp, ResetsAllSlotsAndChangesNothingElse) {
  BareRecord r;
  // Each slot starts with a marker, so a slot that the reset skips is caught below.
  for (uint32_t id = SO_FIRST_ID; id <= SO_LAST_ID; ++id) VwSetSoRtn(id, kMarker, r.proc);
  VwSetUser(7, 8, r.proc);
  const std::vector<uint8_t> before = r.Bytes();
  alignas(8) uint8_t dest[8] = {};
  // The destination is deliberately one byte past an aligned address, so the call must cope with
  // an unaligned word. The test reads it back with memcpy for the same reason.
  VwLocalUp(0xCAFEF00D, reinterpret_cast<uint32_t*>(dest + 1), r.proc);
  uint32_t stored;
  std::memcpy(&stored, dest + 1, 4);
  EXPECT_EQ(stored, 0xCAFEF00Du);
  for (VwRoutine slot : r.proc->SoTable) EXPECT_EQ(slot, kDummy);
  const size_t table = offsetof(TazProc, SoTable);
  EXPECT_TRUE(AllWithin(Changed(before, r.Bytes()), table, table + sizeof(r.proc->SoTable)));
  EXPECT_EQ(r.proc->SoUser[0], 7u);
  EXPECT_EQ(r.proc->SoUser[1], 8u);
}

// Unlike VwLocalUp, this call must leave the table alone: the marker registered beforehand is part
// of the compared bytes.
TEST(LocalDown, ChangesNoByteOfTheRecord) {
  BareRecord r;
  VwSetSoRtn(SO_EMIT_BREAK, kMarker, r.proc);
  const std::vector<uint8_t> before = r.Bytes();
  uint32_t dest = 0;
  VwLocalDown(0x12345678, &dest, r.proc);
  EXPECT_EQ(dest, 0x12345678u);
  EXPECT_EQ(Changed(before, r.Bytes()), std::vector<size_t>());
}

TEST(UserWords, SetUserWritesOnlyTheTwoWordsInOrder) {
  BareRecord r;
  const std::vector<uint8_t> before = r.Bytes();
  VwSetUser(0x11111111, 0x22222222, r.proc);
  EXPECT_EQ(r.proc->SoUser[0], 0x11111111u);
  EXPECT_EQ(r.proc->SoUser[1], 0x22222222u);
  const size_t users = offsetof(TazProc, SoUser);
  // The two user words take four bytes each, hence the eight-byte range.
  EXPECT_TRUE(AllWithin(Changed(before, r.Bytes()), users, users + 8));
}

TEST(SaveData, SetDataChangesOnlyTheFirstTenBytes) {
  Session s(LinkedFilter());
  ASSERT_EQ(s.Open(LiteralCompress(NumberedTar(3)), VW_TYPE_UNIX_COMPRESS), 0);
  s.Section();
  // Answering 1 leaves the listing partway through, so the record holds live stream state that a
  // SetData reaching past the saved position would disturb.
  s.recorder.answer = [](uint32_t, size_t) { return 1u; };
  ASSERT_EQ(s.Read(), 0);  // the listing stands after a member: HeaderRead set
  TazProc* p = ProcOf(s.proc);
  const std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(p),
                                    reinterpret_cast<uint8_t*>(p) + sizeof(TazProc));
  // Ten different values, so a swapped or misplaced byte fails the comparison.
  const std::vector<uint8_t> save = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87, 0x78, 0x69};
  s.SetData(save);
  const std::vector<uint8_t> after(reinterpret_cast<uint8_t*>(p),
                                   reinterpret_cast<uint8_t*>(p) + sizeof(TazProc));
  EXPECT_TRUE(AllWithin(Changed(before, after), 0, 10));
  EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 10), save);
  EXPECT_EQ(s.GetData(), save);
  EXPECT_EQ(Changed(after, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(p),
                                                reinterpret_cast<uint8_t*>(p) + sizeof(TazProc))),
            std::vector<size_t>())
      << "GetData changes nothing";
}

TEST(SaveData, TheTenBytesAreRestartPosSkipCountAndEntryIndex) {
  Session s(LinkedFilter());
  ASSERT_EQ(s.Open(NumberedTar(3), VW_TYPE_TAR), 0);
  TazProc* p = ProcOf(s.proc);
  p->RestartPos = 0x01020304;
  p->SkipCount = 0x05060708;
  p->EntryIndex = 0x090A;
  std::vector<uint8_t> expected(10);
  // Bytes 0 to 3 are RestartPos, 4 to 7 SkipCount and 8 to 9 EntryIndex. Copying from the fields
  // keeps the machine's own byte order, so the expectation does not depend on it.
  std::memcpy(&expected[0], &p->RestartPos, 4);
  std::memcpy(&expected[4], &p->SkipCount, 4);
  std::memcpy(&expected[8], &p->EntryIndex, 2);
  EXPECT_EQ(s.GetData(), expected);
}

TEST(StreamPart, IsEverythingBeforeTheCallbackTableAndReportedAsId2) {
  uint16_t reported = 0;
  // The null instance shows that this answer does not depend on a particular record.
  ASSERT_EQ(VwGetInfo(&reported, 2, nullptr), 1u);
  EXPECT_EQ(reported, offsetof(TazProc, SoTable));
  // ErrorFlag has to end before the table starts, or an open would not clear it with the rest of
  // the stream part.
  EXPECT_GE(reported, offsetof(TazProc, ErrorFlag) + sizeof(uint16_t));
}

TEST(StreamPart, OpenClearsItAndKeepsCallbacksAndUserWords) {
  struct Case {
    const char* what;
    Bytes bytes;
    int32_t type;
    int32_t result;
  } cases[] = {
      {"refused type", NumberedTar(1), 0x0700, VW_OPEN_BAD_TYPE},
      {"plain tar", NumberedTar(2), VW_TYPE_TAR, VW_OPEN_OK},
      {"compressed tar", LiteralCompress(NumberedTar(2)), VW_TYPE_UNIX_COMPRESS, VW_OPEN_OK},
      {"not a tar file", Bytes(1024, 'x'), VW_TYPE_TAR, VW_OPEN_BAD_FILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s(LinkedFilter());
    TazProc* p = ProcOf(s.proc);
    VwSetSoRtn(104, kMarker, p);
    // Stale bytes fill the stream part only. The marker registered just before lies beyond
    // kStreamPartSize and must survive the open.
    std::memset(static_cast<void*>(p), 0xCC, kStreamPartSize);
    // The blocks a stream owns are released by the next open: an instance
    // holds real ones or none (VwAllocProc hands it out zeroed).
    p->LocTable = nullptr;
    p->ReadBlock = nullptr;
    p->DictBlock = p->StackBlock = p->WindowBlock = p->InputBlock = nullptr;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(p);
    const std::vector<uint8_t> tail(bytes + kStreamPartSize, bytes + sizeof(TazProc));
    ASSERT_EQ(s.Open(c.bytes, c.type), c.result);
    EXPECT_EQ(0, std::memcmp(tail.data(), bytes + kStreamPartSize, tail.size()));
    EXPECT_EQ(p->Io, s.file.get());
    // The other results come after the open has set up more of the stream, so only a refused type
    // can be compared with an otherwise zero record.
    if (c.result == VW_OPEN_BAD_TYPE) {
      // Nothing but the HostIo is set after the clearing.
      TazProc zero;
      // memset also zeroes any padding between fields, which the memcmp below compares as well.
      std::memset(static_cast<void*>(&zero), 0, sizeof(zero));
      zero.Io = s.file.get();
      EXPECT_EQ(0, std::memcmp(&zero, p, kStreamPartSize));
    }
  }
}

}  // namespace
}  // namespace taz::test
