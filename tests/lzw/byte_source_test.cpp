// Positions of the byte source: moving to a StreamPos, passing over bytes,
// and the restart points that clear codes make.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "linked_stream.h"
#include "lzw_encoder.h"
#include "lzw_test_support.h"
#include "tar_builder.h"

namespace taz::test {
namespace {

constexpr uint32_t kDataStart = 3;

std::vector<uint8_t> Slice(const std::vector<uint8_t>& data, size_t from, size_t n) {
  from = std::min(from, data.size());
  n = std::min(n, data.size() - from);
  return std::vector<uint8_t>(data.begin() + static_cast<long>(from),
                              data.begin() + static_cast<long>(from + n));
}

// A plain tar file: one member header, then `tail` bytes of member data.
std::vector<uint8_t> PlainTar(size_t tail) {
  TarEntry entry;
  entry.name = "member";
  entry.size = tail;
  Block header = HeaderBlock(entry);
  std::vector<uint8_t> file(header.begin(), header.end());
  std::vector<uint8_t> data = TextInput(tail, 4);
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

struct Compressed {
  std::vector<uint8_t> data;
  LzwStream stream;
};

Compressed TextStream(size_t size, LzwOptions options = {}) {
  Compressed c;
  c.data = TextInput(size, 11);
  c.stream = LzwCompress(c.data, options);
  return c;
}

TEST(ReadCompInit, AtTheCurrentPositionReadsNothing) {
  Compressed c = TextStream(50000);
  LinkedStream s(c.stream.bytes);
  ASSERT_EQ(s.open, VW_OPEN_OK);
  ASSERT_EQ(s.Init(kDataStart, 7000, 512), 0);
  const StreamPos at = s.p->CurPos;
  const uint64_t reads = s.session.file.reads, seeks = s.session.file.seeks;
  EXPECT_EQ(s.Init(at.RestartPos, at.SkipCount, 100), 0);
  EXPECT_EQ(s.p->ChunkSize, 100);
  EXPECT_EQ(s.session.file.reads, reads);
  EXPECT_EQ(s.session.file.seeks, seeks);
  EXPECT_TRUE(SamePos(s.p->CurPos, at));
  EXPECT_EQ(s.Read(300), Slice(c.data, 7000, 300));
}

TEST(ReadCompInit, ForwardOnTheSameRestartPointPassesOnlyTheDifference) {
  Compressed c = TextStream(50000);
  LinkedStream s(c.stream.bytes);
  ASSERT_EQ(s.open, VW_OPEN_OK);
  ASSERT_EQ(s.Init(kDataStart, 1000, 512), 0);
  const uint64_t seeks = s.session.file.seeks;
  EXPECT_EQ(s.Init(kDataStart, 21000, 512), 0);
  EXPECT_EQ(s.session.file.seeks, seeks);
  EXPECT_EQ(s.p->CurPos.RestartPos, kDataStart);
  EXPECT_EQ(s.p->CurPos.SkipCount, 21000u);
  EXPECT_EQ(s.Read(512), Slice(c.data, 21000, 512));

  // A plain file: exactly the difference is read, in read-size steps and
  // one shorter read: 100 bytes with a read size of 30 are 4 reads.
  LinkedStream plain(PlainTar(2000), VW_TYPE_TAR);
  ASSERT_EQ(plain.open, VW_OPEN_OK);
  const std::vector<uint8_t> file = plain.session.file.data;
  ASSERT_EQ(plain.p->CurPos.RestartPos, 512u);  // after the open's probe of the first block
  const uint64_t reads = plain.session.file.reads, plain_seeks = plain.session.file.seeks;
  EXPECT_EQ(plain.Init(512, 100, 30), 0);
  EXPECT_EQ(plain.session.file.reads - reads, 4u);
  EXPECT_EQ(plain.session.file.seeks, plain_seeks);
  EXPECT_EQ(plain.p->CurPos.RestartPos, 612u);
  EXPECT_EQ(plain.p->CurPos.SkipCount, 0u);
  EXPECT_EQ(plain.Read(20), Slice(file, 612, 20));
}

TEST(ReadCompInit, BackwardSeeksAndRestarts) {
  Compressed c = TextStream(50000);
  LinkedStream s(c.stream.bytes);
  ASSERT_EQ(s.open, VW_OPEN_OK);
  ASSERT_EQ(s.Init(kDataStart, 30000, 8192), 0);
  const uint64_t seeks = s.session.file.seeks;
  EXPECT_EQ(s.Init(kDataStart, 2500, 8192), 0);
  EXPECT_EQ(s.session.file.seeks, seeks + 1);
  EXPECT_EQ(s.Read(4000), Slice(c.data, 2500, 4000));
}

TEST(ReadCompInit, ReadSizeAboveTheBufferIsRefused) {
  Compressed c = TextStream(5000);
  LinkedStream s(c.stream.bytes);
  ASSERT_EQ(s.open, VW_OPEN_OK);
  ASSERT_EQ(s.Init(kDataStart, 0, 777), 0);
  const StreamPos at = s.p->CurPos;
  EXPECT_EQ(s.Init(kDataStart, 100, 8193), 1);
  EXPECT_EQ(s.p->ChunkSize, 777);
  EXPECT_TRUE(SamePos(s.p->CurPos, at));
  EXPECT_EQ(s.Init(kDataStart, 100, 8192), 0);
  EXPECT_EQ(s.p->ChunkSize, 8192);
}

// Reads the stream in pieces of random size, noting CurPos before each, then
// goes back to the noted positions in random order: each delivers the same
// bytes again.
void ExpectRecordedPositionsRepeat(LinkedStream& s, const std::vector<uint8_t>& data,
                                   uint32_t start_restart, uint32_t seed, size_t* restart_points) {
  std::mt19937 random(seed);
  struct Mark {
    StreamPos pos;
    size_t offset;
  };
  std::vector<Mark> marks;
  ASSERT_EQ(s.Init(start_restart, 0, 8192), 0);
  size_t offset = 0;
  while (offset < data.size()) {
    marks.push_back({s.p->CurPos, offset});
    uint16_t n = static_cast<uint16_t>(1 + random() % (random() % 4 == 0 ? 8192 : 700));
    std::vector<uint8_t> got = s.Read(n);
    ASSERT_EQ(got, Slice(data, offset, n)) << "at " << offset;
    offset += got.size();
    if (got.size() < n) break;
  }
  ASSERT_EQ(offset, data.size());
  std::vector<uint32_t> restarts;
  for (const Mark& m : marks) restarts.push_back(m.pos.RestartPos);
  std::sort(restarts.begin(), restarts.end());
  *restart_points =
      static_cast<size_t>(std::unique(restarts.begin(), restarts.end()) - restarts.begin());

  std::shuffle(marks.begin(), marks.end(), random);
  for (const Mark& m : marks) {
    // A plain read that ends short is a failure: the move restarts the stream.
    uint16_t chunk = static_cast<uint16_t>(1 + random() % 8192);
    ASSERT_EQ(s.Init(m.pos.RestartPos, m.pos.SkipCount, chunk), 0) << "at " << m.offset;
    uint16_t n = static_cast<uint16_t>(1 + random() % 3000);
    std::vector<uint8_t> got = s.Read(n);
    ASSERT_EQ(got, Slice(data, m.offset, n)) << "back at " << m.offset;
    if (got.size() == n) {
      ASSERT_EQ(s.p->ErrorFlag, 0);
    }
  }
}

TEST(RecordedPositions, DeliverTheSameBytesAgainAcrossClearCodes) {
  std::vector<uint8_t> data = TextInput(150000, 21);
  std::vector<uint8_t> random = RandomInput(60000, 22);
  data.insert(data.end(), random.begin(), random.end());
  for (int width : {9, 11, 13, 16}) {
    LzwOptions options;
    options.max_width = width;
    options.clear_after = {3, 255, 256, 1000};
    options.clear_every = 2777;
    options.filler = FillerBits::kRandom;
    LzwStream stream = LzwCompress(data, options);
    ASSERT_GT(stream.clears.size(), 10u);
    LinkedStream s(stream.bytes);
    ASSERT_EQ(s.open, VW_OPEN_OK);
    size_t restart_points = 0;
    ExpectRecordedPositionsRepeat(s, data, kDataStart, static_cast<uint32_t>(width),
                                  &restart_points);
    // Positions were recorded after most clear codes, each with its own
    // restart point.
    EXPECT_GT(restart_points, stream.clears.size() / 2) << width;
  }
}

TEST(RecordedPositions, DeliverTheSameBytesAgainInAPlainFile) {
  LinkedStream s(PlainTar(100000), VW_TYPE_TAR);
  ASSERT_EQ(s.open, VW_OPEN_OK);
  const std::vector<uint8_t> file = s.session.file.data;
  size_t restart_points = 0;
  ExpectRecordedPositionsRepeat(s, file, 0, 5, &restart_points);
  EXPECT_GT(restart_points, 10u);
}

TEST(PlainRead, ShortAndEmptyReads) {
  LinkedStream s(PlainTar(100), VW_TYPE_TAR);
  ASSERT_EQ(s.open, VW_OPEN_OK);
  ASSERT_EQ(s.Init(512, 0, 512), 0);
  EXPECT_EQ(s.Read(512).size(), 100u);
  EXPECT_EQ(s.p->ErrorFlag, 1);
  EXPECT_EQ(s.p->EndOfInput, 0);
  // A stopped stream delivers nothing more, until a move restarts it.
  EXPECT_EQ(s.Read(512).size(), 0u);
  EXPECT_EQ(s.p->ErrorFlag, 1);
  ASSERT_EQ(s.Init(612, 0, 512), 0);
  EXPECT_EQ(s.p->ErrorFlag, 0);
  EXPECT_EQ(s.Read(512).size(), 0u);
  EXPECT_EQ(s.p->EndOfInput, 1);
  EXPECT_EQ(s.p->ErrorFlag, 0);
}

TEST(CompressedRead, DataEndingWithinTheReadIsNoFailure) {
  Compressed c = TextStream(5000);
  LinkedStream s(c.stream.bytes);
  ASSERT_EQ(s.open, VW_OPEN_OK);
  ASSERT_EQ(s.Init(kDataStart, 4900, 512), 0);
  EXPECT_EQ(s.Read(512), Slice(c.data, 4900, 100));
  EXPECT_EQ(s.p->EndOfInput, 1);
  EXPECT_EQ(s.p->ErrorFlag, 0);
  // And it stays at the end.
  EXPECT_EQ(s.Read(512).size(), 0u);
  EXPECT_EQ(s.p->ErrorFlag, 0);
}

// A clear code as the last code: its restart point is the end of the file.
TEST(CompressedRead, RestartPointWithNoCodeAfterIt) {
  std::vector<uint32_t> codes = LiteralCodes(600);
  codes.push_back(kClear);
  LzwStream stream = PackCodes(codes);
  ASSERT_EQ(stream.clears.size(), 1u);
  const uint32_t restart = static_cast<uint32_t>(stream.clears[0].restart_offset);
  ASSERT_EQ(restart, stream.bytes.size());
  LinkedStream s(stream.bytes);
  ASSERT_EQ(s.open, VW_OPEN_OK);
  for (uint32_t skip : {0u, 5u, 70000u}) {
    ASSERT_EQ(s.Init(kDataStart, 0, 512), 0);
    EXPECT_EQ(s.Init(restart, skip, 512), 0) << skip;
    EXPECT_EQ(s.p->EndOfInput, 1) << skip;
    EXPECT_EQ(s.p->ErrorFlag, 0) << skip;
    EXPECT_TRUE(s.Read(512).empty());
  }
  // Read from the start, the stream ends at the clear code.
  ASSERT_EQ(s.Init(kDataStart, 0, 8192), 0);
  EXPECT_EQ(s.ReadToEnd(), LiteralBytes(600));
  EXPECT_EQ(s.p->ErrorFlag, 0);
}

// The restart point noted at a clear code is the file offset of the group
// after the clear code's group, wherever in its group and at whatever width
// the clear comes.
TEST(ClearCode, RestartPointIsTheGroupAfterTheClearCodesGroup) {
  for (int width = 9; width <= 16; ++width) {
    for (int position = 0; position < 8; ++position) {
      const uint32_t index = (1u << (width - 1)) - 256 + 8 * 5 + static_cast<uint32_t>(position);
      std::vector<uint8_t> data = RandomInput(2 * index + 5000, index + 1);
      LzwOptions options;
      options.max_width = 16;
      options.clear_after = {index};
      options.filler = FillerBits::kOnes;
      LzwStream stream = LzwCompress(data, options);
      ASSERT_EQ(stream.clears.size(), 1u);
      const ClearInfo& clear = stream.clears[0];
      ASSERT_EQ(clear.width, width);
      ASSERT_EQ(clear.position, position);
      const std::string where =
          "width " + std::to_string(width) + " position " + std::to_string(position);
      LinkedStream s(stream.bytes);
      ASSERT_EQ(s.open, VW_OPEN_OK);
      const uint32_t before = static_cast<uint32_t>(clear.decoded_before);
      ASSERT_EQ(s.Init(kDataStart, before, 8192), 0) << where;
      EXPECT_EQ(s.p->CurPos.RestartPos, kDataStart);
      // The next byte comes after the clear code.
      EXPECT_EQ(s.Read(1), Slice(data, before, 1)) << where;
      EXPECT_EQ(s.p->CurPos.RestartPos, clear.restart_offset) << where;
      EXPECT_EQ(s.p->CurPos.SkipCount, 1u) << where;
      // Decoding may begin there.
      ASSERT_EQ(s.Init(kDataStart, 0, 512), 0);
      ASSERT_EQ(s.Init(static_cast<uint32_t>(clear.restart_offset), 0, 8192), 0) << where;
      EXPECT_EQ(s.ReadToEnd(), Slice(data, before, data.size())) << where;
    }
  }
}

}  // namespace
}  // namespace taz::test
