// Archives with more members than the location table holds: 40000 members
// are all listed and extractable; of 70000 the listing ends at the table's
// limit of 65535 with SOAbort and result 1, the members before it intact.
// And save points past the limit of the count that offers them.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "archive_builder.h"
#include "linked_filter.h"
#include "raw_host.h"
#include "taz_proc.h"

namespace taz::hostile {
namespace {

using test::Session;

constexpr uint32_t kTableLimit = 65535;

std::string MemberName(uint32_t i) {
  char name[16];
  std::snprintf(name, sizeof(name), "m%05u", i);
  return name;
}

// Every 1000th member holds its own name, so that an extraction shows that
// it found the member asked for; the others are empty (one block each).
Bytes MemberData(uint32_t i) { return i % 1000 == 0 ? ToBytes(MemberName(i)) : Bytes{}; }

const Bytes& Archive(uint32_t members, bool compressed) {
  static std::map<std::pair<uint32_t, bool>, Bytes> cache;
  auto key = std::make_pair(members, compressed);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  TarWriter w;
  w.bytes().reserve((members + 200) * 512);
  for (uint32_t i = 0; i < members; ++i) w.Add(PosixFile(MemberName(i)), MemberData(i));
  w.End();
  // Clear codes every 20000 codes keep the restart points close together,
  // so that going back to any member decodes little.
  Bytes bytes = compressed ? Compress(w.bytes(), 16, true, 20000) : w.bytes();
  return cache.emplace(key, std::move(bytes)).first->second;
}

struct ManyMembers {
  const char* name;
  uint32_t members;
  bool compressed;
};

const ManyMembers kCases[] = {
    {"plain_40000", 40000, false},
    {"compressed_40000", 40000, true},
    {"plain_70000", 70000, false},
    {"compressed_70000", 70000, true},
};

class ManyMembersTest : public ::testing::TestWithParam<ManyMembers> {};

TEST_P(ManyMembersTest, ListsUpToTheTableLimitAndExtractsWhatItListed) {
  const ManyMembers& c = GetParam();
  Session s(test::LinkedFilter());
  ASSERT_EQ(
      s.Open(Archive(c.members, c.compressed), c.compressed ? VW_TYPE_UNIX_COMPRESS : VW_TYPE_TAR),
      0);
  const bool over = c.members > kTableLimit;
  const uint32_t listed = over ? kTableLimit : c.members;
  EXPECT_EQ(s.Read(), over ? 1 : 0);
  EXPECT_EQ(s.recorder.Count(SO_ABORT), over ? 1u : 0u);
  EXPECT_EQ(s.recorder.break_count[SO_BREAK_END_OF_RECORD], listed);
  EXPECT_EQ(s.recorder.break_count[SO_BREAK_END_OF_LISTING], over ? 0u : 1u);
  auto records = test::Records(s.recorder.events);
  ASSERT_EQ(records.size(), listed);
  for (uint32_t i = 0; i < listed; ++i) {
    ASSERT_EQ(records[i].texts[0], MemberName(i)) << i;
  }
  const TazProc* p = test::ProcOf(s.proc);
  EXPECT_EQ(p->LocCount, listed);
  EXPECT_EQ(p->LocCapacity, over || c.members > 32768 ? kTableLimit : 32768);
  if (over) {
    // The record of member 65535 was delivered before the table refused it;
    // the save data has moved past it, the index has not.
    EXPECT_EQ(p->EntryIndex, kTableLimit);
  }

  s.recorder.Clear();  // each extraction looks for a new abort among the events

  // Plain: every member; compressed: a spread of them, each decoded again
  // from the restart point before it.
  const uint32_t step = c.compressed ? 997 : 1;
  std::vector<uint32_t> indices;
  for (uint32_t i = 0; i < listed; i += step) indices.push_back(i);
  for (uint32_t i = 0; i < listed; i += 1000) indices.push_back(i);
  indices.push_back(listed - 1);
  for (uint32_t i : indices) {
    Session::Extraction x = s.Extract(i);
    ASSERT_FALSE(x.aborted) << i;
    ASSERT_EQ(x.result, 0) << i;
    ASSERT_EQ(x.bytes, MemberData(i)) << i;
  }
  EXPECT_TRUE(s.Extract(listed).aborted);
  EXPECT_TRUE(s.Extract(0xFFFFFFFFu).aborted);
}

INSTANTIATE_TEST_SUITE_P(Archives, ManyMembersTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A compressed listing offers a save point after every record once enough
// blocks have passed; the count of records it keeps for that saturates at
// 32767 instead of wrapping, so save points keep coming in a listing of
// 40000 members, and a host that stops at one far past the 32767th and
// resumes from its save data goes on with the next member.
TEST(ManyMembersSavePoints, KeepComingPastTheCounterLimitAndResumeExactly) {
  constexpr uint32_t kMembers = 40000;
  constexpr size_t kStopAt = 39000;  // the save point to stop at
  Session s(test::LinkedFilter());
  ASSERT_EQ(s.Open(Archive(kMembers, true), VW_TYPE_UNIX_COMPRESS), 0);
  s.recorder.answer = [](uint32_t type, size_t nth) {
    return type == SO_BREAK_SAVE_POINT && nth == kStopAt ? 1u : 0u;
  };
  EXPECT_EQ(s.Read(), 0);
  ASSERT_EQ(s.recorder.break_count[SO_BREAK_SAVE_POINT], kStopAt + 1) << "save points stopped";
  EXPECT_EQ(s.recorder.break_count[SO_BREAK_END_OF_LISTING], 0u);
  const size_t first_part = test::Records(s.recorder.events).size();
  // One save point after each record from early on: the stop came late.
  EXPECT_GT(first_part, kStopAt);
  EXPECT_LT(first_part, kMembers);

  const std::vector<uint8_t> save = s.GetData();
  s.recorder.Clear();
  s.recorder.answer = nullptr;
  s.SetData(save);
  EXPECT_EQ(s.Read(), 0);
  const auto rest = test::Records(s.recorder.events);
  ASSERT_EQ(first_part + rest.size(), kMembers);
  for (size_t i = 0; i < rest.size(); ++i) {
    ASSERT_EQ(rest[i].texts[0], MemberName(static_cast<uint32_t>(first_part + i))) << i;
  }
  EXPECT_EQ(s.recorder.break_count[SO_BREAK_END_OF_LISTING], 1u);
}

}  // namespace
}  // namespace taz::hostile
