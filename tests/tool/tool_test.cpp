// The taz tool as a user runs it: output, files written, exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "test_support.h"
#include "tool_process.h"

namespace {

using taz::test::RunResult;
using taz::test::TarMember;
using taz::test::TempDir;

using taz::test::taz_run;

// The paths directly in dir, not below its subfolders. They are sorted because directory_iterator
// gives no fixed order, and callers compare the result with an expected vector.
std::vector<std::filesystem::path> entries(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) found.push_back(entry.path());
  std::sort(found.begin(), found.end());
  return found;
}

// Gives each test a fresh folder with one three-member archive, plain and compressed. Tests refer
// to the members by index: 0 is dir/a.txt, 1 is b.txt and 2 is big, so a change of order or size
// here changes the expected listings, totals and extractions below.
class ToolTest : public testing::Test {
 protected:
  void SetUp() override {
    // Fields left out take the defaults of TarMember; the listings below expect alice, staff and
    // the time 1000000000 from them. b.txt is one second later than dir/a.txt, yet both are
    // expected as 01:46:40.
    members_ = {{.name = "dir/a.txt", .data = std::string(1000, 'a'), .mtime = 1000000000},
                {.name = "b.txt", .data = "bee\n", .mtime = 1000000001, .owner = "bob"},
                {.name = "big", .data = taz::test::pattern(50000, 9)}};
    tar_ = dir_ / "a.tar";
    taz::test::write_file(tar_, taz::test::tar_archive(members_));
    tar_z_ = dir_ / "a.tar.Z";
    // Compresses the same archive bytes, so a test may run over tar_ and tar_z_ with a single
    // expected result.
    taz::test::write_file(tar_z_, taz::test::compress_bytes(taz::test::tar_archive(members_)));
  }
  TempDir dir_;
  std::vector<TarMember> members_;
  std::filesystem::path tar_;
  std::filesystem::path tar_z_;
};

// Owner/group and size share a 19-column field, the size right-aligned.
TEST_F(ToolTest, ListLooksLikeAVerboseTarListing) {
  for (const auto& path : {tar_, tar_z_}) {
    const RunResult r = taz_run({"list", path.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // "alice/staff" takes 11 columns, which leaves 8 for "    1000"; "bob/staff" takes 9, which
    // leaves 10 for the 4. The whole output is compared, so a further line or a changed order
    // fails as well.
    EXPECT_EQ(r.out,
              "alice/staff    1000 2001-09-09 01:46:40 dir/a.txt\n"
              "bob/staff         4 2001-09-09 01:46:40 b.txt\n"
              "alice/staff   50000 2001-09-09 01:46:40 big\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ToolTest, OldArchivesShowNumericIds) {
  // The false asks for the old header format, in which no owner or group name is stored; the ids
  // 1000 and 50 are what is left to show.
  taz::test::write_file(dir_ / "old.tar", taz::test::tar_archive(members_, false));
  const RunResult r = taz_run({"list", (dir_ / "old.tar").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // The ids share the 19 columns in the same way: "1000/50" takes 7, so the size is padded to 12.
  EXPECT_TRUE(r.out.starts_with("1000/50        1000 2001-09-09 01:46:40 dir/a.txt\n")) << r.out;
}

// Ids are numbers under "uid" and "gid"; names stay under "owner" and "group".
TEST_F(ToolTest, OldArchivesGiveUidAndGidInJson) {
  taz::test::write_file(dir_ / "old.tar", taz::test::tar_archive(members_, false));
  const RunResult r = taz_run({"list", "--json", "--limit", "1", (dir_ / "old.tar").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // Since the whole line is compared, this also checks that "owner" and "group" are left out when
  // the archive holds no names, rather than given as empty strings.
  EXPECT_EQ(r.out,
            "{\"index\":0,\"name\":\"dir/a.txt\",\"size\":1000,\"mtime\":\"2001-09-09T01:46:40Z\","
            "\"uid\":1000,\"gid\":50}\n");
}

// Global and command options may come before or after the command word.
TEST_F(ToolTest, OptionsInAnyOrderBeforeTheOperands) {
  // The usual order of options serves as the reference for the other orders, so the JSON text
  // itself is not repeated here.
  const std::string expected = taz_run({"list", "--json", "--limit", "2", tar_.string()}).out;
  // Without this check a failed reference run would leave expected empty, and orders that print
  // nothing would match it.
  ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), 2) << expected;
  // The last case puts an option after the archive and joins its value with "=", so operands and
  // options may also be mixed.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--json", "list", "--limit", "2", tar_.string()},
           {"--limit", "2", "--json", "list", tar_.string()},
           {"--json", "--no-progress", "list", tar_.string(), "--limit=2"}}) {
    const RunResult r = taz_run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
  }
  // Here -o, an option of extract, comes before the word extract, so the tool can judge it only
  // once it knows the command. Index 1 is b.txt.
  const RunResult r = taz_run({"-o", (dir_ / "b.copy").string(), "extract", tar_.string(), "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(taz::test::read_file(dir_ / "b.copy"), members_[1].data);
}

// Values joined to their letters, as tar's users type them: -oFILE, -CDIR.
// "-o -" is standard output.
TEST_F(ToolTest, JoinedValuesAndOutputDash) {
  const std::string copy = (dir_ / "b.copy").string();
  // The letter and its value are one argument here, not two.
  RunResult r = taz_run({"extract", tar_.string(), "1", "-o" + copy});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(taz::test::read_file(copy), members_[1].data);
  const std::filesystem::path dir = dir_ / "tree";
  // The folder tree does not exist yet, so the tool has to create it before it can write b.txt
  // there.
  r = taz_run({"extract", tar_.string(), "--all", "-C" + dir.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(taz::test::read_file(dir / "b.txt"), members_[1].data);
  // With "-" as a separate value the data must arrive on standard output, and the check below
  // makes sure that no file called "-" was made in the working directory.
  r = taz_run({"extract", tar_.string(), "1", "-o", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, members_[1].data);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "-"));
}

// -o FILE or standard output that is the archive itself would destroy it:
// refused as cp refuses, through a link, a second name or a descriptor too;
// the archive keeps its bytes.
TEST_F(ToolTest, OutputThatIsTheArchiveIsRefused) {
  // Each run is checked against these bytes, as a refusal that came after the first write would be
  // too late.
  const std::string before = taz::test::read_file(tar_);
  std::filesystem::create_hard_link(tar_, dir_ / "hard.tar");
  std::filesystem::create_symlink(tar_, dir_ / "soft.tar");
  const std::string a = tar_.string();
  // One way to name the archive as the output, with the words by which the message must call it.
  struct Case {
    std::string output;  // after -o; empty: standard output appends to the archive
    std::string named;
  };
  for (const Case& c :
       std::vector<Case>{{a, "'" + a + "'"},
                         {(dir_ / "hard.tar").string(), "'" + (dir_ / "hard.tar").string() + "'"},
                         {(dir_ / "soft.tar").string(), "'" + (dir_ / "soft.tar").string() + "'"},
                         {"/dev/fd/1", "'/dev/fd/1'"},
                         {"", "standard output"}}) {
    SCOPED_TRACE(c.output);
    // O_APPEND without O_TRUNC leaves the archive whole when it is opened, so any change found
    // later comes from the tool. A write by the tool would lengthen the file.
    const int fd = open(a.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Standard output is the archive in every case. That is what makes /dev/fd/1 lead to it, and
    // what the case without -o relies on. When -o is given, the message has to name its path and
    // not standard output.
    taz::test::ToolSetup setup{.args = {"extract", a, "1"}, .stdout_fd = fd};
    if (!c.output.empty()) setup.args.insert(setup.args.end(), {"-o", c.output});
    const taz::test::ToolOutcome r = taz::test::run_tool(setup);
    // The test's own descriptor is closed before the checks; the next case opens a new one.
    close(fd);
    EXPECT_EQ(r.exit_status, 1);
    // The message gives the archive as it was typed first and the output second, and a link is
    // called by its own name, not by its target's.
    EXPECT_EQ(r.err, "taz: '" + a + "' and " + c.named + " are the same file\n");
    // Comparing inside EXPECT_TRUE keeps a failure from printing the archive's 50000 and more
    // bytes.
    EXPECT_TRUE(taz::test::read_file(tar_) == before) << "the archive changed";
  }
  // From standard input, the archive is named so.
  const RunResult r = taz::test::run(
      TAZ_TOOL_PATH, {"--filter", TAZ_FILTER_PATH, "extract", "-", "1", "-o", a}, {}, a);
  // Here -o names the plain path and the archive comes in on standard input, so the two can only
  // be matched by the file behind the descriptor, not by comparing names.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "taz: standard input and '" + a + "' are the same file\n");
  EXPECT_TRUE(taz::test::read_file(tar_) == before) << "the archive changed";
}

// Uses the compressed archive, so the sizes and owners must come from the decompressed headers.
// There is one object per line with no enclosing array, which lets a reader handle the output line
// by line; the index is the number that extract takes.
TEST_F(ToolTest, ListJsonLines) {
  const RunResult r = taz_run({"list", "--json", tar_z_.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"index\":0,\"name\":\"dir/a.txt\",\"size\":1000,\"mtime\":\"2001-09-09T01:46:40Z\","
            "\"owner\":\"alice\",\"group\":\"staff\"}\n"
            "{\"index\":1,\"name\":\"b.txt\",\"size\":4,\"mtime\":\"2001-09-09T01:46:40Z\","
            "\"owner\":\"bob\",\"group\":\"staff\"}\n"
            "{\"index\":2,\"name\":\"big\",\"size\":50000,\"mtime\":\"2001-09-09T01:46:40Z\","
            "\"owner\":\"alice\",\"group\":\"staff\"}\n");
}

// Compressed data that holds no tar archive counts as one member, named after the file without its
// ".Z". The listing gives neither size nor time for it, while info reports a total_size of 7, the
// length of "a note\n". "archive" is false, but "members" is 1 and index 0 extracts it.
TEST_F(ToolTest, LoneCompressedFile) {
  taz::test::write_file(dir_ / "notes.txt.Z", taz::test::compress_bytes("a note\n"));
  const std::string path = (dir_ / "notes.txt.Z").string();
  EXPECT_EQ(taz_run({"list", path}).out, "notes.txt\n");
  EXPECT_EQ(taz_run({"list", "--json", path}).out, "{\"index\":0,\"name\":\"notes.txt\"}\n");
  EXPECT_EQ(taz_run({"extract", path, "0"}).out, "a note\n");
  EXPECT_EQ(taz_run({"info", "--json", path}).out,
            "{\"format\":\"UNIX Compress\",\"compressed\":true,\"max_bits\":16,"
            "\"block_mode\":true,\"archive\":false,\"members\":1,\"total_size\":7}\n");
}

TEST_F(ToolTest, LimitStopsTheListing) {
  // Members 0 and 1 use up the limit of 2, so big, member 2, must not appear.
  EXPECT_EQ(taz_run({"list", "--limit", "2", tar_.string()}).out.find("big"), std::string::npos);
  const RunResult r = taz_run({"list", "--json", "--limit", "1", tar_z_.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  // A limit of 0 means no lines at all, not a listing without a limit.
  EXPECT_EQ(taz_run({"list", "--limit", "0", tar_.string()}).out, "");
}

// One member name and its two expected forms. rule becomes part of the test's name, so it must be
// unique and made of letters, digits and underscores.
struct NameCase {
  const char* rule;
  std::string name;
  std::string listed;  // in the text listing
  std::string json;    // the "name" member and what follows it
};

class ToolNameTest : public testing::TestWithParam<NameCase> {};

// Writes an archive with one member of the given name and checks both listings of it. The text
// form ends each line with the name, so ends_with together with the leading space matches the name
// in full.
TEST_P(ToolNameTest, NamesAreEscaped) {
  const NameCase& c = GetParam();
  TempDir dir;
  taz::test::write_file(dir / "n.tar", taz::test::tar_archive({{.name = c.name, .data = "x"}}));
  const RunResult text = taz_run({"list", (dir / "n.tar").string()});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(text.out.ends_with(" " + c.listed + "\n")) << text.out;
  const RunResult json = taz_run({"list", "--json", (dir / "n.tar").string()});
  // The search runs from the comma before "name" to the "size" member. A "name_hex" must therefore
  // stand between them when the case gives one, and must be absent when it does not.
  EXPECT_NE(json.out.find(",\"name\":" + c.json + ",\"size\""), std::string::npos) << json.out;
}

INSTANTIATE_TEST_SUITE_P(
    Names, ToolNameTest,
    testing::Values(NameCase{"plain", "a b.txt", "a b.txt", "\"a b.txt\""},
                    NameCase{"quote_and_backslash", "say \"hi\\", "say \"hi\\\\",
                             "\"say \\\"hi\\\\\""},
                    NameCase{"newline_and_tab", "a\nb\tc", "a\\nb\\tc", "\"a\\nb\\tc\""},
                    NameCase{"terminal_escape", "x\x1b[2Jy", "x\\033[2Jy", "\"x\\u001b[2Jy\""},
                    NameCase{"delete", "d\x7f", "d\\177", "\"d\\u007f\""},
                    NameCase{"utf8_passes", "caf\xc3\xa9", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
                    NameCase{"c1_control_in_utf8", "c\xc2\x9b", "c\\302\\233", "\"c\\u009b\""},
                    // Reordering controls would show "txt.exe" as "exe.txt".
                    NameCase{"right_to_left_override", "a\xe2\x80\xaetxt.exe",
                             "a\\342\\200\\256txt.exe", "\"a\\u202etxt.exe\""},
                    NameCase{"right_to_left_isolate",
                             "b\xe2\x81\xa7"
                             "c",
                             "b\\342\\201\\247c", "\"b\\u2067c\""},
                    NameCase{"arabic_letter_mark", "m\xd8\x9c", "m\\330\\234", "\"m\\u061c\""},
                    NameCase{"wide_passes", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac",
                             "\"\xe6\x97\xa5\xe6\x9c\xac\""},
                    NameCase{"invalid_byte", "bad\xff.txt", "bad\\377.txt",
                             "\"bad\xef\xbf\xbd.txt\",\"name_hex\":\"626164ff2e747874\""},
                    NameCase{"truncated_sequence", "e\xc3", "e\\303",
                             "\"e\xef\xbf\xbd\",\"name_hex\":\"65c3\""},
                    NameCase{"overlong_slash", "\xc0\xaf", "\\300\\257",
                             "\"\xef\xbf\xbd\xef\xbf\xbd\",\"name_hex\":\"c0af\""},
                    NameCase{"surrogate", "\xed\xa0\x80", "\\355\\240\\200",
                             "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\",\"name_hex\":\"eda080\""}),
    [](const testing::TestParamInfo<NameCase>& info) { return info.param.rule; });

// The owner field follows the same rule as names: the byte FE is not valid UTF-8, so it is
// replaced and also given in hex.
TEST(ToolOwnerTest, InvalidOwnerGetsHexToo) {
  TempDir dir;
  taz::test::write_file(dir / "o.tar",
                        taz::test::tar_archive({{.name = "f", .owner = "\xfe", .group = "g"}}));
  const RunResult r = taz_run({"list", "--json", (dir / "o.tar").string()});
  // The closing brace is part of the match, so the group "g", which is valid, must not get a hex
  // member of its own.
  EXPECT_NE(r.out.find("\"owner\":\"\xef\xbf\xbd\",\"owner_hex\":\"fe\",\"group\":\"g\"}"),
            std::string::npos)
      << r.out;
}

// An index and a name must lead to the same bytes, from the plain and from the compressed archive.
// Names are matched whole: "dir" is only the start of dir/a.txt and no member itself, so asking
// for it fails with status 1.
TEST_F(ToolTest, ExtractByIndexAndByName) {
  for (const auto& path : {tar_, tar_z_}) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      const RunResult r = taz_run({"extract", path.string(), std::to_string(i)});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, members_[i].data);
    }
    EXPECT_EQ(taz_run({"extract", path.string(), "--name", "big"}).out, members_[2].data);
  }
  const RunResult missing = taz_run({"extract", tar_.string(), "--name", "dir"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "taz: " + tar_.string() + ": no member named 'dir'\n");
}

TEST_F(ToolTest, ExtractToFileGoesThroughATemporaryFile) {
  const auto out = dir_ / "out" / "big.copy";
  // The output gets a folder of its own, so the listing below shows the output and anything left
  // beside it, without the two archives of the fixture.
  std::filesystem::create_directory(dir_ / "out");
  const RunResult r = taz_run({"extract", tar_z_.string(), "2", "-o", out.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(taz::test::read_file(out), members_[2].data);
  // The folder must hold exactly one path. A temporary file that was copied rather than renamed,
  // or not removed, would be a second one.
  EXPECT_EQ(entries(dir_ / "out"), std::vector<std::filesystem::path>{out}) << "no temporary left";
}

// A member that cannot be read whole leaves neither a file nor a temporary,
// and an existing file of that name keeps its bytes.
TEST_F(ToolTest, FailedExtractionLeavesNoFile) {
  std::string tar = taz::test::tar_archive({{.name = "cut", .data = taz::test::pattern(40000, 1)}});
  // Keeps the 512-byte header, which still promises 40000 bytes, and only 30000 bytes of the data.
  // The member is therefore found and begun, and the failure comes while its data is being read.
  tar.resize(512 + 30000);
  taz::test::write_file(dir_ / "cut.tar", tar);
  std::filesystem::create_directory(dir_ / "out");
  const auto out = dir_ / "out" / "cut";

  RunResult r = taz_run({"extract", (dir_ / "cut.tar").string(), "0", "-o", out.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "taz: " + (dir_ / "cut.tar").string() + ": member 0 is damaged or truncated\n");
  // On the first run no file existed, so an empty folder shows that neither a partial file nor a
  // temporary one stayed behind.
  EXPECT_TRUE(entries(dir_ / "out").empty());

  // The second run starts with a file in place. Opening it for writing at once would already have
  // emptied it, so its old bytes show that it is replaced only after success.
  taz::test::write_file(out, "precious");
  r = taz_run({"extract", (dir_ / "cut.tar").string(), "0", "-o", out.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(taz::test::read_file(out), "precious");
  EXPECT_EQ(entries(dir_ / "out"), std::vector<std::filesystem::path>{out});
}

// A device or FIFO named by -o is written in place: a temporary file renamed
// over it would replace the device (think of -o /dev/null).
TEST_F(ToolTest, ExtractToAFifoWritesIntoIt) {
  const auto fifo = dir_ / "pipe";
  // The FIFO is made beside the two archives, which matters for the count of entries at the end.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Hold the reading end open so the tool's open for writing does not wait.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  // With O_NONBLOCK the open for reading returns at once, although nobody has the FIFO open for
  // writing yet.
  ASSERT_GE(reader, 0);
  // Member 1 has 4 bytes, which fit in the pipe's buffer, so the tool can finish before the test
  // reads. A member larger than that buffer would block here, as nothing drains the pipe during
  // the run.
  const RunResult r = taz_run({"extract", tar_z_.string(), "1", "-o", fifo.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  char buffer[64] = {};
  // The data stays in the pipe after the tool has gone, because the test still holds the reading
  // end.
  const ssize_t n = read(reader, buffer, sizeof(buffer));
  close(reader);
  // A read that fails or finds nothing gives an empty string, which then fails the comparison
  // instead of building a string of negative length.
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), members_[1].data);
  struct stat st;
  // lstat looks at the name itself, so a regular file or a link put in the FIFO's place would
  // show.
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
  // The three are a.tar, a.tar.Z and pipe.
  EXPECT_EQ(entries(dir_.path()).size(), 3u) << "no temporary left beside it";
}

// "-" reads standard input; a FIFO named as the archive or given as
// standard input is read as a pipe is: once, front to back.
TEST_F(ToolTest, ReadsStandardInputAndFifos) {
  // The listing of the plain file is the reference for the runs below that read a stream.
  const std::string listing = taz_run({"list", tar_.string()}).out;
  // Guards the comparisons: two empty outputs would otherwise count as equal.
  ASSERT_NE(listing, "");
  // The last argument is the file put on standard input, and the empty braces before it leave the
  // output captured. Here standard input is a regular file; the runs below make it a pipe.
  RunResult r = taz::test::run(TAZ_TOOL_PATH, {"--filter", TAZ_FILTER_PATH, "list", "-"}, {}, tar_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, listing);
  for (const auto& archive : {tar_, tar_z_}) {
    SCOPED_TRACE(archive.filename());
    const std::string bytes = taz::test::read_file(archive);
    {
      // One run uses up what a pipe delivers, so each run needs a new writer. The inner block ends
      // the first writer before the second takes the same path.
      taz::test::FifoWriter fifo(dir_ / "fifo", bytes);
      // Index 2 is the last member, so the tool has to pass over the other two without being able
      // to seek.
      r = taz_run({"extract", fifo.path().string(), "2"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, members_[2].data);
    }
    {
      taz::test::FifoWriter fifo(dir_ / "fifo", bytes);
      // The tool gets the FIFO as standard input and "-" as its name, where the run above opened
      // it by path.
      r = taz::test::run(TAZ_TOOL_PATH, {"--filter", TAZ_FILTER_PATH, "list", "-"}, {},
                         fifo.path());
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, listing);
    }
  }
}

// A listing that stops early takes little of a pipe, and devices without an
// end are answered at once: /dev/zero holds an empty archive (its first
// block is the end-of-archive block), /dev/urandom none.
TEST_F(ToolTest, EarlyEndReadsLittleOfAStream) {
  // A tiny first member is followed by eight of 4 MiB each, more than 32 MiB in all, so reading
  // the whole stream is easy to tell from stopping early.
  std::vector<TarMember> members = {{.name = "first", .data = "1\n"}};
  for (int i = 0; i < 8; ++i) {
    members.push_back({.name = std::string("big").append(std::to_string(i)),
                       .data = taz::test::pattern(4 << 20, i)});
  }
  taz::test::FifoWriter fifo(dir_ / "fifo", taz::test::tar_archive(members));
  RunResult r = taz_run({"list", "--limit", "1", fifo.path().string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  // The bound of 4 MiB lies far above the first member's two blocks, which leaves room for what
  // the tool reads ahead and what the pipe buffers, and far below the size of the archive.
  EXPECT_LT(fifo.written(), 4u << 20) << "the listing read on after its first member";

  r = taz_run({"list", "/dev/zero"});
  EXPECT_EQ(r.status, 0) << r.err;
  // An empty archive is a success with nothing to print. A tool that went on reading past the end
  // blocks would not return.
  EXPECT_EQ(r.out, "");
  r = taz_run({"list", "/dev/urandom"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "taz: /dev/urandom: not a tar archive\n");
}

// Each write to /dev/full fails with "no space left on device", so the member is read without
// trouble and the error comes from the output. The message has to name standard output, since the
// archive is not at fault.
TEST_F(ToolTest, WriteFailureOnStdoutIsAnError) {
  const RunResult r = taz_run({"extract", tar_.string(), "2"}, "/dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
}

TEST_F(ToolTest, Info) {
  RunResult r = taz_run({"info", tar_z_.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // The total counts the members' data alone: 1000 + 4 + 50000 = 51004, without headers and
  // padding.
  EXPECT_EQ(r.out,
            "format: POSIX Tar\n"
            "compressed: yes (max bits 16, block mode on)\n"
            "members: 3\n"
            "total size: 51004\n");
  r = taz_run({"info", "--json", tar_.string()});
  // For a plain archive the keys "max_bits" and "block_mode", which the JSON of a compressed file
  // has, are left out.
  EXPECT_EQ(r.out,
            "{\"format\":\"POSIX Tar\",\"compressed\":false,\"archive\":true,\"members\":3,"
            "\"total_size\":51004}\n");
}

// (progress_test.cpp has the line itself.)
TEST_F(ToolTest, ProgressOnlyWhenAsked) {
  // The test collects standard error, so the tool does not see a terminal there and stays silent
  // by default.
  RunResult r = taz_run({"extract", tar_.string(), "2"});
  EXPECT_EQ(r.err, "") << "stderr is no terminal here";
  r = taz_run({"--progress", "extract", tar_.string(), "2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "") << "asked for, but done before the line is due";
  // The data must be the same bytes with progress asked for, as standard output may be going into
  // a file.
  EXPECT_EQ(r.out, members_[2].data) << "progress never mixes into the data";
  // The explicit refusal must be accepted too, even where nothing would be shown.
  r = taz_run({"--no-progress", "extract", tar_.string(), "2"});
  EXPECT_EQ(r.err, "");
}

// Sanitizers reserve far more address space than the limit below.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAZ_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
// The features are asked for in an inner #if because a compiler without __has_feature could not
// parse the call, even behind a failed defined() in the same condition.
#define TAZ_SANITIZED 1
#endif
#endif

// Running out of memory names the file being read, not std::bad_alloc.
TEST_F(ToolTest, OutOfMemoryNamesTheFile) {
#ifdef TAZ_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than the limit";
#endif
  // Enough records to outgrow the limit when kept for --name.
  std::string tar;
  // Members without data need a header only, so 100000 of them make a file of about 51 MB while
  // the number of records to keep grows as fast as it can.
  for (int i = 0; i < 100000; ++i) {
    tar += taz::test::tar_header(
        {.name = std::string("a-member-of-a-long-listing-").append(std::to_string(i))}, true);
  }
  // Two zero blocks end the archive, so the listing can fail only for want of memory and not as
  // truncated.
  tar.append(1024, '\0');
  const auto many = dir_ / "many.tar";
  taz::test::write_file(many, tar);
  // No member is called "none", so the search cannot stop early and has to go through all the
  // records. The address space is limited to 24 MiB for the tool alone; the test process keeps its
  // own limit.
  const taz::test::ToolOutcome r = taz::test::run_tool(
      {.args = {"extract", many.string(), "--name", "none"}, .address_space = 24u << 20});
  EXPECT_EQ(r.exit_status, 1);
  // The exact text also rules out a second line, such as a message about the missing name.
  EXPECT_EQ(r.err, "taz: " + many.string() + ": out of memory\n");
}

// Sets one filter option on the command line, with its number in hex and in decimal: 0x42B5E and
// 273246 are the same number. The value 1 forbids decompression and 0 allows it.
TEST_F(ToolTest, OptionForbiddingDecompression) {
  RunResult r = taz_run({"--option", "0x42B5E=1", "list", tar_z_.string()});
  EXPECT_EQ(r.status, 1);
  // The filter's failure is passed on with its code and a reason, after the name of the file.
  EXPECT_EQ(r.err, "taz: " + tar_z_.string() +
                       ": the filter gave up (bail-out code 270): decompression is disabled\n");
  r = taz_run({"--option", "273246=1", "list", tar_.string()});
  EXPECT_EQ(r.status, 0) << "plain archives are read anyway";
  // The value 0 must act as if the option had not been given, not as if naming it were enough.
  r = taz_run({"--option", "0x42B5E=0", "list", tar_z_.string()});
  EXPECT_EQ(r.status, 0);
}

// --type replaces the detection by content: both files are listed without it in the tests above,
// but each fails here when it is read as the other kind. There is no fallback to the right type.
TEST_F(ToolTest, TypeOverride) {
  RunResult r = taz_run({"--type", "compress", "list", tar_.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "taz: " + tar_.string() + ": not a compressed file\n");
  r = taz_run({"--type", "tar", "list", tar_z_.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "taz: " + tar_z_.string() + ": not a tar archive\n");
}

// A command line that must fail on its input, and the complete text expected on standard error.
// rule becomes part of the test's name.
struct FailureCase {
  const char* rule;
  std::vector<std::string> args;  // "@" stands for the test directory
  std::string err;
};

class ToolFailureTest : public testing::TestWithParam<FailureCase> {};

// Exit status 1, one line naming the file.
TEST_P(ToolFailureTest, ExitsWithOneAndNamesTheFile) {
  const FailureCase& c = GetParam();
  TempDir dir;
  taz::test::write_file(dir / "notes.txt", "just some notes\n");
  std::vector<TarMember> eight;
  // The members are m0 to m7, which is why index 9 is reported as out of range with 8 members.
  for (int i = 0; i < 8; ++i) eight.push_back({.name = std::string("m").append(std::to_string(i))});
  taz::test::write_file(dir / "a.tar.Z", taz::test::compress_bytes(taz::test::tar_archive(eight)));
  const std::string filler = taz::test::pattern(2000, 5);
  // This file and the next ones have only the leading signature of their format, followed by
  // filler. They cannot be unpacked, so the message has to come from recognising the first bytes.
  taz::test::write_file(dir / "a.tar.gz", "\x1f\x8b\x08" + filler);
  taz::test::write_file(dir / "a.tar.bz2", "BZh9" + filler);
  // The literal is split because "\xfd7" would be read as one hex escape, and the length 6 is
  // given because the signature ends in a zero byte, at which a plain C string would stop.
  taz::test::write_file(dir / "a.tar.xz", std::string("\xfd"
                                                      "7zXZ\0",
                                                      6) +
                                              filler);
  taz::test::write_file(dir / "a.tar.zst", "\x28\xb5\x2f\xfd" + filler);
  taz::test::write_file(dir / "a.zip", "PK\x03\x04" + filler);
  // A zip archive without entries is just its end record, 4 signature bytes and 18 zeros. At 22
  // bytes it is shorter than a tar block, so it must be recognised before the file is turned down
  // for its length.
  taz::test::write_file(dir / "empty.zip", "PK\x05\x06" + std::string(18, '\0'));
  taz::test::write_file(dir / "empty", "");
  std::vector<std::string> args;
  // Only an argument that is exactly "@" is replaced, not one that contains it.
  for (const std::string& arg : c.args) args.push_back(arg == "@" ? dir.path().string() : arg);
  // Run from the directory's parent so the messages hold short names.
  const std::filesystem::path saved = std::filesystem::current_path();
  // The child inherits the working directory, so the relative names in the arguments are found
  // here.
  std::filesystem::current_path(dir.path());
  const RunResult r = taz_run(args);
  // The directory belongs to the whole test process, so it is set back before the checks and
  // before dir is removed.
  std::filesystem::current_path(saved);
  EXPECT_EQ(r.status, 1);
  // Comparing the whole text means that one line is all the tool may write.
  EXPECT_EQ(r.err, c.err);
}

// The messages fall into three groups: plain system errors, such as a missing file or a folder;
// files that are no tar archive, with a hint when the format is known; and requests for a member
// that is not there. Control bytes from the command line are escaped as in listings, ESC as \033
// and BEL as \007, so that a file name cannot send commands to the terminal.
INSTANTIATE_TEST_SUITE_P(
    Failures, ToolFailureTest,
    testing::Values(
        FailureCase{"not_an_archive", {"list", "notes.txt"}, "taz: notes.txt: not a tar archive\n"},
        FailureCase{"out_of_range",
                    {"extract", "a.tar.Z", "9"},
                    "taz: a.tar.Z: member 9 out of range (8 members)\n"},
        FailureCase{"missing_file",
                    {"info", "nothing.tar"},
                    "taz: nothing.tar: No such file or directory\n"},
        FailureCase{"directory", {"list", "."}, "taz: .: Is a directory\n"},
        FailureCase{"gzip",
                    {"list", "a.tar.gz"},
                    "taz: a.tar.gz: not a tar archive: the file is gzip-compressed; decompress it "
                    "first\n"},
        FailureCase{"bzip2",
                    {"info", "a.tar.bz2"},
                    "taz: a.tar.bz2: not a tar archive: the file is bzip2-compressed; decompress "
                    "it first\n"},
        FailureCase{"xz",
                    {"extract", "a.tar.xz", "0"},
                    "taz: a.tar.xz: not a tar archive: the file is xz-compressed; decompress it "
                    "first\n"},
        FailureCase{"zstd",
                    {"list", "a.tar.zst"},
                    "taz: a.tar.zst: not a tar archive: the file is zstd-compressed; decompress "
                    "it first\n"},
        FailureCase{"zip",
                    {"list", "a.zip"},
                    "taz: a.zip: not a tar archive: the file is a zip archive, which taz does not "
                    "read\n"},
        FailureCase{"empty_zip",
                    {"list", "empty.zip"},
                    "taz: empty.zip: not a tar archive: the file is a zip archive, which taz does "
                    "not read\n"},
        FailureCase{
            "empty_file", {"info", "empty"}, "taz: empty: not a tar archive: the file is empty\n"},
        FailureCase{"escaped_archive_path",
                    {"list", "evil\x1b]0;T\a.tar"},
                    "taz: evil\\033]0;T\\007.tar: No such file or directory\n"},
        FailureCase{"escaped_member_name",
                    {"extract", "a.tar.Z", "--name", "x\x1b[2J\n"},
                    "taz: a.tar.Z: no member named 'x\\033[2J\\n'\n"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.rule; });

TEST(ToolLoadTest, MissingFilterIsExitOne) {
  const RunResult r =
      taz::test::run(TAZ_TOOL_PATH, {"--filter", "/nonexistent/libvs_taz.so", "list", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("taz: /nonexistent/libvs_taz.so: cannot load filter: ")) << r.err;
  // The reason given by the system's loader usually begins with the path again. The search starts
  // at the word "filter", which comes after the tool's own mention of the path, so a second
  // mention is found.
  EXPECT_EQ(r.err.find("libvs_taz.so", r.err.find("filter")), std::string::npos)
      << "the path is named once: " << r.err;
}

// Without --filter the tool finds the filter built beside it.
TEST(ToolLoadTest, FindsTheFilterBesideItself) {
  TempDir dir;
  taz::test::write_file(dir / "a.tar", taz::test::tar_archive({{.name = "x"}}));
  // Calls run directly because taz_run would add --filter, the very option that has to be absent
  // here.
  const RunResult r = taz::test::run(TAZ_TOOL_PATH, {"list", (dir / "a.tar").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(" x\n"));
}

// A command line that is wrong in itself. first_line holds only the first line of standard error,
// so more text may follow it.
struct UsageCase {
  const char* rule;
  std::vector<std::string> args;
  std::string first_line;
};

// Kept apart from the failure cases because the exit status differs: 2 for a command line that
// makes no sense, 1 for a file that cannot be handled.
class ToolUsageTest : public testing::TestWithParam<UsageCase> {};

// Makes no files and passes the arguments as they stand, without --filter. The mistakes must be
// found from the arguments alone, and nothing may reach standard output, where a script would take
// it for data.
TEST_P(ToolUsageTest, ExitsWithTwo) {
  const UsageCase& c = GetParam();
  const RunResult r = taz::test::run(TAZ_TOOL_PATH, c.args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // If there is no newline, find gives npos and substr returns the whole text, so a one-line
  // message without an end still compares.
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
}

// Some cases sit on a border. 4294967296 is 2 to the 32nd, one more than a 32-bit index can hold,
// and must be refused instead of wrapping round to 0. "-1" must be taken as a bad INDEX and not as
// an unknown option. An option known to another command is still unknown to this one, also when it
// comes before the command word. The values of -o and -C may not be empty, and --all and -C need
// each other.
INSTANTIATE_TEST_SUITE_P(
    Usage, ToolUsageTest,
    testing::Values(
        UsageCase{"no_arguments", {}, "Usage: taz [GLOBAL OPTIONS] COMMAND [OPTIONS] ARCHIVE ..."},
        UsageCase{"unknown_command", {"frobnicate"}, "taz: unknown command 'frobnicate'"},
        UsageCase{"unknown_option", {"list", "--fast", "a"}, "taz: list: unknown option '--fast'"},
        UsageCase{"option_of_another_command",
                  {"info", "--limit", "3", "a"},
                  "taz: info: unknown option '--limit'"},
        UsageCase{"missing_archive", {"list"}, "taz: list: missing ARCHIVE"},
        UsageCase{
            "missing_index", {"extract", "a.tar"}, "taz: extract: missing INDEX (or --name NAME)"},
        UsageCase{"bad_index",
                  {"extract", "a.tar", "one"},
                  "taz: extract: INDEX must be a non-negative integer, not 'one'"},
        UsageCase{"negative_index",
                  {"extract", "a.tar", "-1"},
                  "taz: extract: INDEX must be a non-negative integer, not '-1'"},
        UsageCase{"index_too_large",
                  {"extract", "a.tar", "4294967296"},
                  "taz: extract: INDEX must be a non-negative integer, not '4294967296'"},
        UsageCase{
            "empty_output", {"extract", "a.tar", "0", "-o", ""}, "taz: the FILE of -o is empty"},
        UsageCase{"empty_directory",
                  {"extract", "a.tar", "--all", "-C", ""},
                  "taz: the DIR of -C is empty"},
        UsageCase{"option_of_another_command_first",
                  {"--json", "extract", "a.tar", "0"},
                  "taz: extract: unknown option '--json'"},
        UsageCase{"escaped_operand",
                  {"list", "a.tar", "b\x1b]0;T\a"},
                  "taz: list: unexpected operand 'b\\033]0;T\\007'"},
        UsageCase{"escaped_command", {"\x1b[2J"}, "taz: unknown command '\\033[2J'"},
        UsageCase{
            "extra_operand", {"list", "a.tar", "b.tar"}, "taz: list: unexpected operand 'b.tar'"},
        UsageCase{"all_without_directory",
                  {"extract", "a.tar", "--all"},
                  "taz: extract --all needs -C DIR"},
        UsageCase{"directory_without_all",
                  {"extract", "a.tar", "0", "-C", "d"},
                  "taz: -C DIR goes with extract --all"},
        UsageCase{"bad_type",
                  {"--type", "zip", "list", "a"},
                  "taz: --type is tar or compress, not 'zip'"},
        UsageCase{"bad_option_setting",
                  {"--option", "42", "list", "a"},
                  "taz: --option wants ID=VALUE, not '42'"},
        UsageCase{"bad_option_value",
                  {"--option", "0x42B5E=yes", "list", "a"},
                  "taz: invalid option value 'yes'"},
        UsageCase{"value_missing", {"list", "--limit"}, "taz: option --limit needs a value"}),
    [](const testing::TestParamInfo<UsageCase>& info) { return info.param.rule; });

// Help that was asked for goes to standard output with status 0, unlike the usage text for a
// missing command, which the cases above expect on standard error with status 2. The version text
// is compared whole, so it has to be changed here together with the tool's version.
TEST(ToolHelpTest, HelpAndVersion) {
  RunResult r = taz::test::run(TAZ_TOOL_PATH, {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Usage: taz")) << r.out;
  r = taz::test::run(TAZ_TOOL_PATH, {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "taz 0.1.0\n");
  r = taz::test::run(TAZ_TOOL_PATH, {"-V"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "taz 0.1.0\n");
  r = taz::test::run(TAZ_TOOL_PATH, {"help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("Usage: taz [GLOBAL OPTIONS]")) << r.out;
  for (const char* command : {"list", "extract", "info"}) {
    // "taz list --help" and "taz help list" must both lead to the help of that one command, which
    // the command's name after "Usage: taz" tells from the general text.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{command, "--help"}, {"help", command}}) {
      r = taz::test::run(TAZ_TOOL_PATH, args);
      EXPECT_EQ(r.status, 0);
      EXPECT_TRUE(r.out.starts_with(std::string("Usage: taz ") + command)) << r.out;
    }
  }
}

}  // namespace
