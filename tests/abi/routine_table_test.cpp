// The routine table a host asks for with VwGetRtns, the entry points that do
// no work, and instance allocation.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <tuple>

#include "abi_support.h"
#include "small_archives.h"

namespace taz::test {
namespace {

// The host's table is larger than any version asks for, so that writes past
// the slots a version owns would show.
constexpr size_t kHostSlots = 40;
constexpr uint8_t kSentinelByte = 0xA5;

// Entry point names of slots 0 to 17; null where the slot is always empty.
const char* const kSlotNames[18] = {
    "VwStreamOpen", "VwStreamSection", "VwStreamRead",      "VwStreamTell", "VwStreamSeek",
    "VwGetInfo",    "VwGetData",       "VwSetData",         "VwLocalUp",    "VwLocalDown",
    "VwAllocProc",  "VwFreeProc",      "VwSetUser",         "VwSetSoRtn",   "VwStreamClose",
    nullptr,        nullptr,           "VwStreamReadRecord"};

enum class Slot { kEntry, kNull, kUntouched };

struct Expected {
  Slot kind;
  const char* name = nullptr;  // for kEntry
};

// What the slot must hold after VwGetRtns with this version (low 16 bits).
Expected ExpectedSlot(size_t slot, uint16_t version) {
  if (slot < 18) {
    return kSlotNames[slot] != nullptr ? Expected{Slot::kEntry, kSlotNames[slot]}
                                       : Expected{Slot::kNull, nullptr};
  }
  if (slot == 18) {
    return version >= 19 ? Expected{Slot::kEntry, "VwDoSpecial"} : Expected{Slot::kUntouched};
  }
  if (slot <= 21) return version >= 22 ? Expected{Slot::kNull} : Expected{Slot::kUntouched};
  if (slot <= 31) return version >= 29 ? Expected{Slot::kNull} : Expected{Slot::kUntouched};
  return Expected{Slot::kUntouched};
}

// Versions are passed full width; only the low 16 bits count.
const uint32_t kVersions[] = {0,  18,     19,     21,           22,           28,     29,
                              30, 0x7FFF, 0xFFFF, 0x10000 + 18, 0x10000 + 29, 0x20000};
// Byte offsets of the table from an 8-byte boundary.
const size_t kMisalignments[] = {0, 1, 3, 4};

class RoutineTable : public ::testing::TestWithParam<std::tuple<uint32_t, size_t>> {};

TEST_P(RoutineTable, WritesExactlyTheSlotsOfItsVersion) {
  const auto [version, misalign] = GetParam();
  alignas(16) uint8_t raw[kHostSlots * sizeof(void*) + 16];
  std::memset(raw, kSentinelByte, sizeof(raw));
  uint8_t* table = raw + misalign;

  LoadedFilter().get_rtns(reinterpret_cast<VwRoutine*>(table), version);

  for (size_t slot = 0; slot < kHostSlots; ++slot) {
    SCOPED_TRACE(::testing::Message() << "slot " << slot);
    void* value;
    std::memcpy(&value, table + slot * sizeof(void*), sizeof(value));
    Expected want = ExpectedSlot(slot, static_cast<uint16_t>(version));
    switch (want.kind) {
      case Slot::kEntry:
        EXPECT_EQ(value, Exported(want.name)) << want.name;
        break;
      case Slot::kNull:
        EXPECT_EQ(value, nullptr);
        break;
      case Slot::kUntouched:
        for (size_t i = 0; i < sizeof(void*); ++i) {
          EXPECT_EQ(table[slot * sizeof(void*) + i], kSentinelByte);
        }
        break;
    }
  }
  // Nothing is written before the table either.
  for (size_t i = 0; i < misalign; ++i) EXPECT_EQ(raw[i], kSentinelByte);
}

INSTANTIATE_TEST_SUITE_P(Versions, RoutineTable,
                         ::testing::Combine(::testing::ValuesIn(kVersions),
                                            ::testing::ValuesIn(kMisalignments)));

// The table a host gets is the one it calls through: the routines in it
// work when called through their slots.
TEST(RoutineTableSlots, StreamTellAndSeekReturnZeroWhateverTheyAreGiven) {
  VwRoutine table[VW_RTNS_MAX_SLOTS] = {};
  LoadedFilter().get_rtns(table, VW_RTNS_VERSION_CURRENT);
  auto tell = reinterpret_cast<VwStreamTellFn>(table[VW_SLOT_STREAM_TELL]);
  auto seek = reinterpret_cast<VwStreamSeekFn>(table[VW_SLOT_STREAM_SEEK]);
  ASSERT_NE(tell, nullptr);
  ASSERT_NE(seek, nullptr);

  // Before any open, and without an instance.
  int dummy = 0;
  EXPECT_EQ(tell(nullptr, nullptr), 0);
  EXPECT_EQ(seek(nullptr, nullptr), 0);
  EXPECT_EQ(tell(&dummy, reinterpret_cast<VwInstance*>(&dummy)), 0);
  EXPECT_EQ(seek(&dummy, reinterpret_cast<VwInstance*>(&dummy)), 0);

  // On an open stream they neither move the listing nor answer anything else.
  Session s;
  ASSERT_EQ(s.Open(NumberedTar(2), VW_TYPE_TAR), 0);
  std::vector<uint8_t> before = s.GetData();
  EXPECT_EQ(tell(s.file.get(), s.proc), 0);
  EXPECT_EQ(seek(s.file.get(), s.proc), 0);
  EXPECT_EQ(s.GetData(), before);
}

TEST(RoutineTableSlots, NoWorkEntryPointsLeaveAnOpenStreamAsItWas) {
  using ThreeArgs = void (*)(void*, void*, VwInstance*);
  using TwoArgs = void (*)(void*, VwInstance*);
  auto read_record = reinterpret_cast<ThreeArgs>(Exported("VwStreamReadRecord"));
  auto get_section = reinterpret_cast<TwoArgs>(Exported("VwGetSectionDataFunc"));
  auto set_section = reinterpret_cast<TwoArgs>(Exported("VwSetSectionDataFunc"));
  ASSERT_NE(read_record, nullptr);
  ASSERT_NE(get_section, nullptr);
  ASSERT_NE(set_section, nullptr);

  Session s;
  ASSERT_EQ(s.Open(NumberedTar(3), VW_TYPE_TAR), 0);
  std::vector<uint8_t> before = s.GetData();
  read_record(nullptr, nullptr, s.proc);
  get_section(nullptr, s.proc);
  set_section(nullptr, s.proc);
  EXPECT_EQ(s.GetData(), before);
  EXPECT_TRUE(s.recorder.events.empty());
  // The listing still runs from the start.
  s.Section();
  EXPECT_EQ(s.Read(), 0);
  EXPECT_EQ(Records(s.recorder.events).size(), 3u);
}

TEST(InstanceAllocation, RecordHoldsStreamPartCallbackTableAndUserWords) {
  const EntryPoints& ep = LoadedFilter();
  VwInstance* a = ep.alloc_proc();
  VwInstance* b = ep.alloc_proc();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  const size_t needed = StreamPartSize() + SO_SLOT_COUNT * sizeof(void*) + 2 * sizeof(uint32_t);
  EXPECT_GE(malloc_usable_size(a), needed);
  ep.free_proc(a);
  ep.free_proc(b);
}

TEST(InstanceAllocationDeathTest, FreeProcOfNullDoesNothing) {
  EXPECT_EXIT(
      {
        LoadedFilter().free_proc(nullptr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace taz::test
