// A member's record: the packed date and time, and text fields in chunks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "linked_filter.h"
#include "tar_format.h"

namespace taz::test {
namespace {

struct Civil {
  uint32_t year, month, day, hour, minute, second;
};

// The MS-DOS layout: time word then date word, each low byte first.
std::array<uint8_t, 4> Packed(const Civil& c) {
  uint32_t time = c.hour << 11 | c.minute << 5 | c.second / 2;
  uint32_t date = (c.year - 1980) << 9 | c.month << 5 | c.day;
  return {static_cast<uint8_t>(time), static_cast<uint8_t>(time >> 8), static_cast<uint8_t>(date),
          static_cast<uint8_t>(date >> 8)};
}

TEST(PackedDate, CalendarFrom1980To2107) {
  struct Case {
    int64_t seconds;
    Civil civil;
  } cases[] = {
      // Before 1980: the first moment of 1 January 1980, whatever the time
      // of day, so that an earlier time never lists later than a later one.
      {0, {1980, 1, 1, 0, 0, 0}},
      {86399, {1980, 1, 1, 0, 0, 0}},
      {315532799, {1980, 1, 1, 0, 0, 0}},
      {315532800, {1980, 1, 1, 0, 0, 0}},
      {320630400, {1980, 2, 29, 0, 0, 0}},
      {320716800, {1980, 3, 1, 0, 0, 0}},
      {347155199, {1980, 12, 31, 23, 59, 58}},
      {347155200, {1981, 1, 1, 0, 0, 0}},
      {915148799, {1998, 12, 31, 23, 59, 58}},
      {951782400, {2000, 2, 29, 0, 0, 0}},
      {1000000000, {2001, 9, 9, 1, 46, 40}},
      {1000000001, {2001, 9, 9, 1, 46, 40}},  // odd seconds lose their last second
      {1709164800, {2024, 2, 29, 0, 0, 0}},
      {4107456000, {2100, 2, 28, 0, 0, 0}},
      // 2100 is no leap year (a century year not divisible by 400): the day
      // after 28 February 2100 is 1 March, and the dates after it follow
      // the civil calendar to the end of the range.
      {4107542400, {2100, 3, 1, 0, 0, 0}},
      {4107628800, {2100, 3, 2, 0, 0, 0}},
      {4133980799, {2100, 12, 31, 23, 59, 58}},
      {4134067199, {2101, 1, 1, 23, 59, 58}},
      {4134153599, {2101, 1, 2, 23, 59, 58}},
      {1709251199, {2024, 2, 29, 23, 59, 58}},  // leap years around it stay leap years
      {4265222400, {2105, 2, 28, 0, 0, 0}},
      {4265308800, {2105, 3, 1, 0, 0, 0}},
      {4328380800, {2107, 3, 1, 0, 0, 0}},
      {0xFFFFFFFFu, {2106, 2, 7, 6, 28, 14}},
      // Past 32 bits the count does not wrap: 2^32 seconds is a moment later.
      {0x100000000, {2106, 2, 7, 6, 28, 16}},
      {4354732800, {2107, 12, 31, 0, 0, 0}},
      {4354819199, {2107, 12, 31, 23, 59, 58}},
      // Later times (2108 on) are held at the last packed date, as earlier
      // ones at the first.
      {4354819200, {2107, 12, 31, 23, 59, 58}},
      {4354905600, {2107, 12, 31, 23, 59, 58}},
      {077777777777, {2107, 12, 31, 23, 59, 58}},  // the largest eleven-digit field
      {INT64_MAX, {2107, 12, 31, 23, 59, 58}},
      {-1, {1980, 1, 1, 0, 0, 0}},
      {-86400 * 365, {1980, 1, 1, 0, 0, 0}},
      {INT64_MIN, {1980, 1, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    DateTimeRec out{};
    SecToDateTime(c.seconds, &out);
    std::array<uint8_t, 4> want = Packed(c.civil);
    EXPECT_EQ(0, std::memcmp(want.data(), out.bytes, 4))
        << c.seconds << " -> " << c.civil.year << "-" << c.civil.month << "-" << c.civil.day;
  }
}

TEST(PackedDate, WorkedExampleBytes) {
  struct Case {
    uint32_t seconds;
    uint8_t bytes[4];
  } cases[] = {
      {0, {0x00, 0x00, 0x21, 0x00}},          {315532799, {0x00, 0x00, 0x21, 0x00}},
      {951782400, {0x00, 0x00, 0x5D, 0x28}},  {1000000000, {0xD4, 0x0D, 0x29, 0x2B}},
      {1000000001, {0xD4, 0x0D, 0x29, 0x2B}},
  };
  for (const Case& c : cases) {
    DateTimeRec out{};
    SecToDateTime(c.seconds, &out);
    EXPECT_EQ(0, std::memcmp(c.bytes, out.bytes, 4)) << c.seconds;
  }
}

struct Chunk {
  uint32_t id;
  uint32_t count;
  uint32_t more;
  std::string text;
};

std::vector<Chunk> Chunks(const std::vector<Event>& events) {
  std::vector<Chunk> out;
  for (const Event& e : events) out.push_back({e.id, e.args.at(0), e.args.at(1), e.text});
  return out;
}

TEST(TextField, ChunksOfAtMost128WithMoreFlags) {
  struct Case {
    uint32_t length;
    std::vector<uint32_t> counts;
    std::vector<uint32_t> more;
  } cases[] = {
      {0, {0}, {0}},
      {1, {1}, {0}},
      {128, {128}, {0}},
      {129, {128, 1}, {1, 0}},
      {256, {128, 128}, {1, 0}},
      {257, {128, 128, 1}, {1, 1, 0}},
      {400, {128, 128, 128, 16}, {1, 1, 1, 0}},
  };
  std::string text;
  for (int i = 0; i < 400; ++i) text += static_cast<char>('A' + i % 26 + (i / 26 % 2) * 32);
  for (const Case& c : cases) {
    Session s(LinkedFilter());
    HandleVarField(text.data(), c.length, ProcOf(s.proc));
    std::vector<Chunk> chunks = Chunks(s.recorder.events);
    ASSERT_EQ(c.counts.size(), chunks.size()) << c.length;
    std::string joined;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(i == 0 ? SO_EMIT_TEXT_FIELD : SO_EMIT_TEXT_FIELD_MORE, chunks[i].id);
      EXPECT_EQ(c.counts[i], chunks[i].count) << c.length << " chunk " << i;
      EXPECT_EQ(c.more[i], chunks[i].more) << c.length << " chunk " << i;
      joined += chunks[i].text;
    }
    EXPECT_EQ(text.substr(0, c.length), joined);
  }
  // The second chunk of a 129-character text is its last character.
  Session s(LinkedFilter());
  HandleVarField(text.data(), 129, ProcOf(s.proc));
  ASSERT_EQ(2u, s.recorder.events.size());
  EXPECT_EQ(std::string(1, text[128]), s.recorder.events[1].text);
}

TEST(MemberRecord, NameSizeDateOwnerGroupInOrder) {
  EntryInfo info{};
  std::string name(130, 'n');
  std::memcpy(info.Name, name.data(), name.size());
  info.Size = 20000;
  info.MTime = 1000000000;
  info.Kind = '0';
  std::strcpy(info.Owner, "0001750");
  info.Group[0] = '\0';
  Session s(LinkedFilter());
  PutReadInfo(&info, ProcOf(s.proc));
  const std::vector<Event>& ev = s.recorder.events;
  ASSERT_EQ(6u, ev.size());
  EXPECT_EQ(SO_EMIT_TEXT_FIELD, ev[0].id);
  EXPECT_EQ(SO_EMIT_TEXT_FIELD_MORE, ev[1].id);
  EXPECT_EQ(name, ev[0].text + ev[1].text);
  EXPECT_EQ(SO_EMIT_FIELD_VALUE, ev[2].id);
  uint32_t size = 0;
  std::memcpy(&size, ev[2].text.data(), 4);
  EXPECT_EQ(20000u, size);
  EXPECT_EQ(SO_EMIT_FIELD_VALUE, ev[3].id);
  EXPECT_EQ(std::string("\xD4\x0D\x29\x2B", 4), ev[3].text);
  EXPECT_EQ(SO_EMIT_TEXT_FIELD, ev[4].id);
  EXPECT_EQ("0001750", ev[4].text);
  EXPECT_EQ(SO_EMIT_TEXT_FIELD, ev[5].id);  // an empty text is one call with count 0
  EXPECT_EQ((std::vector<uint32_t>{0, 0}), ev[5].args);
}

}  // namespace
}  // namespace taz::test
