// Extraction of one member: the writes, the progress reports, the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "stream_fixtures.h"

namespace taz::test {
namespace {

TEST(Extraction, ChunksAndProgressBySize) {
  struct Case {
    size_t size;
    std::vector<uint32_t> writes;
    std::vector<uint32_t> percents;
  } cases[] = {
      {0, {}, {100}},
      {1, {1}, {100}},
      {8191, {8191}, {100}},
      {8192, {8192}, {0, 100}},
      {8193, {8192, 1}, {0, 100}},
      {20000, {8192, 8192, 3616}, {0, 40, 100}},
      {40960, {8192, 8192, 8192, 8192, 8192}, {0, 20, 40, 60, 80, 100}},
  };
  for (int bits : {0, 16}) {
    std::vector<Member> members;
    for (const Case& c : cases)
      members.push_back(File(std::string("f").append(std::to_string(c.size)), c.size, 7));
    Bytes archive = Build(members);
    if (bits != 0) TAZ_COMPRESS_OR_SKIP(archive, Build(members), bits);
    Session s;
    ASSERT_EQ(0, s.Open(archive, TypeOf(archive)));
    ASSERT_EQ(0, s.Read());
    for (size_t i = 0; i < std::size(cases); ++i) {
      Session::Extraction x = s.Extract(static_cast<uint32_t>(i));
      EXPECT_EQ(0, x.result) << cases[i].size;
      EXPECT_FALSE(x.aborted);
      EXPECT_EQ(cases[i].writes, x.writes) << cases[i].size << " bits " << bits;
      EXPECT_EQ(cases[i].percents, x.percents) << cases[i].size << " bits " << bits;
      EXPECT_EQ(ToBytes(members[i].data), x.bytes) << cases[i].size << " bits " << bits;
    }
  }
}

TEST(Extraction, LoneCompressedFileProgressIsAnEstimate) {
  std::string text = Filler(20000, 3);
  Bytes z;
  TAZ_COMPRESS_OR_SKIP(z, ToBytes(text), 16);
  Session s;
  ASSERT_EQ(0, s.Open(z, VW_TYPE_UNIX_COMPRESS, "data.bin"));
  ASSERT_EQ(0, s.Read());
  Session::Extraction x = s.Extract(0);
  EXPECT_EQ(0, x.result);
  EXPECT_EQ((std::vector<uint32_t>{8192, 8192, 3616}), x.writes);
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 1, 100}), x.percents);
  EXPECT_EQ(ToBytes(text), x.bytes);

  // Over the first twelve chunks the estimate climbs 5 points per 10 chunks.
  std::string longer = Filler(12 * 8192 + 100, 4);
  TAZ_COMPRESS_OR_SKIP(z, ToBytes(longer), 16);
  ASSERT_EQ(0, s.Open(z, VW_TYPE_UNIX_COMPRESS, "data.bin"));
  ASSERT_EQ(0, s.Read());
  x = s.Extract(0);
  EXPECT_EQ(0, x.result);
  ASSERT_EQ(14u, x.percents.size());
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 5}),
            std::vector<uint32_t>(x.percents.begin(), x.percents.begin() + 12));
  EXPECT_EQ(100u, x.percents.back());
  EXPECT_EQ(ToBytes(longer), x.bytes);

  // A stop asked by the progress routine gets no final 100.
  x = s.Extract(0, 1);
  EXPECT_EQ(1, x.result);
  EXPECT_EQ((std::vector<uint32_t>{0, 1}), x.percents);
  EXPECT_EQ(2u, x.writes.size());
}

TEST(Extraction, StopsAndShortWrites) {
  std::vector<Member> members = {File("a", 8192, 1), File("b", 20000, 2)};
  for (int bits : {0, 16}) {
    Bytes archive = Build(members);
    if (bits != 0) TAZ_COMPRESS_OR_SKIP(archive, Build(members), bits);
    Session s;
    ASSERT_EQ(0, s.Open(archive, TypeOf(archive)));
    ASSERT_EQ(0, s.Read());

    // Stop at the first progress call: the final 100 still comes.
    Session::Extraction x = s.Extract(0, 0);
    EXPECT_EQ(1, x.result);
    EXPECT_EQ((std::vector<uint32_t>{8192}), x.writes);
    EXPECT_EQ((std::vector<uint32_t>{0, 100}), x.percents);
    x = s.Extract(1, 1);
    EXPECT_EQ(1, x.result);
    EXPECT_EQ((std::vector<uint32_t>{8192, 8192}), x.writes);
    EXPECT_EQ((std::vector<uint32_t>{0, 40, 100}), x.percents);

    // The host takes half of the first chunk: no progress call at all.
    x = s.Extract(1, -1, [](size_t, uint32_t offered) { return offered / 2; });
    EXPECT_EQ(1, x.result);
    EXPECT_EQ((std::vector<uint32_t>{8192}), x.writes);
    EXPECT_TRUE(x.percents.empty());
    EXPECT_EQ(4096u, x.bytes.size());
    // A short write of the last, partial chunk.
    x = s.Extract(1, -1, [](size_t i, uint32_t offered) { return i == 2 ? 1 : offered; });
    EXPECT_EQ(1, x.result);
    EXPECT_EQ((std::vector<uint32_t>{8192, 8192, 3616}), x.writes);
    EXPECT_EQ((std::vector<uint32_t>{0, 40, 100}), x.percents);
    // Afterwards the member extracts completely again.
    x = s.Extract(1);
    EXPECT_EQ(0, x.result);
    EXPECT_EQ(ToBytes(members[1].data), x.bytes);
  }
}

// A plain member is read from the host seven chunks a read (up to four such
// reads back to back make one run), and still written chunk by chunk with
// the same progress.
TEST(Extraction, PlainMemberIsReadInRunsOfChunks) {
  constexpr uint32_t kRun = 7 * 8192;
  struct Case {
    size_t size;
    uint64_t data_reads;  // host reads for the member's data
  } cases[] = {
      {kRun - 1, 1}, {kRun, 1}, {kRun + 1, 2}, {2 * kRun, 2}, {3 * kRun + 5000, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<Member> members = {File("a", 10, 1), File("b", c.size, 2)};
    Session s;
    ASSERT_EQ(0, s.Open(Build(members), VW_TYPE_TAR));
    ASSERT_EQ(0, s.Read());
    const uint64_t reads_before = s.file.reads;
    Session::Extraction x = s.Extract(1);
    EXPECT_EQ(0, x.result);
    EXPECT_EQ(ToBytes(members[1].data), x.bytes);
    // One read for the header, then one per run.
    EXPECT_EQ(1 + c.data_reads, s.file.reads - reads_before);
    std::vector<uint32_t> writes(c.size / 8192, 8192);
    if (c.size % 8192 != 0) writes.push_back(static_cast<uint32_t>(c.size % 8192));
    EXPECT_EQ(writes, x.writes);
    std::vector<uint32_t> percents;
    for (size_t done = 0; done + 8192 <= c.size; done += 8192) {
      percents.push_back(static_cast<uint32_t>(done * 100 / c.size));
    }
    percents.push_back(100);
    EXPECT_EQ(percents, x.percents);
  }
}

// Inside a run each chunk is judged as a read of its own would be: a file
// that ends on a chunk boundary is the end of the data (the empty chunk
// still gets its progress call, and the final 100 comes), one that ends inside a chunk or a host
// that delivers less than a chunk is a failed read (no final call); a short write or a stop asked
// for ends the copy at that chunk.
TEST(Extraction, PlainRunEndsAtTheChunkThatFails) {
  const size_t size = 100000;
  std::vector<Member> members = {File("a", 10, 1), File("b", size, 2)};
  const Bytes archive = Build(members);
  const size_t data_at = 512 + 512 + 512;  // a's header and block, b's header
  struct Case {
    const char* what;
    size_t file_size;  // the file is cut to this many bytes (0: whole)
    uint32_t max_read;
    long stop_at;
    size_t short_write;  // index of the write that takes half (SIZE_MAX: none)
    std::vector<uint32_t> writes;
    std::vector<uint32_t> percents;
    size_t bytes;
  } cases[] = {
      // clang-format off
      {"cut on a chunk boundary", data_at + 3 * 8192, UINT32_MAX, -1, SIZE_MAX,
       {8192, 8192, 8192}, {0, 8, 16, 24, 100}, 3 * 8192},
      {"cut inside a chunk", data_at + 3 * 8192 + 100, UINT32_MAX, -1, SIZE_MAX,
       {8192, 8192, 8192, 100}, {0, 8, 16}, 3 * 8192 + 100},
      {"cut inside the second run", data_at + 9 * 8192 + 1, UINT32_MAX, -1, SIZE_MAX,
       {8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 1},
       {0, 8, 16, 24, 32, 40, 49, 57, 65}, 9 * 8192 + 1},
      {"host delivers half a chunk", 0, 4096, -1, SIZE_MAX, {4096}, {}, 4096},
      {"short write inside a run", 0, UINT32_MAX, -1, 2,
       {8192, 8192, 8192}, {0, 8}, 2 * 8192 + 4096},
      {"stop inside a run", 0, UINT32_MAX, 2, SIZE_MAX,
       {8192, 8192, 8192}, {0, 8, 16, 100}, 3 * 8192},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s;
    ASSERT_EQ(0, s.Open(archive, VW_TYPE_TAR));
    ASSERT_EQ(0, s.Read());
    if (c.file_size != 0) s.file.data.resize(c.file_size);
    s.file.max_read = c.max_read;
    const size_t half_at = c.short_write;
    Session::Extraction x = s.Extract(1, c.stop_at, [half_at](size_t i, uint32_t offered) {
      return i == half_at ? offered / 2 : offered;
    });
    EXPECT_EQ(1, x.result);
    EXPECT_FALSE(x.aborted);
    EXPECT_EQ(c.writes, x.writes);
    EXPECT_EQ(c.percents, x.percents);
    EXPECT_EQ(ToBytes(members[1].data.substr(0, c.bytes)), x.bytes);
  }
}

// A run of several host reads makes the reads a read per run would make, and
// judges each chunk as that would: where a later read of the run comes up
// short, fails, or delivers less but whole chunks, the chunks before it go
// out first, with their progress, and the end is the same.
TEST(Extraction, LaterReadsOfARunEndItAsAReadOfTheirOwnWould) {
  constexpr size_t kRead = 7 * 8192;
  const size_t size = 5 * kRead + 100;  // a run of four reads, then one of two
  std::vector<Member> members = {File("a", 10, 1), File("b", size, 2)};
  const Bytes archive = Build(members);
  const size_t data_at = 512 + 512 + 512;
  struct Case {
    const char* what;
    size_t file_size;       // the file is cut to this many bytes (0: whole)
    uint64_t failing_read;  // the data read that fails, from 1 (0: none)
    uint32_t max_read;      // no read delivers more
    size_t chunks;          // whole chunks written
    size_t tail;            // bytes of the short chunk written after them
    uint16_t result;
  } cases[] = {
      {"cut inside the third read", data_at + 2 * kRead + 3 * 8192 + 10, 0, UINT32_MAX, 17, 10, 1},
      {"cut at the end of the second read", data_at + 2 * kRead, 0, UINT32_MAX, 14, 0, 1},
      {"the third read fails", 0, 3, UINT32_MAX, 14, 0, 1},
      {"the first read of the second run fails", 0, 5, UINT32_MAX, 28, 0, 1},
      {"reads of six chunks", 0, 0, 6 * 8192, size / 8192, size % 8192, 0},
      {"reads of three and a half chunks", 0, 0, 7 * 4096, 3, 4096, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s;
    ASSERT_EQ(0, s.Open(archive, VW_TYPE_TAR));
    ASSERT_EQ(0, s.Read());
    if (c.file_size != 0) s.file.data.resize(c.file_size);
    s.file.max_read = c.max_read;
    // One read for the header, then the data's.
    if (c.failing_read != 0) s.file.fail_reads_from = s.file.reads + 1 + c.failing_read;
    Session::Extraction x = s.Extract(1);
    EXPECT_EQ(c.result, x.result);
    std::vector<uint32_t> writes(c.chunks, 8192);
    if (c.tail != 0) writes.push_back(static_cast<uint32_t>(c.tail));
    EXPECT_EQ(writes, x.writes);
    // A call before each chunk; where the file ends on a chunk boundary the
    // empty chunk after it gets one too, and the final 100 comes, as when
    // all came.
    const bool ended = c.file_size != 0 && c.tail == 0;
    std::vector<uint32_t> percents;
    for (size_t i = 0; i < c.chunks + (ended ? 1 : 0); ++i) {
      percents.push_back(static_cast<uint32_t>(i * 8192 * 100 / size));
    }
    if (c.result == 0 || ended) percents.push_back(100);
    EXPECT_EQ(percents, x.percents);
    EXPECT_EQ(ToBytes(members[1].data.substr(0, c.chunks * 8192 + c.tail)), x.bytes);
  }
}

TEST(Extraction, RefusedRequests) {
  Bytes archive = Build({File("a", 100, 1), File("b", 200, 2)});
  Session s;
  ASSERT_EQ(0, s.Open(archive, VW_TYPE_TAR));
  // Before the listing no member is known.
  Session::Extraction x = s.Extract(0);
  EXPECT_TRUE(x.aborted);
  EXPECT_EQ(0, x.result);
  EXPECT_TRUE(x.writes.empty());
  EXPECT_TRUE(x.percents.empty());
  ASSERT_EQ(0, s.Read());
  for (uint32_t index : {2u, 3u, 0xFFFFFFFFu, 0x10000u}) {
    x = s.Extract(index);
    EXPECT_TRUE(x.aborted) << index;
    EXPECT_EQ(0, x.result) << index;
    EXPECT_TRUE(x.writes.empty()) << index;
    EXPECT_TRUE(x.percents.empty()) << index;
  }
  // No request at all: an abort, and the result word is not touched.
  uint16_t result = 0xBEEF;
  size_t aborts = s.recorder.Count(SO_ABORT);
  s.ep.do_special(s.file.get(), nullptr, &RecordProgress, 0, &result, 0, s.proc);
  EXPECT_EQ(0xBEEF, result);
  EXPECT_EQ(aborts + 1, s.recorder.Count(SO_ABORT));
  // A request without an output object.
  SpecialRequest request{};
  request.member_index = 0;
  result = 0xBEEF;
  s.ep.do_special(s.file.get(), &request, &RecordProgress, 0, &result, 0, s.proc);
  EXPECT_EQ(aborts + 2, s.recorder.Count(SO_ABORT));
  EXPECT_EQ(0, result);
  // The listing is not disturbed by the refusals.
  EXPECT_EQ(ToBytes(Filler(200, 2)), s.Extract(1).bytes);
}

TEST(Extraction, CompressedArchiveCutInsideTheMember) {
  std::vector<Member> members = {File("a", 100, 1), File("b", 20000, 2)};
  Bytes tar = Build(members);
  Bytes z, z_cut;
  TAZ_COMPRESS_OR_SKIP(z, tar, 16);
  // The data of b ends after 10000 of its 20000 bytes.
  Bytes cut(tar.begin(), tar.begin() + 1024 + 512 + 10000);
  TAZ_COMPRESS_OR_SKIP(z_cut, cut, 16);
  Session s;
  ASSERT_EQ(0, s.Open(z, VW_TYPE_UNIX_COMPRESS));
  ASSERT_EQ(0, s.Read());
  // The file shrinks under the listing's feet, as a truncated copy would.
  s.file.data = z_cut;
  Session::Extraction x = s.Extract(1);
  EXPECT_EQ(1, x.result);
  EXPECT_FALSE(x.aborted);
  EXPECT_EQ(ToBytes(members[1].data.substr(0, 10000)), x.bytes);
  ASSERT_FALSE(x.percents.empty());
  EXPECT_EQ(100u, x.percents.back());
  EXPECT_EQ((std::vector<uint32_t>{0, 40, 100}), x.percents);
}

TEST(Extraction, AnyOrderRepeatedAndBetweenListingCalls) {
  std::vector<Member> members;
  for (uint32_t i = 0; i < 12; ++i)
    members.push_back(File(std::string("m").append(std::to_string(i)), 3000 + i * 900, i));
  for (int bits : {0, 16}) {
    Bytes archive = Build(members);
    if (bits != 0) TAZ_COMPRESS_OR_SKIP(archive, Build(members), bits);
    Session s;
    ASSERT_EQ(0, s.Open(archive, TypeOf(archive)));
    // List three members per call and extract, between the calls, every
    // member listed so far, last first.
    size_t breaks = 0;
    s.recorder.answer = [&](uint32_t type, size_t) { return type == 5 && ++breaks % 3 == 0; };
    for (size_t call = 0; call < 4; ++call) {
      ASSERT_EQ(0, s.Read());
      SavePos save = Decode(s.GetData());
      ASSERT_EQ(3 * (call + 1), save.index) << "bits " << bits;
      for (size_t i = save.index; i-- > 0;) {
        Session::Extraction x = s.Extract(static_cast<uint32_t>(i));
        EXPECT_EQ(0, x.result);
        EXPECT_EQ(ToBytes(members[i].data), x.bytes) << "bits " << bits << " member " << i;
      }
      EXPECT_EQ(save, Decode(s.GetData())) << "an extraction leaves the save data alone";
    }
    s.recorder.answer = nullptr;
    std::vector<Record> records = Records(s.recorder.events);
    ASSERT_EQ(12u, records.size());
    for (size_t i = 0; i < records.size(); ++i)
      EXPECT_EQ(members[i].entry.name, records[i].texts[0]);
    s.recorder.Clear();
    EXPECT_EQ(0, s.Read());
    EXPECT_EQ((std::vector<uint32_t>{2}), Breaks(s.recorder.events));
    // The same member over and over.
    for (int again = 0; again < 3; ++again) EXPECT_EQ(ToBytes(members[5].data), s.Extract(5).bytes);
  }
}

// A plain archive of one large member of zero bytes, served without storing it.
SparseIo LargeArchive(uint64_t size) {
  TarEntry e;
  e.name = "large.bin";
  e.size = size;
  const Block header = HeaderBlock(e);
  SparseIo file;
  file.Put(0, Bytes(header.begin(), header.end()));
  file.size = 512 + (size + 511) / 512 * 512 + 1024;
  return file;
}

// Counts what is written and checks it is all zero, without keeping it.
struct CountingSink {
  HostIo io;  // must stay first
  uint64_t bytes = 0;
  uint64_t writes = 0;
  bool all_zero = true;
  CountingSink() { io = HostIo{nullptr, nullptr, &Write, nullptr, nullptr, nullptr, nullptr}; }
  static int32_t Write(HostIo* io, const void* buffer, uint32_t count, uint32_t* written) {
    CountingSink* s = reinterpret_cast<CountingSink*>(io);
    const auto* b = static_cast<const uint8_t*>(buffer);
    for (uint32_t i = 0; i < count; ++i) s->all_zero &= b[i] == 0;
    s->bytes += count;
    ++s->writes;
    *written = count;
    return 0;
  }
};

std::vector<uint32_t> large_percents;
uint32_t RecordLargeProgress(uint32_t, uint32_t percent) {
  large_percents.push_back(percent);
  return 0;
}

TEST(Extraction, LargeMemberProgressNeverDecreases) {
  const uint64_t size = 100000000;
  SparseIo archive = LargeArchive(size);
  Session s;
  FilterInfo info{};
  ASSERT_EQ(0, s.ep.stream_open(&archive.io, VW_TYPE_TAR, "large.tar", &info, s.proc));
  s.opened = true;
  ASSERT_EQ(0, s.ep.stream_read(&archive.io, s.proc));
  std::vector<Record> records = Records(s.recorder.events);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(size, records[0].Size());

  CountingSink sink;
  SpecialRequest request{};
  request.output = &sink.io;
  request.member_index = 0;
  uint16_t result = 0xBEEF;
  large_percents.clear();
  s.ep.do_special(&archive.io, &request, &RecordLargeProgress, 0, &result, 0, s.proc);
  EXPECT_EQ(0, result);
  EXPECT_EQ(size, sink.bytes);
  EXPECT_TRUE(sink.all_zero);
  EXPECT_EQ((size + 8191) / 8192, sink.writes);
  ASSERT_EQ(size / 8192 + 1, large_percents.size());
  EXPECT_EQ(0u, large_percents.front());
  EXPECT_EQ(100u, large_percents.back());
  EXPECT_TRUE(std::is_sorted(large_percents.begin(), large_percents.end()));
  EXPECT_EQ(99u, large_percents[large_percents.size() - 2]);
  // The whole range is covered: each percentage from 0 to 100 appears.
  for (uint32_t p = 0; p <= 100; ++p) {
    EXPECT_TRUE(std::binary_search(large_percents.begin(), large_percents.end(), p)) << p;
  }
}

}  // namespace
}  // namespace taz::test
