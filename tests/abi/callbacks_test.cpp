// The host's callbacks as the loaded filter sees them: registration by id,
// the default routine, resetting, the user words, and what an open keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "abi_support.h"
#include "small_archives.h"

namespace taz::test {
namespace {

// The ids the filter calls.
const uint32_t kCalledIds[] = {SO_EMIT_BREAK,           SO_EMIT_FIELD_VALUE,  SO_EMIT_TEXT_FIELD,
                               SO_EMIT_TEXT_FIELD_MORE, SO_BEGIN_FIELD_DEFS,  SO_END_FIELD_DEFS,
                               SO_SET_SECTION_KIND,     SO_SET_SECTION_TITLE, SO_ABORT,
                               SO_SET_ATTRIBUTE,        SO_FIELD_DEF,         SO_FIELD_FORMAT};

bool IsCalled(uint32_t id) {
  for (uint32_t c : kCalledIds) {
    if (c == id) return true;
  }
  return false;
}

// A routine that must never run: counts its calls and asks to stop.
int poison_calls = 0;
uint32_t Poison() {
  ++poison_calls;
  return 1;
}

// A break routine that stops the listing at the first break.
int stop_calls = 0;
uint32_t StopAtOnce(uint32_t, uint32_t, uint32_t, uint32_t) {
  ++stop_calls;
  return 1;
}

// A member name long enough to need a continuation chunk (ids 10 and 11).
Bytes MixedArchive() {
  TarWriter writer;
  for (int i = 0; i < 3; ++i) {
    TarEntry entry;
    entry.name = "file" + std::to_string(i);
    entry.magic = kUstarMagic;
    writer.Add(entry, entry.name);
  }
  TarEntry long_name;
  long_name.magic = kUstarMagic;
  long_name.prefix = std::string(150, 'p');
  long_name.name = std::string(99, 'n');
  writer.Add(long_name, "x");
  return writer.End().bytes();
}

// Runs everything that reports to the host: section, listing, extraction of
// member 0 and a refused extraction (SOAbort).
void RunEverything(Session& s) {
  s.Section();
  EXPECT_EQ(s.Read(), 0);
  EXPECT_EQ(s.Extract(0).bytes, std::vector<uint8_t>({'f', 'i', 'l', 'e', '0'}));
  EXPECT_TRUE(s.Extract(1000).aborted);
}

class CallbackIds : public ::testing::Test {
 protected:
  void SetUp() override {
    poison_calls = 0;
    stop_calls = 0;
  }
};

TEST_F(CallbackIds, IdsOutsideTheTableChangeNothing) {
  for (uint32_t id : {0u, 119u, 0xFFFFu, 0x10000u, 0x10077u /* 119 */}) {
    SCOPED_TRACE(id);
    Session s;
    s.ep.set_so_rtn(id, reinterpret_cast<VwRoutine>(&Poison), s.proc);
    ASSERT_EQ(s.Open(MixedArchive(), VW_TYPE_TAR), 0);
    RunEverything(s);
    EXPECT_EQ(poison_calls, 0);
    EXPECT_EQ(Records(s.recorder.events).size(), 4u);
  }
}

// Slots of ids the filter never calls (104, 113 and the others among them
// stand out of id order in the table) are never reached by the calls it makes.
TEST_F(CallbackIds, RoutinesUnderIdsTheFilterNeverCallsAreNeverCalled) {
  Session s;
  for (uint32_t id = SO_FIRST_ID; id <= SO_LAST_ID; ++id) {
    if (!IsCalled(id)) s.ep.set_so_rtn(id, reinterpret_cast<VwRoutine>(&Poison), s.proc);
  }
  ASSERT_EQ(s.Open(MixedArchive(), VW_TYPE_TAR), 0);
  RunEverything(s);
  EXPECT_EQ(poison_calls, 0);
  // Every routine the filter calls is reached under its own id.
  for (uint32_t id : kCalledIds) EXPECT_GT(s.recorder.Count(id), 0u) << "id " << id;
}

TEST_F(CallbackIds, LastRegistrationForAnIdWins) {
  Session s;
  for (uint32_t id = SO_FIRST_ID; id <= SO_LAST_ID; ++id) {
    s.ep.set_so_rtn(id, reinterpret_cast<VwRoutine>(&Poison), s.proc);
  }
  // The recorder's own registrations replace the poison for the called ids.
  s.recorder.Register(s.ep, s.proc);
  ASSERT_EQ(s.Open(MixedArchive(), VW_TYPE_TAR), 0);
  RunEverything(s);
  EXPECT_EQ(poison_calls, 0);
}

TEST_F(CallbackIds, OnlyTheLow16BitsOfTheIdCount) {
  Session s;
  s.ep.set_so_rtn(0x10000 + SO_EMIT_BREAK, reinterpret_cast<VwRoutine>(&StopAtOnce), s.proc);
  ASSERT_EQ(s.Open(NumberedTar(3), VW_TYPE_TAR), 0);
  s.Section();
  EXPECT_EQ(s.Read(), 0);
  EXPECT_EQ(stop_calls, 1) << "the break went to the routine registered under 0x10005";
  EXPECT_EQ(s.recorder.Count(SO_EMIT_BREAK), 0u);
  EXPECT_EQ(s.recorder.Count(SO_EMIT_TEXT_FIELD), 3u) << "name, owner, group of one member";
}

TEST_F(CallbackIds, NullRoutinePutsTheDefaultBack) {
  Session s;
  s.ep.set_so_rtn(SO_EMIT_BREAK, reinterpret_cast<VwRoutine>(&StopAtOnce), s.proc);
  s.ep.set_so_rtn(SO_EMIT_BREAK, nullptr, s.proc);
  s.ep.set_so_rtn(SO_SET_SECTION_TITLE, nullptr, s.proc);
  ASSERT_EQ(s.Open(NumberedTar(3), VW_TYPE_TAR), 0);
  s.Section();
  EXPECT_EQ(s.Read(), 0);
  EXPECT_EQ(stop_calls, 0);
  EXPECT_EQ(s.recorder.Count(SO_SET_SECTION_TITLE), 0u);
  EXPECT_EQ(s.recorder.Count(SO_SET_SECTION_KIND), 1u);
  // The default answers every break with "go on": all three members listed.
  EXPECT_EQ(s.recorder.Count(SO_EMIT_TEXT_FIELD), 9u);
  EXPECT_EQ(s.recorder.Count(SO_EMIT_BREAK), 0u);
}

// --- the default routine

// The interface lets a host put SODummy into any callback slot, where it is
// called with that slot's arguments: the one call through a type that is
// not the routine's own, so the function-type check is off for it alone.
#if defined(__clang__)
#define TAZ_NO_FUNCTION_TYPE_CHECK __attribute__((no_sanitize("function")))
#else
#define TAZ_NO_FUNCTION_TYPE_CHECK
#endif
TAZ_NO_FUNCTION_TYPE_CHECK uint32_t CallAsBreakRoutine(VwRoutine routine, uint32_t type,
                                                       uint32_t user1, uint32_t user2) {
  return reinterpret_cast<SoEmitBreakFn>(routine)(type, 0, user1, user2);
}

TEST(DefaultRoutine, ReturnsZero) {
  const VwRoutine dummy = LoadedFilter().so_dummy;
  EXPECT_EQ(reinterpret_cast<SoDummyFn>(dummy)(), 0u);
  EXPECT_EQ(CallAsBreakRoutine(dummy, SO_BREAK_END_OF_RECORD, 1, 2), 0u);
  EXPECT_EQ(CallAsBreakRoutine(dummy, SO_BREAK_SAVE_POINT, 0xFFFFFFFF, 0xFFFFFFFF), 0u);
}

// Names collected from text fields, for a listing with nothing else registered.
std::vector<std::string> listed_names;
uint32_t CollectName(const char* text, uint32_t count, uint32_t, uint32_t, uint32_t) {
  listed_names.emplace_back(text, count);
  return 0;
}

TEST(DefaultRoutine, ListingWithoutABreakRoutineListsEverything) {
  // 200 members: the compressed listing also passes save points.
  const std::vector<uint8_t> plain = NumberedTar(200, /*posix=*/false);
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    listed_names.clear();
    BareInstance inst;
    inst.Set(SO_EMIT_TEXT_FIELD, &CollectName);
    ASSERT_EQ(inst.Open(compressed ? LiteralCompress(plain) : plain,
                        compressed ? VW_TYPE_UNIX_COMPRESS : VW_TYPE_TAR),
              0);
    EXPECT_EQ(inst.ep.stream_read(inst.file.get(), inst.proc), 0);
    // Name, owner and group of each member, in one call.
    ASSERT_EQ(listed_names.size(), 600u);
    EXPECT_EQ(listed_names[0], "file0");
    EXPECT_EQ(listed_names[597], "file199");
  }
}

// --- VwLocalUp and VwLocalDown

TEST(LocalUp, ResetsEveryRegistrationAndStoresItsValue) {
  for (size_t offset : {0, 1, 2}) {
    SCOPED_TRACE(offset);
    Session s;  // every called id registered to the recorder
    uint8_t dest[12];
    std::memset(dest, 0x11, sizeof(dest));
    s.ep.local_up(0xDEADBEEF, reinterpret_cast<uint32_t*>(dest + offset), s.proc);
    uint32_t stored;
    std::memcpy(&stored, dest + offset, 4);
    EXPECT_EQ(stored, 0xDEADBEEFu);
    for (size_t i = 0; i < sizeof(dest); ++i) {
      if (i < offset || i >= offset + 4) {
        EXPECT_EQ(dest[i], 0x11) << i;
      }
    }

    ASSERT_EQ(s.Open(NumberedTar(3), VW_TYPE_TAR), 0);
    s.Section();
    EXPECT_EQ(s.Read(), 0);
    EXPECT_TRUE(s.recorder.events.empty());
    // With the default everywhere the listing ran to its end.
    std::vector<uint8_t> save = s.GetData();
    uint16_t entry_index;
    std::memcpy(&entry_index, &save[8], 2);
    EXPECT_EQ(entry_index, 3);
  }
}

TEST(LocalDown, StoresItsValueAndTouchesNothingElse) {
  for (size_t offset : {0, 3}) {
    SCOPED_TRACE(offset);
    Session s;
    uint8_t dest[12];
    std::memset(dest, 0x22, sizeof(dest));
    s.ep.local_down(0x01020304, reinterpret_cast<uint32_t*>(dest + offset), s.proc);
    uint32_t stored;
    std::memcpy(&stored, dest + offset, 4);
    EXPECT_EQ(stored, 0x01020304u);
    for (size_t i = 0; i < sizeof(dest); ++i) {
      if (i < offset || i >= offset + 4) {
        EXPECT_EQ(dest[i], 0x22) << i;
      }
    }
    // The instance is not looked at.
    s.ep.local_down(7, reinterpret_cast<uint32_t*>(dest + offset), nullptr);
    std::memcpy(&stored, dest + offset, 4);
    EXPECT_EQ(stored, 7u);

    // Registrations survive.
    ASSERT_EQ(s.Open(NumberedTar(3), VW_TYPE_TAR), 0);
    s.Section();
    EXPECT_EQ(s.Read(), 0);
    EXPECT_EQ(Records(s.recorder.events).size(), 3u);
  }
}

// --- user words

struct Call {
  uint32_t id;
  std::vector<uint32_t> words;  // numeric arguments, user words last
};
std::vector<Call> calls;

uint32_t SeenKind(uint32_t kind, uint32_t a, uint32_t b, uint32_t u1, uint32_t u2) {
  calls.push_back({SO_SET_SECTION_KIND, {kind, a, b, u1, u2}});
  return 0;
}
uint32_t SeenTitle(const char*, uint32_t u1, uint32_t u2) {
  calls.push_back({SO_SET_SECTION_TITLE, {u1, u2}});
  return 0;
}
uint32_t SeenBegin(uint32_t u1, uint32_t u2) {
  calls.push_back({SO_BEGIN_FIELD_DEFS, {u1, u2}});
  return 0;
}
uint32_t SeenBreak(uint32_t type, uint32_t zero, uint32_t u1, uint32_t u2) {
  calls.push_back({SO_EMIT_BREAK, {type, zero, u1, u2}});
  return 0;
}

void RegisterSeen(BareInstance& inst) {
  inst.Set(SO_SET_SECTION_KIND, &SeenKind);
  inst.Set(SO_SET_SECTION_TITLE, &SeenTitle);
  inst.Set(SO_BEGIN_FIELD_DEFS, &SeenBegin);
  inst.Set(SO_EMIT_BREAK, &SeenBreak);
}

TEST(UserWords, ArriveLastInEveryCallbackFirstWordFirst) {
  calls.clear();
  BareInstance inst;
  RegisterSeen(inst);
  inst.ep.set_user(0xA1A2A3A4, 0xB1B2B3B4, inst.proc);
  ASSERT_EQ(inst.Open(NumberedTar(1), VW_TYPE_TAR), 0);
  inst.ep.stream_section(inst.file.get(), inst.proc);
  inst.ep.stream_read(inst.file.get(), inst.proc);

  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(calls[0].id, SO_SET_SECTION_KIND);
  EXPECT_EQ(calls[0].words, std::vector<uint32_t>({5, 0, 0, 0xA1A2A3A4, 0xB1B2B3B4}));
  for (const Call& c : calls) {
    SCOPED_TRACE(c.id);
    ASSERT_GE(c.words.size(), 2u);
    EXPECT_EQ(c.words[c.words.size() - 2], 0xA1A2A3A4u);
    EXPECT_EQ(c.words.back(), 0xB1B2B3B4u);
  }
  // The listing's breaks: end of record, then end of listing.
  EXPECT_EQ(calls[calls.size() - 2].words,
            std::vector<uint32_t>({SO_BREAK_END_OF_RECORD, 0, 0xA1A2A3A4, 0xB1B2B3B4}));
  EXPECT_EQ(calls.back().words,
            std::vector<uint32_t>({SO_BREAK_END_OF_LISTING, 0, 0xA1A2A3A4, 0xB1B2B3B4}));
}

TEST(UserWords, NewWordsTakeEffectForTheNextCallback) {
  calls.clear();
  BareInstance inst;
  RegisterSeen(inst);
  inst.ep.set_user(1, 2, inst.proc);
  ASSERT_EQ(inst.Open(NumberedTar(1), VW_TYPE_TAR), 0);
  inst.ep.stream_section(inst.file.get(), inst.proc);
  inst.ep.set_user(3, 4, inst.proc);
  calls.clear();
  inst.ep.stream_section(inst.file.get(), inst.proc);
  ASSERT_FALSE(calls.empty());
  for (const Call& c : calls) {
    EXPECT_EQ(c.words[c.words.size() - 2], 3u);
    EXPECT_EQ(c.words.back(), 4u);
  }
}

TEST(UserWords, OpenKeepsCallbacksAndUserWordsRegisteredBeforeIt) {
  BareInstance inst;
  RegisterSeen(inst);
  inst.ep.set_user(0x600DF00D, 0x0BADCAFE, inst.proc);
  // A refused open, a successful one, and a reopen of the same instance.
  const std::vector<uint8_t> tar = NumberedTar(2);
  EXPECT_EQ(inst.Open(tar, 0x0700), VW_OPEN_BAD_TYPE);
  EXPECT_EQ(inst.Open(tar, VW_TYPE_TAR), 0);
  EXPECT_EQ(inst.Open(LiteralCompress(tar), VW_TYPE_UNIX_COMPRESS), 0);
  calls.clear();
  inst.ep.stream_section(inst.file.get(), inst.proc);
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].words, std::vector<uint32_t>({5, 0, 0, 0x600DF00D, 0x0BADCAFE}));
  EXPECT_EQ(calls[1].id, SO_SET_SECTION_TITLE);
  EXPECT_EQ(calls[2].id, SO_BEGIN_FIELD_DEFS);
}

}  // namespace
}  // namespace taz::test
