// Hosts that hand the filter what it never produced or refuse what it
// offers: restored save data the stream never reported, file names longer
// than the filter keeps, output objects that take fewer bytes, progress
// routines that stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "archive_builder.h"
#include "hostile_support.h"
#include "raw_host.h"

namespace taz::hostile {
namespace {

using test::Session;

Bytes SaveData(uint32_t restart, uint32_t skip, uint16_t index) {
  Bytes save(TAZ_SAVE_SIZE);
  std::memcpy(save.data(), &restart, 4);
  std::memcpy(save.data() + 4, &skip, 4);
  std::memcpy(save.data() + 8, &index, 2);
  return save;
}

enum class Outcome { kEndsWithoutRecord, kAborts };

struct ForeignSave {
  const char* name;
  bool compressed;
  // RestartPos as an offset from the data start (3 or 0), or absolute.
  uint32_t restart;
  bool restart_absolute;
  uint32_t skip;
  uint16_t index;
  Outcome outcome;
  int32_t result;
};

constexpr uint32_t kPastEnd = 1u << 20;
const ForeignSave kForeignSaves[] = {
    {"plain_position_past_the_end", false, kPastEnd, false, 0, 4, Outcome::kEndsWithoutRecord, 1},
    {"compressed_restart_past_the_end", true, kPastEnd, false, 0, 4, Outcome::kEndsWithoutRecord,
     1},
    {"compressed_restart_past_the_end_with_skip", true, kPastEnd, false, 5000, 4,
     Outcome::kEndsWithoutRecord, 1},
    {"plain_skip_count_near_2_to_32", false, 0, false, 0xFFFFFF00u, 0, Outcome::kAborts, 1},
    {"plain_skip_count_2_to_32_minus_1", false, 0, false, 0xFFFFFFFFu, 0, Outcome::kAborts, 1},
    {"compressed_skip_count_near_2_to_32", true, 0, false, 0xFFFFFF00u, 0, Outcome::kAborts, 1},
    {"compressed_skip_count_past_the_data", true, 0, false, 20000, 0, Outcome::kAborts, 1},
    {"compressed_restart_inside_the_code_data", true, 40, false, 0, 4, Outcome::kAborts, 1},
    {"plain_entry_index_far_above_the_table", false, 0, false, 0, 60000, Outcome::kAborts, 1},
    {"plain_entry_index_65535", false, 0, false, 0, 65535, Outcome::kAborts, 1},
    {"compressed_entry_index_far_above_the_table", true, 0, false, 0, 60000, Outcome::kAborts, 1},
};

class ForeignSaveData : public ::testing::TestWithParam<ForeignSave> {};

TEST_P(ForeignSaveData, IsRefusedAndLeavesTheListedMembersIntact) {
  const ForeignSave& c = GetParam();
  const SmallArchive truth = MakeSmallArchive();
  Session s;
  ASSERT_EQ(s.Open(c.compressed ? Compress(truth.tar) : truth.tar,
                   c.compressed ? VW_TYPE_UNIX_COMPRESS : VW_TYPE_TAR),
            0);
  ASSERT_EQ(s.Read(), 0);
  const Bytes start = SaveData(c.compressed ? 3 : 0, 0, 0);
  ASSERT_EQ(test::Records(s.recorder.events).size(), 4u);

  uint32_t restart = c.restart_absolute ? c.restart : c.restart + (c.compressed ? 3 : 0);
  s.SetData(SaveData(restart, c.skip, c.index));
  s.recorder.Clear();
  size_t aborts_before = s.recorder.Count(SO_ABORT);
  EXPECT_EQ(s.Read(), c.result);
  size_t aborts = s.recorder.Count(SO_ABORT) - aborts_before;
  size_t ends = s.recorder.Count(SO_EMIT_BREAK) -
                static_cast<size_t>(std::count_if(
                    s.recorder.events.begin(), s.recorder.events.end(), [](const test::Event& e) {
                      return e.id == SO_EMIT_BREAK && e.args[0] != SO_BREAK_END_OF_LISTING;
                    }));
  if (c.outcome == Outcome::kAborts) {
    EXPECT_EQ(aborts, 1u);
  } else {
    EXPECT_EQ(aborts, 0u);
    EXPECT_EQ(ends, 1u);
  }
  // No member was recorded under an index the stream did not reach.
  for (const test::Event& e : s.recorder.events) {
    EXPECT_FALSE(e.id == SO_EMIT_BREAK && e.args[0] == SO_BREAK_END_OF_RECORD)
        << "a record was completed";
  }
  EXPECT_TRUE(s.Extract(c.index).aborted || c.index < 4);
  EXPECT_TRUE(s.Extract(4).aborted);

  // The members listed before are still there, and a save the stream made
  // still resumes the listing.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(s.Extract(i).bytes, truth.members[i].data) << i;
  s.SetData(start);
  s.recorder.Clear();
  EXPECT_EQ(s.Read(), 0);
  EXPECT_EQ(test::Records(s.recorder.events).size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Saves, ForeignSaveData, ::testing::ValuesIn(kForeignSaves),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostileHost, FileNamesAtAndPastTheKeptLengthAreCutTo255Bytes) {
  const Bytes lone = Compress(ToBytes("just some text, no archive"));
  for (size_t length : {255u, 256u, 1000u}) {
    SCOPED_TRACE(length);
    std::string name(length, 'n');
    for (size_t i = 0; i < length; ++i) name[i] = static_cast<char>('a' + i % 26);
    Session s;
    ASSERT_EQ(s.Open(lone, VW_TYPE_UNIX_COMPRESS, name.c_str()), 0);
    EXPECT_EQ(s.Read(), 0);
    auto records = test::Records(s.recorder.events);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].texts[0], name.substr(0, 255));
    // A tar archive opens under the same name.
    Session tar;
    EXPECT_EQ(tar.Open(MakeSmallArchive().tar, VW_TYPE_TAR, name.c_str()), 0);
  }
}

// An output object that takes fewer bytes than offered, and a progress
// routine that asks to stop, for an archive member and a lone file.
struct RefusingHost {
  const char* name;
  bool lone_file;
  uint32_t accept_first_write;  // bytes the first write takes; UINT32_MAX: all
  long stop_progress_at;        // -1: never
  size_t bytes_written;
  std::vector<uint32_t> percents;
};

const RefusingHost kRefusingHosts[] = {
    {"member_output_takes_100_of_8192", false, 100, -1, 100, {}},
    {"member_output_takes_nothing", false, 0, -1, 0, {}},
    {"member_progress_stops_at_once", false, UINT32_MAX, 0, 8192, {0, 100}},
    {"lone_file_output_takes_100_of_8192", true, 100, -1, 100, {0}},
    {"lone_file_progress_stops_at_once", true, UINT32_MAX, 0, 8192, {0}},
};

class RefusingHosts : public ::testing::TestWithParam<RefusingHost> {};

TEST_P(RefusingHosts, ExtractionReportsFailureAndWritesNoMore) {
  const RefusingHost& c = GetParam();
  const SmallArchive truth = MakeSmallArchive();
  // The lone file: the archive with its first header spoiled, so that the
  // decoded data is no tar archive.
  Bytes content = c.lone_file ? truth.tar : truth.members[3].data;
  if (c.lone_file) content[0] ^= 0x55;
  Session s;
  ASSERT_EQ(c.lone_file ? s.Open(Compress(content, 12), VW_TYPE_UNIX_COMPRESS)
                        : s.Open(truth.tar, VW_TYPE_TAR),
            0);
  ASSERT_EQ(s.Read(), 0);
  uint32_t index = c.lone_file ? 0 : 3;
  Session::Extraction x = s.Extract(index, c.stop_progress_at, [&](size_t nth, uint32_t offered) {
    return nth == 0 && c.accept_first_write != UINT32_MAX ? c.accept_first_write : offered;
  });
  EXPECT_FALSE(x.aborted);
  EXPECT_EQ(x.result, 1);
  EXPECT_EQ(x.bytes.size(), c.bytes_written);
  EXPECT_EQ(x.percents, c.percents);
  // A host that takes everything gets the whole member afterwards.
  Session::Extraction again = s.Extract(index);
  EXPECT_EQ(again.result, 0);
  EXPECT_EQ(again.bytes, content);
}

INSTANTIATE_TEST_SUITE_P(Hosts, RefusingHosts, ::testing::ValuesIn(kRefusingHosts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace taz::hostile
