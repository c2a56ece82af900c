// Opening files: what the archive reports, and the ways an open fails.
#include "taz/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "filter_fixture.h"
#include "taz/errors.h"
#include "taz/member_reader.h"
#include "taz/options.h"
#include "taz/sink.h"
#include "test_support.h"

namespace {

using taz::test::TarMember;
using taz::test::TempDir;

// Each test writes a small file into a temporary directory, opens it as a taz::Archive over the
// shared test filter, and checks what the archive reports, lists and extracts. Two parameterized
// tables cover the kinds of file that open and the ones that are refused, where the taz::Error
// must carry the right kind and a message beginning with the path. The remaining tests deal with
// state that could leak between opens: process-wide options, several archives alive at once, input
// that can be read only once, and whole-stream opens beside ordinary ones. A global option
// outlives the test that sets it, so each such test clears it again.
const std::vector<TarMember> kMembers = {
    {.name = "dir/a.txt", .data = std::string(1000, 'a')},
    {.name = "b.txt", .data = "bee\n"},
};

struct OpenCase {
  // Becomes the last part of the test's name, so it must be unique within the table and consist of
  // letters, digits and underscores.
  const char* rule;
  std::string file;  // name in the temporary directory
  std::string bytes;
  // Names the content after decoding: a compressed tar still reports "Tar" or "POSIX Tar", and
  // "UNIX Compress" appears only when there is no tar inside.
  std::string format;
  bool compressed;
  bool is_tar;
  taz::OwnerForm owners;
};

// Adds nothing of its own; TEST_P needs a class that fixes the parameter type.
class ArchiveOpenTest : public testing::TestWithParam<OpenCase> {};

TEST_P(ArchiveOpenTest, ReportsFormatAndKind) {
  const OpenCase& c = GetParam();
  TempDir dir;
  taz::test::write_file(dir / c.file, c.bytes);
  taz::Archive archive(taz::test::filter(), dir / c.file);
  EXPECT_EQ(archive.format_name(), c.format);
  EXPECT_EQ(archive.compressed(), c.compressed);
  // The type follows the outer encoding and is_tar() the decoded content, so a .tar.Z has
  // kTypeCompress and is a tar as well.
  EXPECT_EQ(archive.type(), c.compressed ? taz::kTypeCompress : taz::kTypeTar);
  EXPECT_EQ(archive.is_tar(), c.is_tar);
  EXPECT_EQ(archive.owner_form(), c.owners);
}

// The second argument of tar_archive picks the header style: with false the owners are reported as
// ids, with true as names. A lone compressed file has no headers and therefore no owners.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ArchiveOpenTest,
    testing::Values(OpenCase{"old_tar", "a.tar", taz::test::tar_archive(kMembers, false), "Tar",
                             false, true, taz::OwnerForm::kIds},
                    OpenCase{"posix_tar", "a.tar", taz::test::tar_archive(kMembers, true),
                             "POSIX Tar", false, true, taz::OwnerForm::kNames},
                    OpenCase{"compressed_old_tar", "a.tar.Z",
                             taz::test::compress_bytes(taz::test::tar_archive(kMembers, false)),
                             "Tar", true, true, taz::OwnerForm::kIds},
                    OpenCase{"compressed_posix_tar", "a.tar.Z",
                             taz::test::compress_bytes(taz::test::tar_archive(kMembers, true)),
                             "POSIX Tar", true, true, taz::OwnerForm::kNames},
                    OpenCase{"lone_compressed_file", "notes.txt.Z",
                             taz::test::compress_bytes("just text\n"), "UNIX Compress", true, false,
                             taz::OwnerForm::kNone}),
    [](const testing::TestParamInfo<OpenCase>& info) { return info.param.rule; });

TEST(ArchiveTest, CompressHeaderComesFromTheFlagByte) {
  TempDir dir;
  for (int bits : {9, 12, 16}) {
    // The same path is rewritten in each round, which works because the archive of the round
    // before has gone out of scope.
    taz::test::write_file(dir / "x.Z", taz::test::compress_bytes("some text", bits));
    taz::Archive archive(taz::test::filter(), dir / "x.Z");
    ASSERT_TRUE(archive.compress_header().has_value());
    // The third byte of a compress file holds the largest code width in its low five bits and the
    // block mode in its top bit, so 16 bits in block mode is 0x90.
    EXPECT_EQ(archive.compress_header()->max_bits, static_cast<unsigned>(bits));
    EXPECT_TRUE(archive.compress_header()->block_mode);
  }
  taz::test::write_file(dir / "a.tar", taz::test::tar_archive(kMembers));
  // A plain tar has no such header, which shows as an empty optional and not as a header of zeros.
  EXPECT_FALSE(taz::Archive(taz::test::filter(), dir / "a.tar").compress_header().has_value());
}

struct FailureCase {
  const char* rule;
  std::string bytes;
  // Left empty, the type is found from the file; a value forces it, whatever the file contains.
  std::optional<std::uint16_t> type;
  taz::ErrorKind kind;
  std::string message;  // after "<path>: "
};

class ArchiveOpenFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(ArchiveOpenFailureTest, FailsNamingTheFile) {
  const FailureCase& c = GetParam();
  TempDir dir;
  const auto path = dir / "input";
  taz::test::write_file(path, c.bytes);
  taz::OpenOptions options;
  options.type = c.type;
  try {
    taz::Archive archive(taz::test::filter(), path, options);
    FAIL() << "opened";
  } catch (const taz::Error& e) {
    EXPECT_EQ(e.kind(), c.kind);
    // The whole text is compared, so any change to the wording of an error has to be repeated in
    // the table.
    EXPECT_EQ(std::string(e.what()), path.string() + ": " + c.message);
  }
}

// The bad width is a flag byte of 8, below the smallest code width of 9. Its literal is kept apart
// from "abcdef" because those letters are hex digits and would be read as part of the \x08 escape.
// The truncated header has the two magic bytes but no flag byte. Type 0x0700 appears in its
// message in decimal, as 1792.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ArchiveOpenFailureTest,
    testing::Values(FailureCase{"text_is_no_tar",
                                "hello, world\n",
                                {},
                                taz::ErrorKind::kNotArchive,
                                "not a tar archive"},
                    FailureCase{"empty_file",
                                "",
                                {},
                                taz::ErrorKind::kNotArchive,
                                "not a tar archive: the file is empty"},
                    FailureCase{"bad_width_in_compress_header",
                                std::string("\x1f\x9d\x08", 3) + "abcdef",
                                {},
                                taz::ErrorKind::kNotArchive,
                                "damaged compressed data or unsupported compress header"},
                    FailureCase{"truncated_compress_header",
                                std::string("\x1f\x9d", 2),
                                {},
                                taz::ErrorKind::kNotArchive,
                                "truncated compress header"},
                    FailureCase{"forced_compress_type_on_a_tar",
                                taz::test::tar_archive({{.name = "a", .data = "x"}}),
                                taz::kTypeCompress, taz::ErrorKind::kNotArchive,
                                "not a compressed file"},
                    FailureCase{"type_the_filter_does_not_handle", "whatever",
                                std::uint16_t{0x0700}, taz::ErrorKind::kFile,
                                "file type 1792 is not handled by the filter"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.rule; });

// The filter gives up through UTBailOut when decompression is forbidden; the
// host turns that into an error of the open and stays usable.
TEST(ArchiveTest, BailOutBecomesAnErrorOfTheOpen) {
  TempDir dir;
  taz::test::write_file(dir / "a.tar.Z",
                        taz::test::compress_bytes(taz::test::tar_archive(kMembers)));
  taz::test::write_file(dir / "a.tar", taz::test::tar_archive(kMembers));

  taz::set_global_option(taz::kOptionNoDecompress, 1);
  try {
    taz::Archive archive(taz::test::filter(), dir / "a.tar.Z");
    // Cleared before FAIL, which returns from the test at once and would leave decompression
    // forbidden for the tests that follow.
    taz::clear_global_option(taz::kOptionNoDecompress);
    FAIL() << "opened a compressed file with decompression forbidden";
  } catch (const taz::Error& e) {
    EXPECT_EQ(e.kind(), taz::ErrorKind::kBailedOut);
    EXPECT_EQ(std::string(e.what()), (dir / "a.tar.Z").string() +
                                         ": the filter gave up (bail-out code 270): "
                                         "decompression is disabled");
  }
  // Plain archives need no decompression.
  EXPECT_EQ(taz::Archive(taz::test::filter(), dir / "a.tar").all_records().size(), 2u);

  // Up to here the option was still set, so the plain archive above was opened under the ban. The
  // file that was refused must now open, which shows that the bail-out left the filter usable.
  taz::clear_global_option(taz::kOptionNoDecompress);
  EXPECT_EQ(taz::Archive(taz::test::filter(), dir / "a.tar.Z").all_records().size(), 2u);
}

// The option's value decides, not its presence: set to 0 it forbids nothing.
TEST(ArchiveTest, OptionZeroAllowsDecompression) {
  TempDir dir;
  taz::test::write_file(dir / "a.Z", taz::test::compress_bytes("text"));
  taz::set_global_option(taz::kOptionNoDecompress, 0);
  EXPECT_NO_THROW(taz::Archive(taz::test::filter(), dir / "a.Z"));
  // Reached even when the open throws, since EXPECT_NO_THROW catches the exception and lets the
  // test go on.
  taz::clear_global_option(taz::kOptionNoDecompress);
}

// Each instance's callbacks lead back to its own archive.
TEST(ArchiveTest, InterleavedArchivesKeepTheirOwnRecords) {
  TempDir dir;
  taz::test::write_file(dir / "one.tar",
                        taz::test::tar_archive({{.name = "one-1"}, {.name = "one-2"}}));
  taz::test::write_file(
      dir / "two.tar.Z",
      taz::test::compress_bytes(taz::test::tar_archive({{.name = "two-1"}, {.name = "two-2"}})));
  taz::Archive one(taz::test::filter(), dir / "one.tar");
  taz::Archive two(taz::test::filter(), dir / "two.tar.Z");
  // The calls alternate between a plain and a compressed archive, so a reading position or record
  // shared by the two would put a name in the wrong listing.
  EXPECT_EQ(one.next()->name, "one-1");
  EXPECT_EQ(two.next()->name, "two-1");
  EXPECT_EQ(one.next()->name, "one-2");
  EXPECT_EQ(two.next()->name, "two-2");
  EXPECT_FALSE(one.next().has_value());
  EXPECT_FALSE(two.next().has_value());
}

TEST(ArchiveTest, LoneCompressedFileIsNamedAfterTheFile) {
  TempDir dir;
  taz::test::write_file(dir / "notes.txt.Z", taz::test::compress_bytes("text"));
  taz::test::write_file(dir / "README", taz::test::compress_bytes("text"));
  // A final ".Z" is dropped from the file name, a name without one is kept whole, and a
  // `member_name` in the options replaces either.
  EXPECT_EQ(taz::Archive(taz::test::filter(), dir / "notes.txt.Z").next()->name, "notes.txt");
  EXPECT_EQ(taz::Archive(taz::test::filter(), dir / "README").next()->name, "README");
  taz::OpenOptions options;
  options.member_name = "chosen";
  EXPECT_EQ(taz::Archive(taz::test::filter(), dir / "README", options).next()->name, "chosen");
}

// A FIFO holds an archive as a pipe does: read once, front to back. The
// listing, a lookup and extractions in any order still work.
TEST(ArchiveTest, ArchiveFromAFifo) {
  TempDir dir;
  // The first member is larger than the 65536 bytes a Linux pipe holds by default, so the archive
  // cannot simply sit in the FIFO in full.
  const std::vector<TarMember> members = {{.name = "a", .data = taz::test::pattern(300000, 1)},
                                          {.name = "b", .data = "bee\n"},
                                          {.name = "c", .data = taz::test::pattern(70000, 2)}};
  const std::string tar = taz::test::tar_archive(members);
  for (const std::string& bytes : {tar, taz::test::compress_bytes(tar)}) {
    // A new writer for each round, as the bytes of a FIFO are gone once read. It is declared
    // before the archive and so outlives it.
    taz::test::FifoWriter fifo(dir / "fifo", bytes);
    taz::Archive archive(taz::test::filter(), fifo.path());
    EXPECT_EQ(archive.compressed(), bytes != tar);
    EXPECT_EQ(archive.all_records().size(), 3u);
    // Going from the last member back to the first needs bytes that the FIFO has already delivered
    // and will not deliver again.
    for (std::uint32_t index : {2u, 0u, 1u}) {
      taz::MemorySink sink;
      archive.extract(index, sink);
      EXPECT_EQ(sink.str(), members[index].data) << index;
    }
    EXPECT_EQ(archive.find("b").index, 1u);
  }
}

// A read of the file that fails in the middle of a listing is reported as
// the file's error, not as a damaged archive; the records before it stand.
TEST(ArchiveTest, ReadFailureIsAnErrorOfTheFile) {
  const std::string tar =
      taz::test::tar_archive({{.name = "first", .data = "1"}, {.name = "second", .data = "2"}});
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  // Only the first member is there, the writer stays, and reading on
  // would block: on a non-blocking pipe the read fails with EAGAIN.
  ASSERT_EQ(write(ends[1], tar.data(), 1024), 1024);
  // The flag belongs to the open pipe end, not to the descriptor number, so it still holds once
  // the end has been duplicated onto standard input. The write end has to stay open too: with it
  // closed, the read would report end of file and not EAGAIN.
  ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
  // Keeps the real standard input, so that it can be put back for the tests that run later in this
  // process.
  const int saved = dup(STDIN_FILENO);
  dup2(ends[0], STDIN_FILENO);
  close(ends[0]);
  // Declared outside the try block, so the names collected before the failure can still be checked
  // after it.
  std::vector<std::string> names;
  try {
    taz::Archive archive(taz::test::filter(), "-");
    archive.list([&](const taz::Record& record) {
      names.push_back(record.name);
      return taz::Next::kContinue;
    });
    ADD_FAILURE() << "the listing was expected to fail";
  } catch (const taz::Error& e) {
    EXPECT_EQ(e.kind(), taz::ErrorKind::kFile);
    EXPECT_EQ(std::string(e.what()), std::string("-: read failed: ").append(strerror(EAGAIN)));
  }
  // By now the archive reading "-" has been destroyed, as it lives inside the try block, so
  // nothing is using the pipe when standard input is switched back.
  dup2(saved, STDIN_FILENO);
  close(saved);
  close(ends[1]);
  // The 1024 bytes in the pipe are exactly the first member, a header block and one padded data
  // block, so its record arrives before the read that fails.
  EXPECT_EQ(names, std::vector<std::string>{"first"});
}

}  // namespace

namespace {

std::string extract_all_bytes(taz::Archive& archive, std::uint32_t index) {
  taz::MemorySink sink;
  archive.extract(index, sink);
  return sink.str();
}

// An open asks for the whole decoded stream for itself: a .tar.Z then is one
// lone stream, a lone .Z stays one, a plain file is refused; opens without
// it, on this thread or another at the same time, list the archive as ever,
// and the process-wide option does not decide for them.
TEST(WholeStreamTest, OneMemberHoldingTheDecodedBytesForThisOpenAlone) {
  TempDir dir;
  const std::string tar = taz::test::tar_archive(kMembers);
  taz::test::write_file(dir / "a.tar.Z", taz::test::compress_bytes(tar));
  taz::test::write_file(dir / "notes.Z", taz::test::compress_bytes("just text\n"));
  taz::test::write_file(dir / "a.tar", tar);
  taz::OpenOptions whole;
  whole.whole_stream = true;

  taz::Archive stream(taz::test::filter(), dir / "a.tar.Z", whole);
  // Opened while `stream` is alive and before anything is checked, so a setting that leaked from
  // one open to the other would show in one of the two.
  taz::Archive listed(taz::test::filter(), dir / "a.tar.Z");
  EXPECT_EQ(stream.format_name(), "UNIX Compress");
  EXPECT_FALSE(stream.is_tar());
  EXPECT_TRUE(stream.compressed());
  EXPECT_EQ(stream.record(0).name, "a.tar");
  // Compared with the complete tar file, headers and padding included, because the stream is
  // handed out undivided.
  EXPECT_EQ(extract_all_bytes(stream, 0), tar);
  // A reader of the member opens a stream of its own: whole too.
  const std::unique_ptr<taz::MemberReader> reader = stream.open_member(0);
  // Ten bytes longer than expected, so a reader that delivers too much is noticed and not cut off
  // at the right length.
  std::string read(tar.size() + 10, '\0');
  std::size_t got = 0;
  while (std::size_t n = reader->read(
             std::span(reinterpret_cast<std::uint8_t*>(read.data()) + got, read.size() - got))) {
    // A read may return less than was asked for; the next one continues behind what has arrived,
    // and 0 ends the loop.
    got += n;
  }
  read.resize(got);
  EXPECT_EQ(read, tar);
  EXPECT_THROW(stream.record(1), taz::Error);
  EXPECT_EQ(listed.format_name(), "POSIX Tar");
  EXPECT_EQ(listed.all_records().size(), kMembers.size());

  taz::Archive lone(taz::test::filter(), dir / "notes.Z", whole);
  EXPECT_EQ(extract_all_bytes(lone, 0), "just text\n");

  for (const char* plain : {"a.tar", "notes.Z"}) {
    taz::OpenOptions forced = whole;
    // Forcing the tar type makes the open treat even a compressed file as plain, so both rounds
    // must fail with the same message.
    if (std::string(plain) == "notes.Z") forced.type = taz::kTypeTar;
    try {
      taz::Archive archive(taz::test::filter(), dir / plain, forced);
      ADD_FAILURE() << plain << " opened";
    } catch (const taz::Error& e) {
      EXPECT_EQ(e.kind(), taz::ErrorKind::kNotArchive) << plain;
      EXPECT_EQ(std::string(e.what()), (dir / plain).string() + ": not compressed");
    }
  }

  // The process-wide option answers only where no open speaks for itself.
  taz::set_global_option(taz::kOptionWholeStream, 1);
  {
    taz::Archive archive(taz::test::filter(), dir / "a.tar.Z");
    EXPECT_EQ(archive.format_name(), "POSIX Tar");
  }
  // Cleared before the threads start, so that only the options of each open are at work there.
  taz::clear_global_option(taz::kOptionWholeStream);

  // Opens on other threads while whole-stream opens run on this one.
  std::atomic<bool> done = false;
  // Atomic because both threads count into it.
  std::atomic<int> wrong = 0;
  std::thread other([&] {
    while (!done) {
      taz::Archive archive(taz::test::filter(), dir / "a.tar.Z");
      if (archive.format_name() != "POSIX Tar") ++wrong;
    }
  });
  for (int i = 0; i < 200; ++i) {
    taz::Archive archive(taz::test::filter(), dir / "a.tar.Z", whole);
    if (archive.format_name() != "UNIX Compress") ++wrong;
  }
  // Must be set before join(), or the other thread would never leave its loop.
  done = true;
  other.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
