// Extraction of a member's bytes into a sink.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "filter_fixture.h"
#include "taz/archive.h"
#include "taz/errors.h"
#include "test_support.h"

namespace {

using taz::test::TarMember;
using taz::test::TempDir;

// Sizes around the filter's 8192-byte chunks and the 512-byte blocks.
const std::vector<std::size_t> kSizes = {0, 1, 511, 512, 513, 8191, 8192, 8193, 20000, 100000};

class ExtractionTest : public testing::TestWithParam<bool> {
 protected:
  std::filesystem::path make(const std::vector<TarMember>& members) {
    return taz::test::write_archive(dir_.path(), members, GetParam());
  }
  std::vector<TarMember> sized_members() {
    std::vector<TarMember> members;
    for (std::size_t i = 0; i < kSizes.size(); ++i) {
      members.push_back({.name = std::string("f").append(std::to_string(kSizes[i])),
                         .data = taz::test::pattern(kSizes[i], static_cast<unsigned>(i))});
    }
    return members;
  }
  TempDir dir_;
};

TEST_P(ExtractionTest, EveryMemberComesOutExactly) {
  const std::vector<TarMember> members = sized_members();
  taz::Archive archive(taz::test::filter(), make(members));
  // Backwards, so each extraction lists ahead or goes back in the archive.
  for (std::size_t i = members.size(); i-- > 0;) {
    taz::MemorySink sink;
    EXPECT_EQ(archive.extract(static_cast<std::uint32_t>(i), sink), members[i].data.size());
    EXPECT_EQ(sink.str(), members[i].data) << members[i].name;
  }
}

TEST_P(ExtractionTest, ExtractingBetweenListingCallsKeepsTheListing) {
  const std::vector<TarMember> members = sized_members();
  taz::Archive archive(taz::test::filter(), make(members));
  ASSERT_EQ(archive.next()->index, 0u);
  ASSERT_EQ(archive.next()->index, 1u);
  taz::MemorySink sink;
  archive.extract(8, sink);
  EXPECT_EQ(sink.str(), members[8].data);
  EXPECT_EQ(archive.next()->name, members[2].name);
}

TEST_P(ExtractionTest, ProgressRisesToOneHundred) {
  const std::vector<TarMember> members = sized_members();
  taz::Archive archive(taz::test::filter(), make(members));
  std::vector<unsigned> percents;
  std::vector<std::uint64_t> bytes;
  taz::MemorySink sink;
  archive.extract(9, sink, [&](unsigned percent, std::uint64_t written) {
    percents.push_back(percent);
    bytes.push_back(written);
    return true;
  });
  ASSERT_FALSE(percents.empty());
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_TRUE(std::is_sorted(bytes.begin(), bytes.end()));
  EXPECT_EQ(percents.back(), 100u);
  EXPECT_EQ(bytes.back(), 100000u);
}

TEST_P(ExtractionTest, ProgressCanStopIt) {
  const std::vector<TarMember> members = sized_members();
  const auto path = make(members);
  taz::Archive archive(taz::test::filter(), path);
  taz::MemorySink sink;
  try {
    archive.extract(9, sink, [](unsigned, std::uint64_t) { return false; });
    FAIL();
  } catch (const taz::Error& e) {
    EXPECT_EQ(e.kind(), taz::ErrorKind::kStopped);
    EXPECT_EQ(std::string(e.what()), path.string() + ": member 9: extraction stopped");
  }
  EXPECT_LT(sink.bytes().size(), 100000u);
  // The archive is still usable.
  taz::MemorySink again;
  archive.extract(9, again);
  EXPECT_EQ(again.str(), members[9].data);
}

TEST_P(ExtractionTest, SinkErrorComesOutUnchanged) {
  taz::Archive archive(taz::test::filter(), make(sized_members()));
  int calls = 0;
  taz::CallbackSink sink([&](std::span<const std::byte>) {
    if (++calls == 2) throw taz::Error(taz::ErrorKind::kOutput, "disk full");
  });
  try {
    archive.extract(9, sink);
    FAIL();
  } catch (const taz::Error& e) {
    EXPECT_EQ(e.kind(), taz::ErrorKind::kOutput);
    EXPECT_STREQ(e.what(), "disk full");
  }
  EXPECT_EQ(calls, 2) << "the filter stops at the first refused write";
}

TEST_P(ExtractionTest, OutOfRangeWritesNothing) {
  const auto path = make(sized_members());
  taz::Archive archive(taz::test::filter(), path);
  taz::MemorySink sink;
  try {
    archive.extract(10, sink);
    FAIL();
  } catch (const taz::Error& e) {
    EXPECT_EQ(e.kind(), taz::ErrorKind::kOutOfRange);
    EXPECT_EQ(std::string(e.what()), path.string() + ": member 10 out of range (10 members)");
  }
  EXPECT_TRUE(sink.bytes().empty());
}

INSTANTIATE_TEST_SUITE_P(PlainAndCompressed, ExtractionTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "compressed" : "plain";
                         });

TEST(ExtractionTest, LoneCompressedFileIsItsWholeContent) {
  TempDir dir;
  const std::string text = taz::test::pattern(300000, 7);
  taz::test::write_file(dir / "notes.txt.Z", taz::test::compress_bytes(text));
  taz::Archive archive(taz::test::filter(), dir / "notes.txt.Z");
  taz::MemorySink sink;
  std::vector<unsigned> percents;
  archive.extract(0, sink, [&](unsigned percent, std::uint64_t) {
    percents.push_back(percent);
    return true;
  });
  EXPECT_EQ(sink.str(), text);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.back(), 100u);
  // Twice, and the listing is still its one record.
  taz::MemorySink again;
  archive.extract(0, again);
  EXPECT_EQ(again.str(), text);
  EXPECT_EQ(archive.all_records().size(), 1u);
}

// A member whose data the file does not hold fails, after the bytes there.
TEST(ExtractionTest, TruncatedMemberIsDamaged) {
  TempDir dir;
  const std::string data = taz::test::pattern(30000, 3);
  std::string tar = taz::test::tar_archive({{.name = "cut", .data = data}});
  tar.resize(512 + 20000);
  taz::test::write_file(dir / "cut.tar", tar);
  taz::Archive archive(taz::test::filter(), dir / "cut.tar");
  taz::MemorySink sink;
  try {
    archive.extract(0, sink);
    FAIL();
  } catch (const taz::Error& e) {
    EXPECT_EQ(e.kind(), taz::ErrorKind::kDamaged);
    EXPECT_EQ(std::string(e.what()),
              (dir / "cut.tar").string() + ": member 0 is damaged or truncated");
  }
  EXPECT_EQ(sink.str(), data.substr(0, sink.str().size()));
}

TEST(SinkTest, FdSinkGathersChunksAndReportsWriteFailures) {
  TempDir dir;
  // Chunk sizes that fill the buffer exactly, that do not divide it, and
  // writes larger than the buffer.
  const std::vector<std::vector<std::size_t>> runs = {
      std::vector<std::size_t>(300, 8192), std::vector<std::size_t>(100, 5000), {1, 300000, 7}};
  for (const std::vector<std::size_t>& sizes : runs) {
    const int fd = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string expected;
    {
      taz::FdSink sink(fd, "out");
      for (std::size_t size : sizes) {
        const std::string chunk = taz::test::pattern(size, static_cast<unsigned>(expected.size()));
        sink.write(std::as_bytes(std::span(chunk)));
        expected += chunk;
      }
      sink.finish();
    }
    close(fd);
    EXPECT_EQ(taz::test::read_file(dir / "out"), expected) << sizes.size() << " writes";
  }

  const int full = open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  taz::FdSink sink(full, "/dev/full");
  const std::string byte = "x";
  sink.write(std::as_bytes(std::span(byte)));
  try {
    sink.finish();
    FAIL();
  } catch (const taz::Error& e) {
    EXPECT_EQ(e.kind(), taz::ErrorKind::kOutput);
    EXPECT_TRUE(std::string(e.what()).starts_with("/dev/full: write failed")) << e.what();
  }
  close(full);
}

}  // namespace

namespace {

// For a lone compressed file the filter's percentage is an estimate; how far
// it has read the file, over the file's size, follows the bytes written.
TEST(InputPositionTest, FollowsTheDecodingOfALoneCompressedFile) {
  TempDir dir;
  const std::string data = taz::test::pattern(4 << 20, 11);
  const auto path = dir / "data.Z";
  taz::test::write_file(path, taz::test::compress_bytes(data));
  const double size = static_cast<double>(std::filesystem::file_size(path));
  taz::Archive archive(taz::test::filter(), path);
  taz::CallbackSink sink([](std::span<const std::byte>) {});
  std::uint64_t last = 0;
  std::size_t calls = 0;
  archive.extract(0, sink, [&](unsigned, std::uint64_t written) {
    const std::uint64_t position = archive.input_position();
    EXPECT_GE(position, last);
    last = position;
    const double read_part = static_cast<double>(position) / size;
    const double written_part = static_cast<double>(written) / static_cast<double>(data.size());
    EXPECT_NEAR(read_part, written_part, 0.05) << "after " << written << " bytes";
    ++calls;
    return true;
  });
  EXPECT_GT(calls, 10u);
  EXPECT_GE(static_cast<double>(last), size * 0.99);
  EXPECT_LE(static_cast<double>(last), size);
}

}  // namespace
