// The HostIo the filter reads an archive through.
#include "taz/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <numeric>
#include <thread>

#include "host_interface.h"
#include "taz/errors.h"
#include "test_support.h"

namespace {

using taz::FileIo;

std::vector<std::uint8_t> counting_bytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return bytes;
}

struct Read {
  int32_t status;
  std::vector<std::uint8_t> bytes;
};

Read read(HostIo* io, std::uint32_t count) {
  std::vector<std::uint8_t> buffer(count & 0xFFFF, 0xEE);
  std::uint32_t delivered = 0xDEAD;
  const int32_t status = io->read(io, buffer.data(), count, &delivered);
  buffer.resize(delivered);
  return {status, buffer};
}

std::uint32_t tell(HostIo* io) {
  std::uint32_t position = 0xDEAD;
  EXPECT_EQ(io->tell(io, &position), 0);
  return position;
}

// Every read size from every position delivers exactly the bytes there.
TEST(FileIoTest, ReadsOfEverySizeFromEveryPosition) {
  const std::vector<std::uint8_t> bytes = counting_bytes(70);
  FileIo file(bytes);
  HostIo* io = file.host_io();
  for (std::uint32_t start = 0; start <= 72; ++start) {
    for (std::uint32_t count = 0; count <= 75; ++count) {
      ASSERT_EQ(io->seek(io, HOST_IO_SEEK_SET, static_cast<int32_t>(start)), 0);
      const Read got = read(io, count);
      const std::size_t expected =
          start >= bytes.size() ? 0 : std::min<std::size_t>(count, bytes.size() - start);
      ASSERT_EQ(got.status, 0);
      ASSERT_EQ(got.bytes.size(), expected) << "start " << start << " count " << count;
      for (std::size_t i = 0; i < expected; ++i) ASSERT_EQ(got.bytes[i], bytes[start + i]);
      ASSERT_EQ(tell(io), start + expected);
    }
  }
}

TEST(FileIoTest, ReadCountTakesLow16Bits) {
  FileIo file(counting_bytes(100));
  HostIo* io = file.host_io();
  EXPECT_EQ(read(io, 0x10005).bytes.size(), 5u);
  EXPECT_EQ(read(io, 0x10000).bytes.size(), 0u);
  EXPECT_EQ(tell(io), 5u);
}

TEST(FileIoTest, ReadPastEndDeliversNothingAndSucceeds) {
  FileIo file(counting_bytes(10));
  HostIo* io = file.host_io();
  ASSERT_EQ(io->seek(io, HOST_IO_SEEK_SET, 1000), 0);
  const Read got = read(io, 512);
  EXPECT_EQ(got.status, 0);
  EXPECT_TRUE(got.bytes.empty());
  EXPECT_EQ(tell(io), 1000u);
}

struct SeekCase {
  const char* rule;
  std::uint32_t from;
  std::uint32_t mode;
  int32_t offset;
  bool succeeds;
  std::uint32_t position;  // after the seek; the old one when it fails
};

class FileIoSeekTest : public testing::TestWithParam<SeekCase> {};

TEST_P(FileIoSeekTest, MovesOrFailsWithoutMoving) {
  const SeekCase& c = GetParam();
  FileIo file(counting_bytes(100));
  HostIo* io = file.host_io();
  ASSERT_EQ(io->seek(io, HOST_IO_SEEK_SET, static_cast<int32_t>(c.from)), 0);
  EXPECT_EQ(io->seek(io, c.mode, c.offset) == 0, c.succeeds);
  EXPECT_EQ(tell(io), c.position);
  if (c.position < 100) {
    EXPECT_EQ(read(io, 1).bytes, std::vector<std::uint8_t>{static_cast<std::uint8_t>(c.position)});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FileIoSeekTest,
    testing::Values(SeekCase{"from the start", 40, 0, 10, true, 10},
                    SeekCase{"to the very end", 40, 0, 100, true, 100},
                    SeekCase{"past the end", 40, 0, 5000, true, 5000},
                    SeekCase{"negative from the start fails", 40, 0, -1, false, 40},
                    SeekCase{"forward from here", 40, 1, 7, true, 47},
                    SeekCase{"back from here", 40, 1, -40, true, 0},
                    SeekCase{"before the start from here fails", 40, 1, -41, false, 40},
                    SeekCase{"relative past the end", 90, 1, 512, true, 602},
                    SeekCase{"only the low 16 bits of the mode count", 40, 0x10001, 2, true, 42},
                    SeekCase{"an unknown mode fails", 40, 2, 0, false, 40}),
    [](const testing::TestParamInfo<SeekCase>& info) {
      std::string name = info.param.rule;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST(FileIoTest, ArchiveIsNeverWritten) {
  FileIo file(counting_bytes(10));
  HostIo* io = file.host_io();
  std::uint32_t written = 99;
  EXPECT_NE(io->write(io, "x", 1, &written), 0);
  EXPECT_EQ(written, 0u);
}

TEST(FileIoTest, FileReadsLikeMemory) {
  taz::test::TempDir dir;
  const std::string bytes = taz::test::pattern(100000, 1);
  taz::test::write_file(dir / "f", bytes);
  FileIo file(dir / "f");
  HostIo* io = file.host_io();
  ASSERT_EQ(io->seek(io, HOST_IO_SEEK_SET, 65000), 0);
  const Read got = read(io, 0xFFFF);
  EXPECT_EQ(std::string(got.bytes.begin(), got.bytes.end()), bytes.substr(65000));
  EXPECT_EQ(std::string(file.head().begin(), file.head().end()), bytes.substr(0, 16));
}

// procfs files report a size of 0; they are read as streams.
TEST(FileIoTest, FileWithoutASizeIsReadAsAStream) {
  FileIo file("/proc/self/status");
  const Read got = read(file.host_io(), 0xFFFF);
  const std::string text(got.bytes.begin(), got.bytes.end());
  EXPECT_NE(text.find("Name:"), std::string::npos);
  EXPECT_EQ(std::string(file.head().begin(), file.head().end()), text.substr(0, 16));
}

TEST(FileIoTest, EmptyFileDeliversNothing) {
  taz::test::TempDir dir;
  taz::test::write_file(dir / "empty", "");
  FileIo file(dir / "empty");
  EXPECT_TRUE(read(file.host_io(), 10).bytes.empty());
}

TEST(FileIoTest, RefusesFilesOf4GiBOrMore) {
  taz::test::TempDir dir;
  const auto path = dir / "huge";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const bool sparse = ftruncate(fd, off_t{1} << 32) == 0;
  close(fd);
  if (!sparse) GTEST_SKIP() << "the temporary file system cannot hold a sparse 4 GiB file";
  try {
    FileIo file(path);
    FAIL() << "a 4 GiB file was accepted";
  } catch (const taz::Error& e) {
    EXPECT_EQ(e.kind(), taz::ErrorKind::kFile);
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("4 GiB"), std::string::npos);
  }
}

TEST(FileIoTest, JustBelow4GiBIsAccepted) {
  taz::test::TempDir dir;
  const auto path = dir / "big";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const bool sparse = ftruncate(fd, (off_t{1} << 32) - 1) == 0;
  close(fd);
  if (!sparse) GTEST_SKIP() << "the temporary file system cannot hold a sparse file";
  FileIo file(path);
  HostIo* io = file.host_io();
  ASSERT_EQ(io->seek(io, HOST_IO_SEEK_SET, 0), 0);
  ASSERT_EQ(io->seek(io, HOST_IO_SEEK_CUR, 0x7FFFFFFF), 0);
  ASSERT_EQ(io->seek(io, HOST_IO_SEEK_CUR, 0x7FFFFFFF), 0);
  EXPECT_EQ(tell(io), 0xFFFFFFFEu);
  EXPECT_EQ(read(io, 10).bytes, std::vector<std::uint8_t>{0});
  // One more byte would not fit a 32-bit position.
  EXPECT_NE(io->seek(io, HOST_IO_SEEK_CUR, 1), 0);
}

// Standard input replaced by fd for the object's life.
class StandardInputFrom {
 public:
  explicit StandardInputFrom(int fd) : saved_(dup(STDIN_FILENO)) {
    dup2(fd, STDIN_FILENO);
    close(fd);
  }
  ~StandardInputFrom() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }
  StandardInputFrom(const StandardInputFrom&) = delete;
  StandardInputFrom& operator=(const StandardInputFrom&) = delete;

 private:
  int saved_;
};

// Reads that cross the read buffer's edges, forward and backward, from the
// start, the middle and past the end.
void expect_reads_like(HostIo* io, const std::string& bytes) {
  const std::uint32_t cases[][2] = {{0, 9},       {131060, 40},  {131072, 8192},  {262140, 65535},
                                    {100, 512},   {399990, 512}, {327680, 13},    {131071, 65535},
                                    {400000, 10}, {5, 40000},    {200000, 57344}, {0, 65535}};
  for (const auto& c : cases) {
    ASSERT_EQ(io->seek(io, HOST_IO_SEEK_SET, static_cast<int32_t>(c[0])), 0);
    const Read got = read(io, c[1]);
    EXPECT_EQ(got.status, 0);
    const std::string expected = c[0] < bytes.size() ? bytes.substr(c[0], c[1]) : "";
    EXPECT_EQ(std::string(got.bytes.begin(), got.bytes.end()), expected) << c[0] << "+" << c[1];
    EXPECT_EQ(tell(io), c[0] + expected.size());
  }
}

// Reads that cross the read buffer's edges, forward and backward, deliver the
// file's bytes, whatever was read before.
TEST(FileIoTest, ReadsAcrossTheBufferEdges) {
  taz::test::TempDir dir;
  const std::string bytes = taz::test::pattern(400000, 3);
  taz::test::write_file(dir / "f", bytes);
  FileIo file(dir / "f");
  expect_reads_like(file.host_io(), bytes);
}

// Input without a way back (a FIFO, a pipe on standard input) reads as a
// file does, backward too: what was read is kept in a temporary copy.
TEST(FileIoTest, StreamsReadLikeFiles) {
  taz::test::TempDir dir;
  const std::string bytes = taz::test::pattern(400000, 3);
  {
    SCOPED_TRACE("FIFO");
    taz::test::FifoWriter fifo(dir / "fifo", bytes);
    FileIo file(fifo.path());
    EXPECT_EQ(std::string(file.head().begin(), file.head().end()), bytes.substr(0, 16));
    expect_reads_like(file.host_io(), bytes);
  }
  {
    SCOPED_TRACE("pipe on standard input");
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::thread writer([&] {
      for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(ends[1], bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      close(ends[1]);
    });
    StandardInputFrom input(ends[0]);
    {
      FileIo file("-");
      expect_reads_like(file.host_io(), bytes);
    }
    writer.join();
    EXPECT_NE(fcntl(STDIN_FILENO, F_GETFD), -1) << "standard input was closed";
  }
}

// A stream is taken only as far as the reads have asked, so a reader that
// stops early leaves the rest of it unread.
TEST(FileIoTest, StreamIsCopiedOnlyAsFarAsRead) {
  taz::test::TempDir dir;
  const std::string bytes = taz::test::pattern(16 << 20, 5);
  taz::test::FifoWriter fifo(dir / "fifo", bytes);
  {
    FileIo file(fifo.path());
    HostIo* io = file.host_io();
    EXPECT_EQ(read(io, 512).bytes.size(), 512u);
    EXPECT_LE(file.copied(), 256u << 10);
    ASSERT_EQ(io->seek(io, HOST_IO_SEEK_SET, 3 << 20), 0);
    const Read got = read(io, 100);
    EXPECT_EQ(std::string(got.bytes.begin(), got.bytes.end()), bytes.substr(3 << 20, 100));
    EXPECT_GE(file.copied(), (3u << 20) + 100);
    EXPECT_LE(file.copied(), (3u << 20) + (256u << 10));
  }
  EXPECT_LT(fifo.written(), 8u << 20) << "the writer should meet a closed pipe";
}

// A stream read straight (Rewind::kNone) is not copied: reads and forward
// seeks give its bytes, the buffer's bytes can be read again, and a read
// before them fails and says so, as does one past 4 GiB.
TEST(FileIoTest, StreamReadStraightKeepsOnlyTheBuffer) {
  taz::test::TempDir dir;
  const std::string bytes = taz::test::pattern(4 << 20, 6);
  taz::test::FifoWriter fifo(dir / "fifo", bytes);
  FileIo file(fifo.path(), FileIo::Rewind::kNone);
  HostIo* io = file.host_io();
  EXPECT_TRUE(file.streamed());
  EXPECT_EQ(std::string(file.head().begin(), file.head().end()), bytes.substr(0, 16));
  Read got = read(io, 512);
  EXPECT_EQ(std::string(got.bytes.begin(), got.bytes.end()), bytes.substr(0, 512));
  // Back to the start, still in the buffer (the filter does this after
  // checking the first codes).
  ASSERT_EQ(io->seek(io, HOST_IO_SEEK_SET, 3), 0);
  got = read(io, 100);
  EXPECT_EQ(std::string(got.bytes.begin(), got.bytes.end()), bytes.substr(3, 100));
  ASSERT_EQ(io->seek(io, HOST_IO_SEEK_SET, 3 << 20), 0);
  got = read(io, 0xFFFF);
  EXPECT_EQ(std::string(got.bytes.begin(), got.bytes.end()), bytes.substr(3 << 20, 0xFFFF));
  EXPECT_EQ(file.copied(), 0u) << "nothing is copied";
  EXPECT_EQ(file.take_failure(), "");
  ASSERT_EQ(io->seek(io, HOST_IO_SEEK_SET, 1000), 0);
  got = read(io, 10);
  EXPECT_EQ(got.status, -1);
  EXPECT_EQ(file.take_failure(),
            "cannot go back to byte 1000 of a stream that is read once (it is not kept)");
  // The rest of the source is shorter than the limit.
  EXPECT_FALSE(file.exceeds_limit());
}

TEST(FileIoTest, StandardInputFromAFileIsReadFromWhereItStands) {
  taz::test::TempDir dir;
  const std::string bytes = taz::test::pattern(5000, 4);
  taz::test::write_file(dir / "f", bytes);
  const int fd = open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 100, SEEK_SET), 100);
  StandardInputFrom input(fd);
  {
    FileIo file("-");
    EXPECT_EQ(std::string(file.head().begin(), file.head().end()), bytes.substr(100, 16));
    const Read got = read(file.host_io(), 0xFFFF);
    EXPECT_EQ(std::string(got.bytes.begin(), got.bytes.end()), bytes.substr(100));
  }
  EXPECT_NE(fcntl(STDIN_FILENO, F_GETFD), -1) << "standard input was closed";
}

// A device that never ends is read only as far as asked; a read that
// reaches past 4 GiB of it fails with the size limit's message and nothing
// delivered, and reads below the limit go on working.
TEST(FileIoTest, EndlessDeviceIsReadAsFarAsAskedUpToTheLimit) {
  FileIo file("/dev/zero");
  HostIo* io = file.host_io();
  EXPECT_EQ(read(io, 512).bytes, std::vector<std::uint8_t>(512, 0));
  EXPECT_LE(file.copied(), 256u << 10);
  EXPECT_EQ(file.take_failure(), "");

  ASSERT_EQ(io->seek(io, HOST_IO_SEEK_SET, 0x7FFFFFFF), 0);
  ASSERT_EQ(io->seek(io, HOST_IO_SEEK_CUR, 0x7FFFFFFF), 0);
  const Read past = read(io, 10);
  EXPECT_NE(past.status, 0);
  EXPECT_TRUE(past.bytes.empty());
  EXPECT_NE(file.take_failure().find("4 GiB"), std::string::npos);
  EXPECT_EQ(file.take_failure(), "") << "a failure is reported once";

  ASSERT_EQ(io->seek(io, HOST_IO_SEEK_SET, 0x7FFFFFFF), 0);
  EXPECT_EQ(read(io, 10).bytes, std::vector<std::uint8_t>(10, 0));
}

// A source that cannot be read fails the open with the reason.
TEST(FileIoTest, SourceThatCannotBeReadNamesTheReason) {
  try {
    FileIo file("/proc/self/mem");  // reads at offset 0 fail
    FAIL() << "the read was expected to fail";
  } catch (const taz::Error& e) {
    EXPECT_EQ(e.kind(), taz::ErrorKind::kFile);
    EXPECT_STREQ(e.what(),
                 std::string("/proc/self/mem: read failed: ").append(strerror(EIO)).c_str());
  }
}

TEST(FileIoTest, MissingFileNamesIt) {
  try {
    FileIo file("/nonexistent/archive.tar");
    FAIL();
  } catch (const taz::Error& e) {
    EXPECT_EQ(e.kind(), taz::ErrorKind::kFile);
    EXPECT_STREQ(e.what(), "/nonexistent/archive.tar: No such file or directory");
  }
}

}  // namespace
