// The listing: records, breaks, save points, stopping, resuming, failures.
#include <gtest/gtest.h>

#include <cstdio>

#include "stream_fixtures.h"

namespace taz::test {
namespace {

// The default mtime of the fixtures, 1000000000, packed.
const std::string kPackedMtime("\xD4\x0D\x29\x2B", 4);

std::string FullName(const Member& m, bool posix) {
  if (!m.shown.empty()) return m.shown;
  const TarEntry& e = m.entry;
  return posix && !e.prefix.empty() ? e.prefix + "/" + e.name : e.name;
}

std::string IdText(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "%07o", id);
  return text;
}

void ExpectRecords(const std::vector<Member>& members, const std::vector<Record>& records,
                   bool posix, const char* what) {
  std::vector<Member> listed = Listed(members);
  ASSERT_EQ(listed.size(), records.size()) << what;
  for (size_t i = 0; i < listed.size(); ++i) {
    const TarEntry& e = listed[i].entry;
    const Record& r = records[i];
    ASSERT_EQ(3u, r.texts.size()) << what << " record " << i;
    ASSERT_EQ(2u, r.values.size()) << what << " record " << i;
    EXPECT_EQ(FullName(listed[i], posix), r.texts[0]) << what << " record " << i;
    EXPECT_EQ(listed[i].data.size(), r.Size()) << what << " record " << i;
    EXPECT_EQ(kPackedMtime, r.values[1]) << what << " record " << i;
    EXPECT_EQ(posix ? e.owner : IdText(e.uid), r.texts[1]) << what << " record " << i;
    EXPECT_EQ(posix ? e.group : IdText(e.gid), r.texts[2]) << what << " record " << i;
  }
}

// Breaks of one uninterrupted listing: 5 after each record, 9 after it in a
// compressed archive from the third record on once more than 150 blocks
// (headers and data) were passed, 2 at the end.
std::vector<uint32_t> ExpectedBreaks(const std::vector<Member>& members, bool compressed) {
  std::vector<uint32_t> breaks;
  uint32_t blocks = 0;
  int records = 0;
  for (const Member& m : members) {
    blocks += static_cast<uint32_t>((m.data.size() + 511) / 512) + 1;
    if (!m.listed()) continue;
    breaks.push_back(5);
    if (compressed && records++ > 1 && blocks > 150) breaks.push_back(9);
  }
  breaks.push_back(2);
  return breaks;
}

// The archive bytes of a variant; nullopt when compress is missing.
std::optional<Bytes> Make(const std::vector<Member>& members, const Variant& v,
                          bool end_block = true) {
  Bytes tar = Build(members, end_block);
  if (v.bits == 0) return tar;
  return CompressBytes(tar, v.bits);
}

#define MAKE_OR_SKIP(out, members, variant, ...)               \
  auto out##_made = Make((members), (variant), ##__VA_ARGS__); \
  if (!out##_made) GTEST_SKIP() << "compress(1) not in PATH";  \
  Bytes out = std::move(*out##_made)

TEST(Listing, RegularFilesOnlyEachEndedByBreak5) {
  for (const Variant& v : kVariants) {
    std::vector<Member> members = MixedMembers(v.posix);
    members[3].entry.prefix = "deep/er";  // a prefix counts in POSIX archives only
    MAKE_OR_SKIP(archive, members, v);
    Session s;
    ASSERT_EQ(0, s.Open(archive, TypeOf(archive))) << v.what;
    EXPECT_EQ(0, s.Read()) << v.what;
    ExpectRecords(members, Records(s.recorder.events), v.posix, v.what);
    EXPECT_EQ(ExpectedBreaks(members, v.bits != 0), Breaks(s.recorder.events)) << v.what;
    EXPECT_EQ(0u, s.recorder.Count(SO_ABORT)) << v.what;
    EXPECT_EQ(Listed(members).size(), Decode(s.GetData()).index) << v.what;
    // The location table holds each listed member under its index.
    for (size_t i = 0; i < Listed(members).size(); ++i) {
      Session::Extraction x = s.Extract(static_cast<uint32_t>(i));
      EXPECT_EQ(ToBytes(Listed(members)[i].data), x.bytes) << v.what << " member " << i;
    }
  }
}

std::vector<Member> ManyMembers(size_t count, size_t size) {
  std::vector<Member> members;
  for (size_t i = 0; i < count; ++i) {
    members.push_back(
        File(std::string("m").append(std::to_string(i)), size + i * 37, static_cast<uint32_t>(i)));
    if (i == 3) members.push_back(Entry("sub/", '5'));
  }
  return members;
}

TEST(Listing, SavePointsFromThirdRecordAfter150Blocks) {
  // A first member of 201 blocks: the block rule holds at once, the record
  // rule only from the third record.
  std::vector<Member> big_first = {File("big", 100 * 1024, 1), File("b", 10, 2), Entry("d/", '5'),
                                   File("c", 10, 3),           File("e", 10, 4), File("f", 0, 5)};
  // Members of 21 or 22 blocks: the block rule decides.
  std::vector<Member> small = ManyMembers(10, 10 * 1024);
  Bytes z_big, z_small;
  TAZ_COMPRESS_OR_SKIP(z_big, Build(big_first), 16);
  TAZ_COMPRESS_OR_SKIP(z_small, Build(small), 16);

  Session s;
  ASSERT_EQ(0, s.Open(z_big, VW_TYPE_UNIX_COMPRESS));
  EXPECT_EQ(0, s.Read());
  EXPECT_EQ((std::vector<uint32_t>{5, 5, 5, 9, 5, 9, 5, 9, 2}), Breaks(s.recorder.events));

  Session t;
  ASSERT_EQ(0, t.Open(z_small, VW_TYPE_UNIX_COMPRESS));
  EXPECT_EQ(0, t.Read());
  EXPECT_EQ(ExpectedBreaks(small, true), Breaks(t.recorder.events));
  std::vector<uint32_t> breaks = Breaks(t.recorder.events);
  EXPECT_EQ(4, std::count(breaks.begin(), breaks.end(), 9u)) << "from the seventh member on";

  // Exactly 150 blocks after the third record is not enough; 151 after the
  // fourth is.
  std::vector<Member> boundary = {File("p", 48 * 512, 6), File("q", 49 * 512, 7),
                                  File("r", 50 * 512, 8), File("s", 0, 9)};
  Bytes z_boundary;
  TAZ_COMPRESS_OR_SKIP(z_boundary, Build(boundary), 16);
  Session b;
  ASSERT_EQ(0, b.Open(z_boundary, VW_TYPE_UNIX_COMPRESS));
  EXPECT_EQ(0, b.Read());
  EXPECT_EQ((std::vector<uint32_t>{5, 5, 5, 5, 9, 2}), Breaks(b.recorder.events));

  // Plain archives never get a save point.
  Session u;
  ASSERT_EQ(0, u.Open(Build(big_first), VW_TYPE_TAR));
  EXPECT_EQ(0, u.Read());
  EXPECT_EQ((std::vector<uint32_t>{5, 5, 5, 5, 5, 2}), Breaks(u.recorder.events));
}

TEST(Listing, SavePointCountersStartAfreshEachCall) {
  std::vector<Member> members = ManyMembers(14, 10 * 1024);
  Bytes z;
  TAZ_COMPRESS_OR_SKIP(z, Build(members), 16);
  Session s;
  ASSERT_EQ(0, s.Open(z, VW_TYPE_UNIX_COMPRESS));
  // Stop at the first save point; the next call counts records and blocks
  // from zero again.
  s.recorder.answer = [](uint32_t type, size_t) { return type == 9 ? 1u : 0u; };
  EXPECT_EQ(0, s.Read());
  std::vector<uint32_t> first = Breaks(s.recorder.events);
  ASSERT_EQ(9u, first.back());
  size_t listed = static_cast<size_t>(std::count(first.begin(), first.end(), 5u));
  EXPECT_EQ(listed, Decode(s.GetData()).index) << "a stop at break 9 keeps the member listed";
  s.recorder.answer = nullptr;
  s.recorder.Clear();
  EXPECT_EQ(0, s.Read());
  // The members after the last one listed.
  size_t position = 0;
  for (size_t seen = 0; seen < listed; ++position) seen += members[position].listed();
  std::vector<Member> rest(members.begin() + static_cast<long>(position), members.end());
  EXPECT_EQ(ExpectedBreaks(rest, true), Breaks(s.recorder.events));
}

TEST(Listing, StopAtBreak5SavesNextHeaderAndNextCallGoesOn) {
  std::vector<Member> members = {File("a", 1000, 1), File("b", 0, 2), Entry("d/", '5'),
                                 File("c", 3000, 3), File("e", 512, 4)};
  TarWriter w;
  for (const Member& m : members) w.Add(m.entry, m.data);
  w.End();
  const std::vector<size_t>& headers = w.header_offsets();
  for (int bits : {0, 16}) {
    Bytes archive = w.bytes();
    if (bits != 0) TAZ_COMPRESS_OR_SKIP(archive, w.bytes(), bits);
    Session s;
    ASSERT_EQ(0, s.Open(archive, TypeOf(archive)));
    s.recorder.answer = [](uint32_t, size_t) { return 1u; };
    // The position after each record names the header that follows the
    // member: plain files as a file offset, compressed ones (without a
    // clear code this early) as a count of decoded bytes after the data start.
    std::vector<size_t> next_header = {headers[1], headers[2], headers[4], w.bytes().size() - 1024};
    for (size_t call = 0; call < 4; ++call) {
      s.recorder.Clear();
      EXPECT_EQ(0, s.Read()) << "call " << call;
      EXPECT_EQ((std::vector<uint32_t>{5}), Breaks(s.recorder.events)) << "call " << call;
      std::vector<Record> records = Records(s.recorder.events);
      ASSERT_EQ(1u, records.size());
      EXPECT_EQ(Listed(members)[call].entry.name, records[0].texts.at(0));
      SavePos want = bits == 0 ? SavePos{static_cast<uint32_t>(next_header[call]), 0,
                                         static_cast<uint16_t>(call + 1)}
                               : SavePos{3, static_cast<uint32_t>(next_header[call]),
                                         static_cast<uint16_t>(call + 1)};
      EXPECT_EQ(want, Decode(s.GetData())) << "bits " << bits << " call " << call;
    }
    s.recorder.Clear();
    EXPECT_EQ(0, s.Read());
    EXPECT_EQ((std::vector<uint32_t>{2}), Breaks(s.recorder.events));
  }
}

// Lists in calls that stop at every k-th break 5 or 9; returns all records.
std::vector<Record> ListStoppingEvery(Session& s, size_t k, size_t* calls) {
  size_t seen = 0;
  s.recorder.answer = [&](uint32_t, size_t) { return ++seen % k == 0 ? 1u : 0u; };
  s.recorder.Clear();
  *calls = 0;
  for (;;) {
    size_t before = s.recorder.events.size();
    int32_t result = s.Read();
    ++*calls;
    EXPECT_EQ(0, result);
    std::vector<Event> tail(s.recorder.events.begin() + static_cast<long>(before),
                            s.recorder.events.end());
    std::vector<uint32_t> breaks = Breaks(tail);
    if (breaks.empty() || breaks.back() == 2 || *calls > 1000) break;
  }
  s.recorder.answer = nullptr;
  return Records(s.recorder.events);
}

TEST(Listing, StoppingAtAnyBreakGivesTheSameRecords) {
  std::vector<Member> members = ManyMembers(16, 9000);
  for (int bits : {0, 16, 12}) {
    Bytes archive = Build(members);
    if (bits != 0) TAZ_COMPRESS_OR_SKIP(archive, Build(members), bits);
    Session whole;
    ASSERT_EQ(0, whole.Open(archive, TypeOf(archive)));
    ASSERT_EQ(0, whole.Read());
    std::vector<Record> all = Records(whole.recorder.events);
    ASSERT_EQ(16u, all.size());
    for (size_t k = 1; k <= 5; ++k) {
      Session s;
      ASSERT_EQ(0, s.Open(archive, TypeOf(archive)));
      size_t calls = 0;
      std::vector<Record> records = ListStoppingEvery(s, k, &calls);
      ASSERT_EQ(all.size(), records.size()) << "bits " << bits << " k " << k;
      for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].texts, records[i].texts) << "bits " << bits << " k " << k << " " << i;
        EXPECT_EQ(all[i].values, records[i].values) << "bits " << bits << " k " << k << " " << i;
      }
      EXPECT_GT(calls, 16 / k) << "the host's stops ended calls";
      EXPECT_EQ(16u, Decode(s.GetData()).index);
      Session::Extraction x = s.Extract(15);
      EXPECT_EQ(ToBytes(Listed(members)[15].data), x.bytes) << "bits " << bits << " k " << k;
    }
  }
}

TEST(Listing, RestoredSaveListsFromTheMemberAfterIt) {
  std::vector<Member> members = ManyMembers(8, 3000);
  for (int bits : {0, 16}) {
    Bytes archive = Build(members);
    if (bits != 0) TAZ_COMPRESS_OR_SKIP(archive, Build(members), bits);
    Session s;
    ASSERT_EQ(0, s.Open(archive, TypeOf(archive)));
    std::vector<std::vector<uint8_t>> saves = {s.GetData()};
    s.recorder.answer = [&](uint32_t type, size_t) {
      if (type == 5) saves.push_back(s.GetData());
      return 0u;
    };
    ASSERT_EQ(0, s.Read());
    s.recorder.answer = nullptr;
    std::vector<Record> all = Records(s.recorder.events);
    ASSERT_EQ(8u, all.size());
    ASSERT_EQ(9u, saves.size());
    for (size_t i = 0; i < saves.size(); ++i) EXPECT_EQ(i, Decode(saves[i]).index);

    for (size_t from : {size_t{2}, size_t{0}, size_t{7}, size_t{5}}) {
      s.SetData(saves[from]);
      s.recorder.Clear();
      std::vector<uint16_t> indices;
      s.recorder.answer = [&](uint32_t type, size_t) {
        if (type == 5) indices.push_back(Decode(s.GetData()).index);
        return 0u;
      };
      ASSERT_EQ(0, s.Read()) << "bits " << bits << " from " << from;
      s.recorder.answer = nullptr;
      std::vector<Record> again = Records(s.recorder.events);
      ASSERT_EQ(all.size() - from, again.size()) << "bits " << bits << " from " << from;
      for (size_t i = 0; i < again.size(); ++i) {
        EXPECT_EQ(all[from + i].texts, again[i].texts) << "bits " << bits << " from " << from;
        EXPECT_EQ(from + i + 1, indices[i]) << "a member keeps its index";
      }
    }
    // Nothing was recorded twice: the table still ends at index 8 and each
    // index still names its own member.
    EXPECT_TRUE(s.Extract(8).aborted) << "bits " << bits;
    for (uint32_t i : {7u, 0u, 4u}) {
      EXPECT_EQ(ToBytes(members[i < 4 ? i : i + 1].data), s.Extract(i).bytes) << "bits " << bits;
    }
  }
}

TEST(Listing, EndsWithoutEndBlockOrAtBadHeader) {
  std::vector<Member> three = {File("a", 700, 1), File("b", 0, 2), File("c", 1200, 3)};
  Block bad = HeaderBlock(File("bad", 0, 4).entry);
  bad[0] = 'B';  // the checksum no longer matches
  TarWriter with_bad;
  with_bad.Add(three[0].entry, three[0].data).Add(three[1].entry, three[1].data).AddRaw(bad);
  with_bad.Add(three[2].entry, three[2].data).End();
  Block huge = HeaderBlock(File("huge", 0, 5).entry);
  PutText(huge, tar::kSize, 12, "40000000000");  // 2^32: beyond the interface's sizes
  Seal(huge);
  TarWriter with_huge;
  with_huge.Add(three[0].entry, three[0].data).AddRaw(huge).End();

  struct Case {
    const char* what;
    Bytes tar;
    size_t records;
  } cases[] = {
      {"no end block", Build(three, false), 3},
      {"bad checksum after two members", with_bad.bytes(), 2},
      {"size field of 2^32", with_huge.bytes(), 1},
  };
  for (const Case& c : cases) {
    for (int bits : {0, 16}) {
      Bytes archive = c.tar;
      if (bits != 0) TAZ_COMPRESS_OR_SKIP(archive, c.tar, bits);
      Session s;
      ASSERT_EQ(0, s.Open(archive, TypeOf(archive))) << c.what;
      EXPECT_EQ(1, s.Read()) << c.what << " bits " << bits;
      EXPECT_EQ(c.records, Records(s.recorder.events).size()) << c.what << " bits " << bits;
      std::vector<uint32_t> breaks = Breaks(s.recorder.events);
      ASSERT_FALSE(breaks.empty());
      EXPECT_EQ(2u, breaks.back()) << c.what;
      EXPECT_EQ(c.records, static_cast<size_t>(std::count(breaks.begin(), breaks.end(), 5u)));
      EXPECT_EQ(0u, s.recorder.Count(SO_ABORT)) << c.what << " bits " << bits;
    }
  }
}

TEST(Listing, EndBlockIsReadAgainByAFurtherCall) {
  std::vector<Member> members = {File("a", 10, 1), File("b", 20, 2)};
  for (int bits : {0, 16}) {
    Bytes archive = Build(members);
    if (bits != 0) TAZ_COMPRESS_OR_SKIP(archive, Build(members), bits);
    Session s;
    ASSERT_EQ(0, s.Open(archive, TypeOf(archive)));
    ASSERT_EQ(0, s.Read());
    for (int again = 0; again < 2; ++again) {
      s.recorder.Clear();
      EXPECT_EQ(0, s.Read());
      EXPECT_EQ((std::vector<uint32_t>{2}), Breaks(s.recorder.events));
      EXPECT_TRUE(Records(s.recorder.events).empty());
      EXPECT_EQ(2u, Decode(s.GetData()).index);
    }
  }
}

TEST(Listing, ReadFailuresAbort) {
  std::vector<Member> members = ManyMembers(6, 20000);
  // A plain read that delivers less than a block.
  {
    Session s;
    ASSERT_EQ(0, s.Open(Build(members), VW_TYPE_TAR));
    s.file.max_read = 100;
    EXPECT_EQ(1, s.Read());
    EXPECT_EQ(1u, s.recorder.Count(SO_ABORT));
    EXPECT_TRUE(Records(s.recorder.events).empty());
    EXPECT_EQ((SavePos{0, 0, 0}), Decode(s.GetData()));
  }
  Bytes z;
  TAZ_COMPRESS_OR_SKIP(z, Build(members), 16);
  // A restored position past the end of the decoded data cannot be reached.
  {
    Session s;
    ASSERT_EQ(0, s.Open(z, VW_TYPE_UNIX_COMPRESS));
    SavePos beyond{3, 50000000, 0};
    s.SetData(Encode(beyond));
    EXPECT_EQ(1, s.Read());
    EXPECT_EQ(1u, s.recorder.Count(SO_ABORT));
    EXPECT_TRUE(Breaks(s.recorder.events).empty());
    EXPECT_EQ(beyond, Decode(s.GetData()));
  }
  // Codes that the table does not hold, in the middle of the data.
  {
    Bytes damaged = z;
    for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 64; ++i) damaged[i] = 0xFF;
    Session s;
    ASSERT_EQ(0, s.Open(damaged, VW_TYPE_UNIX_COMPRESS));
    EXPECT_EQ(1, s.Read());
    EXPECT_EQ(1u, s.recorder.Count(SO_ABORT));
    std::vector<Record> records = Records(s.recorder.events);
    EXPECT_LT(records.size(), 6u);
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(Listed(members)[i].entry.name, records[i].texts.at(0));
    }
  }
}

TEST(Listing, CompressedDataEndingInsideAMemberFails) {
  // The archive is cut short: the members before the cut are listed, then
  // break 2 and result 1, as for an archive without its end block. With b
  // right after a, the save data after a names b's header, the member read
  // last: the next call resumes it and ends the same way. With an entry in
  // between, the next call reads from that entry again.
  for (bool entry_between : {false, true}) {
    std::vector<Member> members = {File("a", 700, 1), File("b", 5000, 2)};
    if (entry_between) members.insert(members.begin() + 1, Entry("d/", '5'));
    Bytes tar = Build(members);
    tar.resize(tar.size() - 1024 - 3000);  // inside b's data
    Bytes z;
    TAZ_COMPRESS_OR_SKIP(z, tar, 16);
    Session s;
    ASSERT_EQ(0, s.Open(z, VW_TYPE_UNIX_COMPRESS));
    EXPECT_EQ(1, s.Read());
    std::vector<Record> records = Records(s.recorder.events);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("a", records[0].texts.at(0));
    EXPECT_EQ((std::vector<uint32_t>{5, 2}), Breaks(s.recorder.events));
    EXPECT_EQ(0u, s.recorder.Count(SO_ABORT));
    EXPECT_EQ((SavePos{3, 1536, 1}), Decode(s.GetData()));

    uint64_t reads = s.file.reads, seeks = s.file.seeks;
    s.recorder.Clear();
    EXPECT_EQ(1, s.Read());
    EXPECT_EQ((std::vector<uint32_t>{2}), Breaks(s.recorder.events));
    EXPECT_TRUE(Records(s.recorder.events).empty());
    EXPECT_EQ(0u, s.recorder.Count(SO_ABORT));
    if (!entry_between) {
      EXPECT_EQ(reads, s.file.reads) << "the resumed member is not read again";
      EXPECT_EQ(seeks, s.file.seeks) << "the resumed member is not read again";
    } else {
      EXPECT_GT(s.file.seeks, seeks) << "the listing goes back to the saved position";
    }

    // After an extraction the listing goes back to its saved position and
    // meets the same end.
    EXPECT_EQ(ToBytes(members[0].data), s.Extract(0).bytes);
    s.recorder.Clear();
    EXPECT_EQ(1, s.Read());
    EXPECT_EQ((std::vector<uint32_t>{2}), Breaks(s.recorder.events));
    EXPECT_TRUE(Records(s.recorder.events).empty());
  }
}

TEST(Listing, LoneCompressedFileIsOneRecordUnderItsName) {
  std::string text(30000, 'x');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  Bytes z;
  TAZ_COMPRESS_OR_SKIP(z, ToBytes(text), 16);
  Session s;
  ASSERT_EQ(0, s.Open(z, VW_TYPE_UNIX_COMPRESS, "notes.txt"));
  uint64_t reads = s.file.reads;
  EXPECT_EQ(0, s.Read());
  ASSERT_EQ(2u, s.recorder.events.size());
  EXPECT_EQ(SO_EMIT_TEXT_FIELD, s.recorder.events[0].id);
  EXPECT_EQ("notes.txt", s.recorder.events[0].text);
  EXPECT_EQ((std::vector<uint32_t>{2}), Breaks(s.recorder.events));
  EXPECT_EQ((SavePos{3, 0, 1}), Decode(s.GetData()));
  EXPECT_EQ(reads, s.file.reads) << "nothing is read to list it";
  // However often it is listed, a lone file is one member: each further
  // call delivers the same record as member 0, and no index 1 appears.
  for (int call = 0; call < 70; ++call) {
    s.recorder.Clear();
    EXPECT_EQ(0, s.Read());
    ASSERT_EQ(1u, Records(s.recorder.events).size());
    EXPECT_EQ("notes.txt", Records(s.recorder.events)[0].texts.at(0));
    EXPECT_EQ((SavePos{3, 0, 1}), Decode(s.GetData()));
  }
  EXPECT_EQ(ToBytes(text), s.Extract(0).bytes);
  EXPECT_TRUE(s.Extract(1).aborted);
  EXPECT_TRUE(s.Extract(69).aborted);
}

}  // namespace
}  // namespace taz::test
