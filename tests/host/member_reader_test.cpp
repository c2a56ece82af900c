// Members read as streams: read sizes, seeks, several readers, errors.
#include "taz/member_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "filter_fixture.h"
#include "taz/archive.h"
#include "taz/errors.h"
#include "test_support.h"

namespace {

using taz::test::TarMember;
using taz::test::TempDir;

// The archive shape each test runs on: a tar as it is, the same tar compressed, or one compressed
// file with no tar inside.
enum class Kind { kPlain, kCompressed, kLone };

// Turns the parameter into the last part of the test's name, so a failure shows which shape it
// came from.
std::string kind_name(const testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::kPlain:
      return "PlainTar";
    case Kind::kCompressed:
      return "CompressedTar";
    case Kind::kLone:
      return "LoneCompressedFile";
  }
  return "";
}

// Sizes around the filter's 8192-byte chunks, and one member of several
// MiB, so that a 1 MiB read spans many chunks and a compressed member passes
// the decoder's window.
std::vector<TarMember> sample_members() {
  std::vector<TarMember> members;
  // The position here is the member index the tests use: 2 and 3 sit one byte either side of a
  // chunk, and 4 is the big member of 5242957 bytes.
  const std::size_t sizes[] = {0, 1, 8191, 8193, 5 * 1024 * 1024 + 77, 100000};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    members.push_back({.name = "m" + std::to_string(i),
                       .data = taz::test::pattern(sizes[i], static_cast<unsigned>(i + 3))});
  }
  return members;
}

// Each test gets a freshly written archive, and members_ holds the bytes it must give back. The
// order of members_ is the order in the archive, so one index serves both.
class MemberReaderTest : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::kLone) {
      // The lone file is its own only member, index 0. Its name is expected to come from lone.Z
      // without the suffix.
      members_ = {{.name = "lone", .data = taz::test::pattern(3 * 1024 * 1024 + 5, 9)}};
      path_ = dir_ / "lone.Z";
      taz::test::write_file(path_, taz::test::compress_bytes(members_[0].data));
      return;
    }
    members_ = sample_members();
    const std::string tar = taz::test::tar_archive(members_);
    path_ = dir_ / (GetParam() == Kind::kPlain ? "a.tar" : "a.tar.Z");
    taz::test::write_file(path_, GetParam() == Kind::kPlain ? tar : taz::test::compress_bytes(tar));
  }
  // The largest member, the one the read patterns are tried on.
  std::uint32_t big() const { return GetParam() == Kind::kLone ? 0 : 4; }
  const std::string& data(std::uint32_t index) const { return members_[index].data; }

  TempDir dir_;
  std::filesystem::path path_;
  std::vector<TarMember> members_;
};

// Reads to the end in reads of step bytes (each asked for in full).
std::string read_all(taz::MemberReader& reader, std::size_t step) {
  std::string out;
  std::vector<std::uint8_t> buffer(step);
  for (;;) {
    // A read may return fewer bytes than asked for; only 0 means the end.
    const std::size_t n = reader.read(buffer);
    if (n == 0) break;
    EXPECT_LE(n, step);
    out.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
  return out;
}

// Gathers up to count bytes over as many reads as it takes. The result is shorter than count only
// when the member ends first, and a count of 0 returns without calling read() at all.
std::string read_some(taz::MemberReader& reader, std::size_t count) {
  std::string out(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const std::size_t n =
        reader.read({reinterpret_cast<std::uint8_t*>(out.data()) + got, count - got});
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

TEST_P(MemberReaderTest, EveryReadSizeGivesTheMembersBytes) {
  taz::Archive archive(taz::test::filter(), path_);
  // 7 and 4093 do not divide 8192, so some reads straddle a chunk boundary: the third read of 4093
  // starts at 8186 and runs to 12278.
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4093}, std::size_t{8192},
                           std::size_t{65536}, std::size_t{1} << 20}) {
    // One byte at a time only through the first part of the big member.
    std::unique_ptr<taz::MemberReader> reader = archive.open_member(big());
    if (step == 1) {
      const std::string head = read_some(*reader, 100000);
      EXPECT_EQ(head, data(big()).substr(0, 100000));
      std::uint8_t byte = 0;
      // Jumping to the third byte from the end covers the tail of the member without millions of
      // one-byte reads.
      reader->seek(data(big()).size() - 3);
      ASSERT_EQ(reader->read({&byte, 1}), 1u);
      EXPECT_EQ(static_cast<char>(byte), data(big())[data(big()).size() - 3]);
      continue;
    }
    EXPECT_EQ(read_all(*reader, step), data(big())) << "reads of " << step;
    EXPECT_EQ(reader->tell(), data(big()).size());
    // Checked after the last read because a lone compressed file does not know its size before its
    // end is reached.
    EXPECT_EQ(reader->size(), data(big()).size());
  }
}

TEST_P(MemberReaderTest, EveryMemberReadWholeAndItsRecord) {
  taz::Archive archive(taz::test::filter(), path_);
  // Backwards, so that each reader's own instance lists further than the last.
  for (std::size_t i = members_.size(); i-- > 0;) {
    std::unique_ptr<taz::MemberReader> reader = archive.open_member(static_cast<std::uint32_t>(i));
    EXPECT_EQ(reader->record().index, i);
    EXPECT_EQ(reader->record().name, archive.record(static_cast<std::uint32_t>(i)).name);
    EXPECT_EQ(read_all(*reader, 65536), data(static_cast<std::uint32_t>(i)));
    std::uint8_t byte = 0;
    EXPECT_EQ(reader->read({&byte, 1}), 0u) << "the end stays the end";
  }
}

TEST_P(MemberReaderTest, SeeksForwardBackwardAndPastTheEnd) {
  taz::Archive archive(taz::test::filter(), path_);
  std::unique_ptr<taz::MemberReader> reader = archive.open_member(big());
  const std::string& bytes = data(big());
  const std::uint64_t size = bytes.size();
  struct Step {
    std::uint64_t offset;
    std::size_t count;
  };
  // One reader takes these steps in order, so each seek starts from where the step before left
  // off. Reordering them changes which are forward, backward or within kept bytes.
  const Step steps[] = {
      {0, 10},                // the start
      {5, 3},                 // back inside the bytes kept from the last chunk
      {20000, 9000},          // forward over chunks
      {19999, 2},             // back by one, before what is kept: a restart
      {size - 100, 100},      // forward to the last bytes
      {1, 8192},              // back to the start again
      {size, 10},             // exactly the end: nothing
      {size + 12345, 10},     // past the end: nothing
      {3 * 1024 * 1024, 77},  // back from past the end
      {8192, 8192},           // a chunk boundary
  };
  for (const Step& step : steps) {
    reader->seek(step.offset);
    // A seek past the end is accepted and tell() reports the offset as given; the reads that
    // follow return nothing and do not move it.
    EXPECT_EQ(reader->tell(), step.offset);
    const std::string got = read_some(*reader, step.count);
    // substr() throws for an offset beyond the string, so those steps are handled apart. It also
    // shortens a count that runs over: in the lone file of 3145733 bytes, the step at 3145728 asks
    // for 77 and expects 5.
    const std::string expected =
        step.offset >= size ? std::string() : bytes.substr(step.offset, step.count);
    EXPECT_EQ(got, expected) << "at " << step.offset;
    EXPECT_EQ(reader->tell(), step.offset + (step.offset >= size ? 0 : expected.size()));
  }
}

TEST_P(MemberReaderTest, InterleavedReadersOfOneArchive) {
  taz::Archive archive(taz::test::filter(), path_);
  // The lone file has no second member, so there all three readers share member 0.
  const std::uint32_t other = GetParam() == Kind::kLone ? 0 : 5;
  std::unique_ptr<taz::MemberReader> a = archive.open_member(big());
  std::unique_ptr<taz::MemberReader> b = archive.open_member(other);
  std::unique_ptr<taz::MemberReader> c = archive.open_member(big());
  std::string got_a, got_b, got_c;
  for (int round = 0;; ++round) {
    // The three sizes differ so that the readers drift apart. In the tar shapes b is done after
    // 100 rounds, c after 81 and a after 175.
    const std::string pa = read_some(*a, 30011);
    const std::string pb = read_some(*b, 1001);
    const std::string pc = read_some(*c, 65536);
    // The archive's own extractions go on between the reads.
    if (round % 16 == 0) {
      taz::MemorySink sink;
      // Member 2 is small, so extracting it again every sixteenth round, the first included, costs
      // little.
      archive.extract(GetParam() == Kind::kLone ? 0 : 2, sink);
      EXPECT_EQ(sink.str(), data(GetParam() == Kind::kLone ? 0 : 2));
    }
    got_a += pa;
    got_b += pb;
    got_c += pc;
    // Readers that finish early keep returning empty strings until the slowest is done, which also
    // checks that their end holds.
    if (pa.empty() && pb.empty() && pc.empty()) break;
  }
  EXPECT_EQ(got_a, data(big()));
  EXPECT_EQ(got_b, data(other));
  EXPECT_EQ(got_c, data(big()));
}

TEST_P(MemberReaderTest, AReaderOutlivesItsArchive) {
  std::unique_ptr<taz::MemberReader> reader;
  std::string head;
  {
    taz::Archive archive(taz::test::filter(), path_);
    reader = archive.open_member(big());
    head = read_some(*reader, 12345);
  }
  // The archive is already destroyed here. Both reading on and the backward seek below must work
  // from what the reader itself holds.
  EXPECT_EQ(head + read_all(*reader, 65536), data(big()));
  reader->seek(7);
  EXPECT_EQ(read_some(*reader, 10), data(big()).substr(7, 10));
}

TEST_P(MemberReaderTest, ClosingHalfwayLeavesTheArchiveWhole) {
  taz::Archive archive(taz::test::filter(), path_);
  for (std::size_t stop_at :
       {std::size_t{0}, std::size_t{1}, std::size_t{8192}, std::size_t{100000}}) {
    std::unique_ptr<taz::MemberReader> reader = archive.open_member(big());
    // With a stop at 0 nothing is read, so that reader is closed unused.
    EXPECT_EQ(read_some(*reader, stop_at), data(big()).substr(0, stop_at));
    reader.reset();
  }
  taz::MemorySink sink;
  archive.extract(big(), sink);
  EXPECT_EQ(sink.str(), data(big()));
}

// Without kept records the reader lists on a stream of its own and finds
// the record there.
TEST_P(MemberReaderTest, AnArchiveThatKeepsNoRecordsStillOpensMembers) {
  taz::OpenOptions options;
  options.keep_records = false;
  taz::Archive archive(taz::test::filter(), path_, options);
  for (std::uint32_t i = 0; i < members_.size(); ++i) {
    std::unique_ptr<taz::MemberReader> reader = archive.open_member(i);
    EXPECT_EQ(reader->record().index, i);
    if (GetParam() != Kind::kLone) {
      EXPECT_EQ(reader->record().name, members_[i].name);
    }
    EXPECT_EQ(read_all(*reader, 65536), data(i));
  }
}

TEST_P(MemberReaderTest, OpenMemoryReadsAsTheFileDoes) {
  const std::string file = taz::test::read_file(path_);
  std::unique_ptr<taz::Archive> archive = taz::Archive::open_memory(
      taz::test::filter(), std::vector<std::uint8_t>(file.begin(), file.end()));
  // An archive in memory has no path, so a lone member has no file name to take its name from and
  // is called "data".
  EXPECT_TRUE(archive->path().empty());
  ASSERT_EQ(archive->all_records().size(), members_.size());
  if (GetParam() == Kind::kLone) {
    EXPECT_EQ(archive->record(0).name, "data");
  }
  std::unique_ptr<taz::MemberReader> reader = archive->open_member(big());
  // The archive goes before the first read, so the reader must keep the file's bytes alive by
  // itself.
  archive.reset();
  EXPECT_EQ(read_all(*reader, 65536), data(big()));
}

TEST_P(MemberReaderTest, MembersByNameAndIndexesOutOfRange) {
  taz::Archive archive(taz::test::filter(), path_);
  const std::string name = GetParam() == Kind::kLone ? "lone" : "m3";
  std::unique_ptr<taz::MemberReader> reader = archive.open_member(name);
  EXPECT_EQ(reader->record().name, name);
  EXPECT_EQ(read_all(*reader, 65536), data(reader->record().index));
  try {
    // The count is the first index out of range: 6 for the tar shapes, 1 for the lone file.
    archive.open_member(static_cast<std::uint32_t>(members_.size()));
    ADD_FAILURE() << "no error";
  } catch (const taz::Error& e) {
    EXPECT_EQ(e.kind(), taz::ErrorKind::kOutOfRange) << e.what();
  }
  try {
    archive.open_member(std::string("no such member"));
    ADD_FAILURE() << "no error";
  } catch (const taz::Error& e) {
    EXPECT_EQ(e.kind(), taz::ErrorKind::kNotFound) << e.what();
  }
}

// Runs every test of the fixture three times, once for each shape.
INSTANTIATE_TEST_SUITE_P(Kinds, MemberReaderTest,
                         testing::Values(Kind::kPlain, Kind::kCompressed, Kind::kLone), kind_name);

TEST(MemberReaderSize, LoneCompressedFileKnowsItsSizeAtTheEnd) {
  TempDir dir;
  const std::string bytes = taz::test::pattern(20000, 1);
  taz::test::write_file(dir / "x.Z", taz::test::compress_bytes(bytes));
  taz::Archive archive(taz::test::filter(), dir / "x.Z");
  std::unique_ptr<taz::MemberReader> reader = archive.open_member(0);
  // The size is not known when the member is opened; reading to the end is what settles it.
  EXPECT_EQ(reader->size(), taz::MemberReader::kUnknownSize);
  EXPECT_EQ(read_all(*reader, 4096), bytes);
  EXPECT_EQ(reader->size(), bytes.size());
}

// A plain archive cut inside a member's data (a compressed one lists no
// member whose data it cannot decode): the reader gives the member's true
// bytes up to the cut, then the error extract() gives.
TEST(MemberReaderErrors, CutInsideTheMemberGivesTrueBytesThenTheError) {
  TempDir dir;
  const std::vector<TarMember> members = {{.name = "a", .data = taz::test::pattern(200000, 4)}};
  std::string file = taz::test::tar_archive(members);
  // The cuts must go from larger to smaller, because the same string is resized each time and
  // growing it would add zero bytes. After the 512-byte header they leave 100000 bytes of data,
  // then 57345, one byte more than seven chunks.
  for (const std::size_t cut : {std::size_t{512 + 100000}, std::size_t{512 + 8192 * 7 + 1}}) {
    file.resize(cut);
    taz::test::write_file(dir / "cut", file);
    taz::Archive archive(taz::test::filter(), dir / "cut");
    // The cut member is still listed, so the error has to come from reading its data.
    ASSERT_NO_THROW(archive.record(0));
    std::string expected_error;
    try {
      taz::MemorySink sink;
      archive.extract(0, sink);
    } catch (const taz::Error& e) {
      expected_error = e.what();
    }
    // An empty string would mean that extract() succeeded, leaving no message to compare with.
    ASSERT_FALSE(expected_error.empty());

    std::unique_ptr<taz::MemberReader> reader = archive.open_member(0);
    std::string got;
    std::vector<std::uint8_t> buffer(3000);
    try {
      for (;;) {
        const std::size_t n = reader->read(buffer);
        // Returning 0 here would pass the cut member off as complete. The loop is meant to end
        // only by the exception.
        ASSERT_NE(n, 0u) << "the end reported inside a cut member";
        got.append(reinterpret_cast<const char*>(buffer.data()), n);
      }
    } catch (const taz::Error& e) {
      EXPECT_EQ(e.kind(), taz::ErrorKind::kDamaged);
      EXPECT_EQ(std::string(e.what()), expected_error);
    }
    EXPECT_LT(got.size(), members[0].data.size());
    // How many bytes arrive before the error is left open; those that do must match the start of
    // the member.
    EXPECT_EQ(got, members[0].data.substr(0, got.size())) << "cut at " << cut;
    // The error stays until the reader goes back before it.
    EXPECT_THROW(reader->read(buffer), taz::Error);
    // Going back clears the error, and the bytes before the cut can be read again.
    reader->seek(0);
    EXPECT_EQ(read_some(*reader, 10), members[0].data.substr(0, 10));
  }
}

}  // namespace
