// Extraction of a member's bytes into a sink.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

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

// A sink that takes what it is lent as a copy beside the span, and checks at
// each end of the loan that the lent bytes are still what they were: a
// filter that changed them, or a host that let the filter read over them
// before ending the loan, shows here as a mismatch.
class CheckingSink final : public taz::Sink {
 public:
  void write(std::span<const std::byte> bytes) override {
    end_loan();
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  void write_lent(std::span<const std::byte> bytes) override {
    lent_.push_back({bytes, std::vector<std::byte>(bytes.begin(), bytes.end())});
    lent_bytes_ += bytes.size();
  }
  void end_loan() override {
    for (const Loan& loan : lent_) {
      if (!std::equal(loan.span.begin(), loan.span.end(), loan.copy.begin())) ++changed_;
      bytes_.insert(bytes_.end(), loan.copy.begin(), loan.copy.end());
    }
    lent_.clear();
  }
  std::string str() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  std::size_t lent_bytes() const { return lent_bytes_; }
  std::size_t changed() const { return changed_; }
  bool holding() const { return !lent_.empty(); }

 private:
  struct Loan {
    std::span<const std::byte> span;
    std::vector<std::byte> copy;
  };
  std::vector<Loan> lent_;
  std::vector<std::byte> bytes_;
  std::size_t lent_bytes_ = 0;
  std::size_t changed_ = 0;
};

// Member sizes around the plain extraction's host reads of seven 8192-byte
// chunks, its runs of four such reads, and the chunks, each between two
// other members, extracted in an order that goes back and forth.
TEST_P(ExtractionTest, LentBytesStayAsTheyWereUntilTheLoanEnds) {
  const std::vector<std::size_t> sizes = {1,      8191,   8192,   57343,  57345,
                                          229376, 229377, 172037, 500000, 5};
  std::vector<TarMember> members;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    members.push_back({.name = std::string("m").append(std::to_string(i)),
                       .data = taz::test::pattern(sizes[i], static_cast<unsigned>(i) + 20)});
  }
  taz::Archive archive(taz::test::filter(), make(members));
  for (std::uint32_t index : {4u, 8u, 0u, 6u, 5u, 7u, 1u, 9u, 2u, 3u, 8u}) {
    CheckingSink sink;
    EXPECT_EQ(archive.extract(index, sink), sizes[index]);
    EXPECT_FALSE(sink.holding()) << "the loan ends when the filter returns";
    EXPECT_EQ(sink.changed(), 0u) << members[index].name;
    EXPECT_EQ(sink.str(), members[index].data) << members[index].name;
    // A plain member's data is lent whole; a compressed one is decoded into
    // memory the filter reuses, so it is never lent.
    EXPECT_EQ(sink.lent_bytes(), GetParam() ? 0 : sizes[index]) << members[index].name;
  }
}

// A sink whose delivery of lent bytes fails: the error is the extraction's,
// the filter reads no further, and what came before the failure was written.
TEST(LoanTest, ALoanThatCannotEndStopsTheExtraction) {
  TempDir dir;
  const std::vector<TarMember> members = {{.name = "a", .data = "head"},
                                          {.name = "b", .data = taz::test::pattern(300000, 4)}};
  taz::Archive archive(taz::test::filter(), taz::test::write_archive(dir.path(), members, false));
  for (int fail_at : {1, 2}) {
    SCOPED_TRACE(fail_at);
    struct FailingSink final : taz::Sink {
      int ends = 0, fail_at = 0;
      std::string bytes, lent;
      void write(std::span<const std::byte> b) override {
        end_loan();
        bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
      }
      void write_lent(std::span<const std::byte> b) override {
        lent.append(reinterpret_cast<const char*>(b.data()), b.size());
      }
      void end_loan() override {
        if (lent.empty()) return;
        const std::string given = std::exchange(lent, {});
        if (++ends == fail_at) throw taz::Error(taz::ErrorKind::kOutput, "disk full");
        bytes += given;
      }
    } sink;
    sink.fail_at = fail_at;
    try {
      archive.extract(1, sink);  // two runs of 28 chunks at most
      FAIL();
    } catch (const taz::Error& e) {
      EXPECT_EQ(e.kind(), taz::ErrorKind::kOutput);
      EXPECT_STREQ(e.what(), "disk full");
    }
    // The first loan failed: nothing; the second: the first run, whole.
    EXPECT_EQ(sink.bytes.empty(), fail_at == 1);
    EXPECT_LT(sink.bytes.size(), members[1].data.size());
    EXPECT_EQ(sink.bytes.size() % 8192, 0u);
    EXPECT_EQ(sink.bytes, members[1].data.substr(0, sink.bytes.size()));
    // The archive is still usable.
    taz::MemorySink again;
    archive.extract(1, again);
    EXPECT_EQ(again.str(), members[1].data);
  }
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

  // Lent spans, written where they lie once they are long enough, copied
  // when short, in order with the copied writes around them.
  {
    const int fd = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string block = taz::test::pattern(100000, 9);
    std::string expected;
    {
      taz::FdSink sink(fd, "out");
      const auto lend = [&](std::size_t at, std::size_t size) {
        sink.write_lent(std::as_bytes(std::span(block).subspan(at, size)));
        expected += block.substr(at, size);
      };
      const auto give = [&](const std::string& bytes) {
        sink.write(std::as_bytes(std::span(bytes)));
        expected += bytes;
      };
      const auto end = [&] {
        sink.end_loan();
        // The lent bytes are the sink's no longer: a sink that still wrote
        // from them would write these.
        block = taz::test::pattern(block.size(), static_cast<unsigned>(expected.size()));
      };
      give("head");
      lend(0, 8192);
      lend(8192, 8192);
      lend(16384, 30000);  // one span of 46384 bytes
      end();
      lend(100, 10);  // short: copied
      give("between");
      lend(500, 20000);
      lend(40000, 20000);  // not after the one before: two spans
      end();
      lend(0, 100000);
      sink.finish();
    }
    close(fd);
    EXPECT_EQ(taz::test::read_file(dir / "out"), expected);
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
