// The section's description: the callbacks, in order, for each kind of file.
#include <gtest/gtest.h>

#include "stream_fixtures.h"

namespace taz::test {
namespace {

struct Expected {
  uint32_t id;
  std::vector<uint32_t> args;
  std::string text;
};

// One field takes three calls in this order, and only the width, the id and the three format words
// change from field to field.
std::vector<Expected> FieldCalls(uint32_t width, uint32_t field_id, uint32_t w1, uint32_t w2,
                                 uint32_t w3) {
  return {{SO_FIELD_DEF, {width, field_id, 5}, {}},
          {SO_FIELD_FORMAT, {w1, w2, w3}, {}},
          {SO_SET_ATTRIBUTE, {79, 2, 0, 0}, {}}};
}

// kind is 0 for a lone compressed file, 1 for an old tar and 2 for a POSIX tar. The list has 4
// opening calls, 3 for each field and 1 to close: one field gives 8 calls, five give 20.
std::vector<Expected> SectionCalls(int kind) {
  std::vector<Expected> calls = {{SO_SET_SECTION_KIND, {5, 0, 0}, {}},
                                 {SO_SET_SECTION_TITLE, {}, "Archive Section"},
                                 {SO_SET_ATTRIBUTE, {84, 2444240, 0, 0}, {}},
                                 {SO_BEGIN_FIELD_DEFS, {}, {}}};
  auto add = [&](std::vector<Expected> more) {
    calls.insert(calls.end(), more.begin(), more.end());
  };
  add(FieldCalls(25, 0x10113, 0x00000000, 0x08000000, 0x0001000C));
  if (kind != 0) {
    add(FieldCalls(10, 0x10114, 0x00000000, 0x10000008, 0x0002000E));
    add(FieldCalls(18, 0x10115, 0x00094688, 0x142B4100, 0x00010001));
    // The last two fields have the same width and format in both kinds of tar; only their ids tell
    // old from POSIX.
    add(FieldCalls(10, kind == 2 ? 0x10120 : 0x10122, 0x00094688, 0, 0x0001000C));
    add(FieldCalls(10, kind == 2 ? 0x10121 : 0x10123, 0x00094688, 0, 0x0001000C));
  }
  calls.push_back({SO_END_FIELD_DEFS, {}, {}});
  return calls;
}

void ExpectCalls(const std::vector<Expected>& want, const std::vector<Event>& got,
                 const Recorder& recorder, const char* what) {
  // Ends this helper when the counts differ, since the loop indexes got by the size of want. The
  // calling test goes on.
  ASSERT_EQ(want.size(), got.size()) << what;
  // Each callback is expected to carry the recorder's address, split into low and high 32-bit
  // halves, so this must be the recorder that collected got.
  uintptr_t self = reinterpret_cast<uintptr_t>(&recorder);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i].id, got[i].id) << what << " call " << i;
    EXPECT_EQ(want[i].args, got[i].args) << what << " call " << i;
    EXPECT_EQ(want[i].text, got[i].text) << what << " call " << i;
    EXPECT_EQ(static_cast<uint32_t>(self), got[i].user1) << what << " call " << i;
    EXPECT_EQ(static_cast<uint32_t>(self >> 32), got[i].user2) << what << " call " << i;
  }
}

TEST(StreamSection, CallsForEachArchiveKind) {
  Bytes lone;
  TAZ_COMPRESS_OR_SKIP(lone, ToBytes("no archive in here\n"), 16);
  struct Case {
    const char* what;
    Bytes bytes;
    int kind;
    size_t count;
  } cases[] = {
      {"lone compressed file", lone, 0, 8},
      {"old tar", Build({File("a", 1, 1)}), 1, 20},
      {"POSIX tar", Build({File("a", 1, 1, true)}), 2, 20},
  };
  for (const Case& c : cases) {
    Session s;
    ASSERT_EQ(0, s.Open(c.bytes, TypeOf(c.bytes))) << c.what;
    EXPECT_EQ(0, s.Section()) << c.what;
    EXPECT_EQ(c.count, s.recorder.events.size()) << c.what;
    ExpectCalls(SectionCalls(c.kind), s.recorder.events, s.recorder, c.what);
    // A second call makes the same calls again, and reads nothing.
    std::vector<Event> first = s.recorder.events;
    // Taken after the first call, so it includes what the open read; the second call must leave it
    // unchanged.
    uint64_t reads = s.file.reads;
    s.recorder.Clear();
    EXPECT_EQ(0, s.Section()) << c.what;
    ExpectCalls(SectionCalls(c.kind), s.recorder.events, s.recorder, c.what);
    EXPECT_EQ(reads, s.file.reads) << c.what;
  }
}

}  // namespace
}  // namespace taz::test
