// The listing: records, stopping and going on, save and restore.
#include <gtest/gtest.h>

#include "filter_fixture.h"
#include "taz/archive.h"
#include "taz/errors.h"
#include "test_support.h"

namespace {

using taz::Next;
using taz::Record;
using taz::test::TarMember;
using taz::test::TempDir;

std::vector<TarMember> numbered_members(int count, std::size_t size) {
  std::vector<TarMember> members;
  for (int i = 0; i < count; ++i) {
    members.push_back({.name = std::string("m").append(std::to_string(i)),
                       .data = taz::test::pattern(size, static_cast<unsigned>(i))});
  }
  return members;
}

std::vector<std::string> names(const std::vector<Record>& records) {
  std::vector<std::string> result;
  for (const Record& record : records) result.push_back(record.name);
  return result;
}

// The same members as a plain and as a compressed archive.
class ListingTest : public testing::TestWithParam<bool> {
 protected:
  std::filesystem::path make(const std::vector<TarMember>& members) {
    return taz::test::write_archive(dir_.path(), members, GetParam());
  }
  TempDir dir_;
};

TEST_P(ListingTest, RecordsCarryEveryField) {
  const auto path = make({{.name = "dir/a.txt",
                           .data = std::string(1000, 'x'),
                           .mtime = 1000000000,
                           .owner = "alice",
                           .group = "staff"},
                          {.name = "docs/", .type = '5'},
                          {.name = "empty", .data = "", .mtime = 951782400}});
  taz::Archive archive(taz::test::filter(), path);
  const std::vector<Record>& records = archive.all_records();
  ASSERT_EQ(records.size(), 2u) << "the directory is not listed";
  EXPECT_EQ(records[0].index, 0u);
  EXPECT_EQ(records[0].name, "dir/a.txt");
  EXPECT_EQ(records[0].size, 1000u);
  EXPECT_EQ(records[0].mtime, (taz::DateTime{2001, 9, 9, 1, 46, 40}));
  EXPECT_EQ(records[0].owner, "alice");
  EXPECT_EQ(records[0].group, "staff");
  EXPECT_EQ(records[1].index, 1u);
  EXPECT_EQ(records[1].name, "empty");
  EXPECT_EQ(records[1].size, 0u);
  EXPECT_EQ(records[1].mtime, (taz::DateTime{2000, 2, 29, 0, 0, 0}));
  // all_records() looked ahead; the listing itself still stands at the start.
  EXPECT_FALSE(archive.listing_complete());
  EXPECT_EQ(archive.next()->name, "dir/a.txt");
}

// Names past one 128-byte chunk arrive in pieces with the "more" flag.
TEST_P(ListingTest, LongNamesAreJoinedFromChunks) {
  const std::string name(100, 'n');
  const auto path = make({{.name = name, .prefix = std::string(27, 'a')},
                          {.name = name, .prefix = std::string(28, 'b')},
                          {.name = name, .prefix = std::string(155, 'c')}});
  taz::Archive archive(taz::test::filter(), path);
  const std::vector<Record>& records = archive.all_records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].name, std::string(27, 'a') + "/" + name);  // 128: one chunk
  EXPECT_EQ(records[1].name, std::string(28, 'b') + "/" + name);  // 129: two chunks
  EXPECT_EQ(records[2].name, (std::string(155, 'c') + "/" + name).substr(0, 255));
}

TEST_P(ListingTest, StopAndGoOn) {
  const auto path = make(numbered_members(5, 700));
  taz::Archive archive(taz::test::filter(), path);
  std::vector<Record> seen;
  auto take_two = [&](const Record& record) {
    seen.push_back(record);
    return seen.size() % 2 == 0 ? Next::kStop : Next::kContinue;
  };
  EXPECT_EQ(archive.list(take_two), taz::ListingEnd::kStopped);
  EXPECT_EQ(names(seen), (std::vector<std::string>{"m0", "m1"}));
  EXPECT_EQ(archive.list(take_two), taz::ListingEnd::kStopped);
  EXPECT_EQ(archive.list(take_two), taz::ListingEnd::kComplete);
  EXPECT_EQ(names(seen), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  for (std::uint32_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].index, i);
  // The end stays the end.
  EXPECT_EQ(archive.list(take_two), taz::ListingEnd::kComplete);
  EXPECT_FALSE(archive.next().has_value());
}

TEST_P(ListingTest, RestoreListsAgainFromTheSavedRecord) {
  const auto path = make(numbered_members(6, 3000));
  taz::Archive archive(taz::test::filter(), path);
  ASSERT_EQ(archive.next()->name, "m0");
  ASSERT_EQ(archive.next()->name, "m1");
  const taz::SavePoint after_m1 = archive.save();
  EXPECT_EQ(after_m1.next_index, 2u);
  while (archive.next()) {
  }
  ASSERT_TRUE(archive.listing_complete());

  archive.restore(after_m1);
  EXPECT_FALSE(archive.listing_complete());
  const std::optional<Record> again = archive.next();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->name, "m2");
  EXPECT_EQ(again->index, 2u);
  EXPECT_EQ(archive.next()->name, "m3");

  // Back to the very start.
  taz::Archive fresh(taz::test::filter(), path);
  const taz::SavePoint start = fresh.save();
  while (fresh.next()) {
  }
  fresh.restore(start);
  EXPECT_EQ(fresh.next()->name, "m0");
  EXPECT_EQ(fresh.records().size(), 6u) << "records are not duplicated by a second pass";
}

// Looking ahead (for an extraction or a name) leaves the caller's place.
TEST_P(ListingTest, LookingAheadKeepsTheListingPosition) {
  const auto path = make(numbered_members(4, 100));
  taz::Archive archive(taz::test::filter(), path);
  ASSERT_EQ(archive.next()->name, "m0");
  EXPECT_EQ(archive.record(3).name, "m3");
  EXPECT_EQ(archive.find("m2").index, 2u);
  EXPECT_EQ(archive.next()->name, "m1");
  EXPECT_EQ(archive.next()->index, 2u);
}

// Records handed out stay valid while the archive lists on and its own
// store of records grows (bound to references, as a caller may).
TEST_P(ListingTest, RecordsHandedOutOutliveTheListingGrowing) {
  const auto path = make(numbered_members(300, 1));
  taz::Archive archive(taz::test::filter(), path);
  const taz::Record& first = archive.record(0);
  const taz::Record& found = archive.find("m1");
  const std::vector<taz::Record>& early = archive.records();
  EXPECT_EQ(archive.record(299).name, "m299");  // the store grows past its first capacity
  const std::vector<taz::Record>& all = archive.all_records();
  EXPECT_EQ(first.name, "m0");
  EXPECT_EQ(found.name, "m1");
  EXPECT_EQ(early.size(), 2u);
  ASSERT_EQ(all.size(), 300u);
  EXPECT_EQ(all[150].name, "m150");
}

TEST_P(ListingTest, UnknownIndexAndNameAreErrors) {
  const auto path = make(numbered_members(3, 10));
  taz::Archive archive(taz::test::filter(), path);
  try {
    archive.record(3);
    FAIL();
  } catch (const taz::Error& e) {
    EXPECT_EQ(e.kind(), taz::ErrorKind::kOutOfRange);
    EXPECT_EQ(std::string(e.what()), path.string() + ": member 3 out of range (3 members)");
  }
  try {
    archive.find("m");
    FAIL();
  } catch (const taz::Error& e) {
    EXPECT_EQ(e.kind(), taz::ErrorKind::kNotFound);
  }
  EXPECT_EQ(archive.next()->name, "m0");
}

// An exception thrown by a record handler ends the call and comes out of it.
TEST_P(ListingTest, HandlerExceptionPropagates) {
  const auto path = make(numbered_members(3, 10));
  taz::Archive archive(taz::test::filter(), path);
  EXPECT_THROW(archive.list([](const Record&) -> Next { throw std::logic_error("mine"); }),
               std::logic_error);
  EXPECT_EQ(archive.next()->name, "m1") << "the first record was listed before the throw";
}

TEST_P(ListingTest, DamagedHeaderEndsTheListingWithAnError) {
  std::string tar = taz::test::tar_archive(numbered_members(3, 600));
  tar[2 * 1536 + 148] ^= 1;  // the third header's checksum
  const auto path = dir_ / "bad.tar";
  taz::test::write_file(path, GetParam() ? taz::test::compress_bytes(tar) : tar);
  taz::Archive archive(taz::test::filter(), path);
  std::vector<std::string> seen;
  try {
    archive.list([&](const Record& record) {
      seen.push_back(record.name);
      return Next::kContinue;
    });
    FAIL() << "the damage went unnoticed";
  } catch (const taz::Error& e) {
    EXPECT_EQ(e.kind(), taz::ErrorKind::kDamaged);
    EXPECT_EQ(std::string(e.what()),
              path.string() +
                  ": damaged archive: a block that is not a valid tar header ends the listing "
                  "(2 members listed)");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"m0", "m1"}));
  EXPECT_THROW(archive.all_records(), taz::Error);
  // What was listed is still there.
  taz::MemorySink sink;
  archive.extract(1, sink);
  EXPECT_EQ(sink.str(), taz::test::pattern(600, 1));
}

// Each way a listing can fail says which it is, with the members listed
// before it, and those members stay extractable.
TEST(ListingFailures, SayWhichFailureAfterTheMembersBefore) {
  TempDir dir;
  const std::vector<TarMember> members = numbered_members(5, 30000);
  const std::string tar = taz::test::tar_archive(members);
  const std::size_t member_blocks = 512 + 30208;  // header and padded data
  const std::string z = taz::test::compress_bytes(tar);
  std::string bad_checksum = tar;
  bad_checksum[2 * member_blocks + 148] ^= 1;
  std::string bad_codes = z;
  for (std::size_t i = z.size() / 2; i < z.size() / 2 + 64; ++i) bad_codes[i] = '\xFF';
  struct Case {
    const char* what;
    std::string bytes;
    taz::ErrorKind kind;
    std::string message;  // empty: only the start of it is fixed
    std::size_t listed;
  } cases[] = {
      // The cut of a new user: the compressed file itself cut inside the
      // second member's data.
      {"compressed file cut inside a member", z.substr(0, z.size() * 2 / 5),
       taz::ErrorKind::kTruncated, "", 0},
      {"compressed data cut inside the third member",
       taz::test::compress_bytes(tar.substr(0, 2 * member_blocks + 20000)),
       taz::ErrorKind::kTruncated, "ends inside an entry (2 members listed; it is cut short)", 2},
      {"compressed data cut inside the third header",
       taz::test::compress_bytes(tar.substr(0, 2 * member_blocks + 100)),
       taz::ErrorKind::kTruncated, "ends inside an entry (2 members listed; it is cut short)", 2},
      // A plain member's data is passed over by seeking: the cut member is
      // listed, and its extraction fails.
      {"plain, cut inside the third member", tar.substr(0, 2 * member_blocks + 20000),
       taz::ErrorKind::kTruncated,
       "ends inside a member's data (3 members listed; it is cut short)", 3},
      {"plain, cut inside the third member's last padding", tar.substr(0, 3 * member_blocks - 100),
       taz::ErrorKind::kTruncated,
       "ends inside a member's data (3 members listed; it is cut short)", 3},
      {"plain, cut inside the third header", tar.substr(0, 2 * member_blocks + 100),
       taz::ErrorKind::kTruncated, "ends inside a block (2 members listed; it is cut short)", 2},
      {"plain, bad checksum", bad_checksum, taz::ErrorKind::kDamaged,
       "damaged archive: a block that is not a valid tar header ends the listing (2 members "
       "listed)",
       2},
      {"compressed, undecodable codes", bad_codes, taz::ErrorKind::kDamaged, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir / "archive";
    taz::test::write_file(path, c.bytes);
    taz::Archive archive(taz::test::filter(), path);
    std::vector<std::string> seen;
    try {
      archive.list([&](const Record& record) {
        seen.push_back(record.name);
        return Next::kContinue;
      });
      ADD_FAILURE() << "the listing ended without an error";
      continue;
    } catch (const taz::Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      const std::string prefix = path.string() + ": ";
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), prefix + c.message);
        EXPECT_EQ(seen.size(), c.listed);
      } else {
        // The members listed are named in the message.
        EXPECT_NE(std::string(e.what()).find("(" + std::to_string(seen.size()) + " member"),
                  std::string::npos)
            << e.what();
        EXPECT_LT(seen.size(), 5u);
      }
    }
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], members[i].name);
    // The members before the failure extract whole (a plain member cut
    // short is listed but cannot be extracted).
    const bool last_is_cut = c.kind == taz::ErrorKind::kTruncated && seen.size() == 3;
    for (std::size_t i = 0; i + (last_is_cut ? 1 : 0) < seen.size(); ++i) {
      taz::MemorySink sink;
      archive.extract(static_cast<std::uint32_t>(i), sink);
      EXPECT_EQ(sink.str(), members[i].data) << "member " << i;
    }
    // The same error again, without listing anew.
    EXPECT_THROW(archive.list({}), taz::Error);
  }
}

// Data that ends right after a whole member, without the end-of-archive
// block (many writers leave it out): the listing is complete, every member
// extracts, and the archive says what was missing.
TEST(ListingEnd, NoEndBlockIsCompleteWithAWarning) {
  TempDir dir;
  const std::vector<TarMember> members = numbered_members(5, 30000);
  const std::string tar = taz::test::tar_archive(members);
  const std::string no_end = tar.substr(0, tar.size() - 1024);
  const std::size_t member_blocks = 512 + 30208;
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t members;
    bool warned;  // false: a zero block is an end-of-archive block
  } cases[] = {
      {"plain", no_end, 5, true},
      {"plain, one end block of two", tar.substr(0, tar.size() - 512), 5, false},
      {"compressed", taz::test::compress_bytes(no_end), 5, true},
      {"compressed at width 12", taz::test::compress_bytes(no_end, 12), 5, true},
      {"plain, after the first member", tar.substr(0, member_blocks), 1, true},
      {"compressed, after the first member",
       taz::test::compress_bytes(tar.substr(0, member_blocks)), 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir / "archive";
    taz::test::write_file(path, c.bytes);
    taz::Archive archive(taz::test::filter(), path);
    std::size_t seen = 0;
    EXPECT_EQ(archive.list([&](const Record&) {
      ++seen;
      return Next::kContinue;
    }),
              taz::ListingEnd::kComplete);
    const std::size_t expected = c.members;
    EXPECT_EQ(seen, expected);
    if (!c.warned) {
      EXPECT_EQ(archive.warning(), "");
    } else {
      EXPECT_EQ(archive.warning(), path.string() + ": ends without the end-of-archive block (" +
                                       std::to_string(expected) +
                                       (expected == 1 ? " member" : " members") + " listed)");
    }
    EXPECT_EQ(archive.all_records().size(), expected);
    for (std::uint32_t i = 0; i < expected; ++i) {
      taz::MemorySink sink;
      archive.extract(i, sink);
      EXPECT_EQ(sink.str(), members[i].data);
    }
  }
}

// An intact archive of more members than the 16-bit member index numbers:
// the first 65535 are listed and extractable, and the error says why the
// listing stops there.
TEST(ListingFailures, MoreThan65535MembersSayWhyTheListingStops) {
  TempDir dir;
  std::vector<TarMember> members;
  for (int i = 0; i < 65537; ++i)
    members.push_back({.name = std::string("f").append(std::to_string(i))});
  members[65534].data = "the last one listed";
  const auto path = dir / "many.tar";
  taz::test::write_file(path, taz::test::tar_archive(members, false));
  taz::OpenOptions options;
  options.keep_records = false;
  taz::Archive archive(taz::test::filter(), path, options);
  std::uint32_t listed = 0;
  try {
    archive.list([&](const Record&) {
      ++listed;
      return Next::kContinue;
    });
    FAIL() << "the listing ended without an error";
  } catch (const taz::Error& e) {
    EXPECT_EQ(e.kind(), taz::ErrorKind::kTooManyMembers);
    EXPECT_EQ(std::string(e.what()),
              path.string() +
                  ": has more than 65535 members: the first 65535 are listed and extractable "
                  "(the member index is 16 bits)");
  }
  EXPECT_EQ(listed, 65535u);
  taz::MemorySink sink;
  archive.extract(65534, sink);
  EXPECT_EQ(sink.str(), "the last one listed");
}

// An archive opened not to keep its records still lists and extracts by
// index; what needs the records kept says so instead of answering wrongly.
TEST_P(ListingTest, RecordsNotKeptStillListAndExtract) {
  const std::vector<TarMember> members = numbered_members(5, 700);
  const auto path = make(members);
  taz::OpenOptions options;
  options.keep_records = false;
  taz::Archive archive(taz::test::filter(), path, options);
  std::vector<std::string> listed;
  archive.list([&](const Record& record) {
    listed.push_back(record.name);
    return Next::kContinue;
  });
  EXPECT_EQ(listed, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  EXPECT_TRUE(archive.records().empty());
  for (std::uint32_t i : {4u, 0u, 2u}) {
    taz::MemorySink sink;
    EXPECT_EQ(archive.extract(i, sink), 700u);
    EXPECT_EQ(sink.str(), members[i].data);
  }
  taz::MemorySink sink;
  try {
    archive.extract(5, sink);
    ADD_FAILURE() << "member 5 extracted";
  } catch (const taz::Error& e) {
    EXPECT_EQ(e.kind(), taz::ErrorKind::kOutOfRange);
  }
  for (const auto& needs_records :
       std::vector<std::function<void()>>{[&] { archive.record(0); }, [&] { archive.find("m1"); },
                                          [&] { archive.all_records(); }}) {
    try {
      needs_records();
      ADD_FAILURE() << "answered without the records";
    } catch (const taz::Error& e) {
      EXPECT_EQ(e.kind(), taz::ErrorKind::kNotKept);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndCompressed, ListingTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "compressed" : "plain";
                         });

// Save points come only from compressed archives, once enough data has been
// read in one call; stopping at one ends the call right after a record.
TEST(SavePointTest, CompressedArchivesOfferSavePoints) {
  TempDir dir;
  const std::string tar = taz::test::tar_archive(numbered_members(40, 4000));
  taz::test::write_file(dir / "a.tar.Z", taz::test::compress_bytes(tar));
  taz::test::write_file(dir / "a.tar", tar);

  taz::Archive plain(taz::test::filter(), dir / "a.tar");
  int plain_points = 0;
  plain.list({}, [&] {
    ++plain_points;
    return Next::kContinue;
  });
  EXPECT_EQ(plain_points, 0);

  taz::Archive compressed(taz::test::filter(), dir / "a.tar.Z");
  std::vector<std::uint32_t> points_after;  // index of the record before each save point
  std::uint32_t last = 0;
  EXPECT_EQ(compressed.list(
                [&](const Record& record) {
                  last = record.index;
                  return Next::kContinue;
                },
                [&] {
                  points_after.push_back(last);
                  return points_after.size() == 3 ? Next::kStop : Next::kContinue;
                }),
            taz::ListingEnd::kStopped);
  ASSERT_EQ(points_after.size(), 3u);
  EXPECT_GE(points_after[0], 2u) << "no save point before the third record of a call";
  // Each record after the first save point is followed by one.
  EXPECT_EQ(points_after[1], points_after[0] + 1);
  EXPECT_EQ(points_after[2], points_after[0] + 2);
  // The next call goes on with the record after the save point.
  EXPECT_EQ(compressed.next()->index, points_after[2] + 1);
}

}  // namespace
