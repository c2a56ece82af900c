// Archives past 2 GiB: positions above the signed 32-bit range, which a
// seek from the start cannot name in one step, are still reached exactly.
#include <gtest/gtest.h>

#include <cstring>

#include "lzw_encoder.h"
#include "raw_host.h"
#include "tar_builder.h"

namespace taz::test {
namespace {

Bytes HeaderBytes(const TarEntry& entry) {
  Block b = HeaderBlock(entry);
  return Bytes(b.begin(), b.end());
}

TEST(LargeFile, MembersPast2GiBAreListedAndExtractedExactly) {
  constexpr uint64_t kFirstSize = uint64_t{1} << 31;  // puts the next header past 2 GiB
  SparseIo file;
  TarEntry first;
  first.name = "first";
  first.size = kFirstSize;
  TarEntry second;
  second.name = "second";
  second.size = 5;
  const uint64_t second_at = 512 + kFirstSize;
  file.Put(0, HeaderBytes(first));
  file.Put(second_at, HeaderBytes(second));
  file.Put(second_at + 512, Bytes{'h', 'e', 'l', 'l', 'o'});
  file.size = second_at + 1024 + 1024;  // the end: two zero blocks

  Session s;
  FilterInfo info{};
  ASSERT_EQ(s.ep.stream_open(&file.io, VW_TYPE_TAR, "big.tar", &info, s.proc), 0);
  s.opened = true;
  s.ep.stream_section(&file.io, s.proc);
  EXPECT_EQ(s.ep.stream_read(&file.io, s.proc), 0);
  const auto records = Records(s.recorder.events);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Size(), kFirstSize);
  EXPECT_EQ(records[1].texts[0], "second");

  // Back to the second member from anywhere: its header lies past 2^31.
  for (uint64_t from : {uint64_t{0}, uint64_t{100}, second_at + 700}) {
    file.pos = from;
    OutputSink sink;
    SpecialRequest request{};
    request.output = sink.get();
    request.member_index = 1;
    uint16_t result = 9;
    s.ep.do_special(&file.io, &request, nullptr, 0, &result, 0, s.proc);
    EXPECT_EQ(result, 0) << from;
    EXPECT_EQ(sink.data, (Bytes{'h', 'e', 'l', 'l', 'o'})) << from;
  }
}

// Code data that spells the bytes as single-byte codes from a fresh table:
// what a decoder reads from a restart point on. With the compress header
// when the data starts the file.
Bytes LiteralCodes(const Bytes& bytes, bool with_header) {
  const LzwStream stream = PackCodes(std::vector<uint32_t>(bytes.begin(), bytes.end()));
  return with_header ? stream.bytes
                     : Bytes(stream.bytes.begin() + kCompressHeaderSize, stream.bytes.end());
}

// A compressed archive of more than 2 GiB whose restart points lie past 2^31
// (one seek from the start cannot name them) up to just below 2^32: a host
// that restores save data at such a restart point lists the member there,
// and extracts it from anywhere. The file is sparse: zeros between the first
// member's header at the start and the restart point (codes of the zero
// byte, which the listing from the start reads as the end of the archive).
TEST(LargeFile, CompressedRestartPointsPast2GiBAreListedAndExtractedExactly) {
  TarEntry first;
  first.name = "first";
  first.magic = kUstarMagic;
  TarEntry second;
  second.name = "second";
  second.size = 5;
  second.magic = kUstarMagic;
  Bytes rest = HeaderBytes(second);
  const Bytes data = {'h', 'e', 'l', 'l', 'o'};
  rest.insert(rest.end(), data.begin(), data.end());
  rest.resize(512 * 4, 0);  // the data block, then the two zero blocks

  for (uint64_t restart :
       {(uint64_t{1} << 31) + 1, (uint64_t{3} << 30) + 6, (uint64_t{1} << 32) - 8192}) {
    SCOPED_TRACE(restart);
    SparseIo file;
    file.Put(0, LiteralCodes(HeaderBytes(first), true));
    const Bytes codes = LiteralCodes(rest, false);
    file.Put(restart, codes);
    file.size = restart + codes.size();
    ASSERT_LT(file.size, uint64_t{1} << 32);

    Session s;
    FilterInfo info{};
    ASSERT_EQ(s.ep.stream_open(&file.io, VW_TYPE_UNIX_COMPRESS, "big.tar.Z", &info, s.proc), 0);
    s.opened = true;
    s.ep.stream_section(&file.io, s.proc);
    std::vector<uint8_t> save(TAZ_SAVE_SIZE, 0);
    const uint32_t restart32 = static_cast<uint32_t>(restart);
    std::memcpy(save.data(), &restart32, 4);  // restart point, 0 bytes after it, index 0
    s.ep.set_data(save.data(), s.proc);
    EXPECT_EQ(s.ep.stream_read(&file.io, s.proc), 0);
    const auto records = Records(s.recorder.events);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].texts[0], "second");
    EXPECT_EQ(records[0].Size(), 5u);
    EXPECT_EQ(s.recorder.break_count[SO_BREAK_END_OF_LISTING], 1u);
    // The listing moved on from the restart point, not from a wrapped one.
    std::vector<uint8_t> after(TAZ_SAVE_SIZE);
    s.ep.get_data(after.data(), s.proc);
    uint32_t restart_after = 0;
    std::memcpy(&restart_after, after.data(), 4);
    EXPECT_EQ(restart_after, restart32);

    for (uint64_t from : {uint64_t{0}, uint64_t{7}, restart + 100}) {
      file.pos = from;
      OutputSink sink;
      SpecialRequest request{};
      request.output = sink.get();
      request.member_index = 0;
      uint16_t result = 9;
      s.ep.do_special(&file.io, &request, nullptr, 0, &result, 0, s.proc);
      EXPECT_EQ(result, 0) << from;
      EXPECT_EQ(sink.data, data) << from;
    }
  }
}

// A host that cannot seek to a restart point gets a failure, not the bytes
// of wherever the file stood.
TEST(LargeFile, ASeekTheHostRefusesIsAFailure) {
  SparseIo file;
  TarEntry one;
  one.name = "one";
  one.size = 3;
  TarWriter writer;
  writer.Add(one, "abc").End();
  file.Put(0, writer.bytes());
  file.size = writer.bytes().size();

  Session s;
  FilterInfo info{};
  ASSERT_EQ(s.ep.stream_open(&file.io, VW_TYPE_TAR, "t.tar", &info, s.proc), 0);
  s.opened = true;
  EXPECT_EQ(s.ep.stream_read(&file.io, s.proc), 0);
  ASSERT_EQ(Records(s.recorder.events).size(), 1u);

  // From now on every seek fails.
  file.io.seek = [](HostIo*, uint32_t, int32_t) -> int32_t { return -1; };
  file.pos = 1024;  // a place whose bytes are not the member's header
  OutputSink sink;
  SpecialRequest request{};
  request.output = sink.get();
  request.member_index = 0;
  uint16_t result = 9;
  size_t aborts = s.recorder.Count(SO_ABORT);
  s.ep.do_special(&file.io, &request, nullptr, 0, &result, 0, s.proc);
  EXPECT_TRUE(result != 0 || s.recorder.Count(SO_ABORT) > aborts);
  EXPECT_TRUE(sink.data.empty());
}

}  // namespace
}  // namespace taz::test

namespace taz::test {
namespace {

// A host that goes on reading after an open failed finds no stream: the
// calls abort and touch no memory of a stream that was never set up.
TEST(AfterAFailedOpen, ReadingAndExtractingAbort) {
  struct Case {
    const char* name;
    Bytes bytes;
    int32_t type;
  } cases[] = {
      {"bad compress header", {0x1F, 0x9D, 0x70, 1, 2, 3}, VW_TYPE_UNIX_COMPRESS},
      {"refused type", {1, 2, 3}, 1},
      {"plain file that holds no archive", Bytes(1024, 'x'), VW_TYPE_TAR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    ASSERT_NE(s.Open(c.bytes, c.type), 0);
    EXPECT_EQ(s.Read(), 1);
    EXPECT_EQ(s.recorder.Count(SO_ABORT), 1u);
    const Session::Extraction x = s.Extract(0);
    EXPECT_TRUE(x.aborted);
    EXPECT_TRUE(x.bytes.empty());
  }
}

TEST(AfterTheClose, ReadingAndExtractingAbort) {
  TarEntry one;
  one.name = "one";
  TarWriter writer;
  writer.Add(one, "abc").End();
  Session s;
  ASSERT_EQ(s.Open(writer.bytes(), VW_TYPE_TAR), 0);
  EXPECT_EQ(s.Read(), 0);
  s.Close();
  s.recorder.Clear();
  EXPECT_EQ(s.ep.stream_read(s.file.get(), s.proc), 1);
  EXPECT_EQ(s.recorder.Count(SO_ABORT), 1u);
  EXPECT_TRUE(s.Extract(0).aborted);
}

}  // namespace
}  // namespace taz::test
