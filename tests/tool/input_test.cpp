// What the tool reads and how it says what it could not: standard input, a
// terminal, pipes, and data that fails part way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "lzw_encoder.h"
#include "tar_builder.h"
#include "test_support.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using taz::test::RunResult;
using taz::test::TempDir;
using taz::test::Terminal;
using taz::test::ToolOutcome;
using taz::test::ToolProcess;
using taz::test::ToolSetup;

// An archive is never typed in: with a terminal on standard input "-" is
// refused at once instead of waiting on the keyboard.
TEST(InputTest, TerminalOnStandardInputIsRefused) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"list", "-"}, {"info", "-"}, {"extract", "-", "0"}}) {
    SCOPED_TRACE(args[0]);
    Terminal terminal(80);
    ToolSetup setup{.args = args, .stdin_fd = terminal.slave};
    ToolProcess tool(setup);
    terminal.close_slave();
    ASSERT_TRUE(tool.ends_within(std::chrono::seconds(10))) << "the tool waits on the terminal";
    const ToolOutcome r = tool.wait();
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              "taz: refusing to read an archive from a terminal (standard input)");
  }
}

// A lone compressed file from standard input has no name of its own: it is
// called "stdin", as decompressors call it. Read through another descriptor
// (a shell's <(...)), extract --all has no name to write it under and says
// to use -o.
TEST(InputTest, LoneCompressedFileFromStandardInput) {
  TempDir dir;
  const fs::path lone = dir / "notes.Z";
  taz::test::write_file(lone, taz::test::compress_bytes("a note\n"));
  RunResult r = taz::test::run(TAZ_TOOL_PATH, {"--filter", TAZ_FILTER_PATH, "list", "-"}, {}, lone);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "stdin\n");
  r = taz::test::run(
      TAZ_TOOL_PATH,
      {"--filter", TAZ_FILTER_PATH, "extract", "-", "--all", "-C", (dir / "out").string()}, {},
      lone);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(taz::test::read_file(dir / "out" / "stdin"), "a note\n");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string bytes = taz::test::read_file(lone);
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fds[1]);
  const std::string path = "/dev/fd/" + std::to_string(fds[0]);
  const ToolOutcome o = taz::test::run_tool(
      {.args = {"extract", path, "--all", "-C", (dir / "fd").string()}, .keep_fds = {fds[0]}});
  close(fds[0]);
  EXPECT_EQ(o.exit_status, 1);
  EXPECT_EQ(o.err, "taz: " + path +
                       ": a compressed file read through a descriptor has no name to write it "
                       "under; extract it with -o FILE\n");
  EXPECT_FALSE(fs::exists(dir / "fd" / std::to_string(fds[0])));
}

std::string find_program(const char* name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// A member that fails part way, extracted to standard output or to another
// target written in place (a FIFO, a descriptor), gets every byte decoded
// before the failure, as compress -dc gives them, and the exit status is 1.
// A regular file given to -o still gets nothing.
TEST(InputTest, FailedExtractionInPlaceWritesWhatWasDecoded) {
  const std::string compress = find_program("compress");
  if (compress.empty()) GTEST_SKIP() << "compress (the oracle for a cut stream) not in PATH";
  TempDir dir;
  std::string text;
  for (int i = 0; text.size() < 115000; ++i)
    text += "line " + std::to_string(i * 7919 % 1000) + " of the text\n";
  const std::string whole = taz::test::compress_bytes(text);
  int failures = 0;
  // Cuts inside a code fail; a cut between codes is an ending like any other.
  for (std::size_t cut : {1001u, 5001u, 9999u, 12345u, 20001u, 30003u}) {
    if (cut >= whole.size()) continue;
    SCOPED_TRACE(cut);
    const fs::path cut_file = dir / "cut.Z";
    taz::test::write_file(cut_file, whole.substr(0, cut));
    const RunResult oracle = taz::test::run(compress, {"-dc"}, {}, cut_file);
    const RunResult r = taz::test::taz_run({"extract", cut_file.string(), "0"});
    if (r.status == 0) {
      EXPECT_EQ(r.out, text.substr(0, r.out.size()));
      continue;
    }
    ++failures;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "taz: " + cut_file.string() + ": member 0 is damaged or truncated\n");
    EXPECT_GT(r.out.size(), 0u);
    EXPECT_TRUE(r.out == oracle.out)
        << r.out.size() << " bytes, compress -dc gives " << oracle.out.size();
    // The same through -o on a descriptor; nothing for a regular file.
    const fs::path got = dir / "got";
    taz::test::write_file(got, "");
    const int opened = open(got.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    const int fd = fcntl(opened, F_DUPFD, 50);  // without close-on-exec, for the tool
    close(opened);
    ASSERT_GE(fd, 50);
    const ToolOutcome o = taz::test::run_tool(
        {.args = {"extract", cut_file.string(), "0", "-o", "/dev/fd/" + std::to_string(fd)},
         .keep_fds = {fd}});
    close(fd);
    EXPECT_EQ(o.exit_status, 1);
    EXPECT_TRUE(taz::test::read_file(got) == oracle.out);
    const fs::path file = dir / "file";
    const RunResult f =
        taz::test::taz_run({"extract", cut_file.string(), "0", "-o", file.string()});
    EXPECT_EQ(f.status, 1);
    EXPECT_FALSE(fs::exists(file));
  }
  EXPECT_GT(failures, 0) << "no cut failed";
}

// A listing, a count or the decoded stream from a pipe keeps nothing of it:
// with no $TMPDIR to copy into, list, info and cat still give what they give
// on the file, for
// archives much larger than the read buffer; an extraction (which may go
// back) says where it could not copy.
TEST(InputTest, ListingFromAPipeKeepsNothing) {
  TempDir dir;
  std::vector<taz::test::TarMember> members;
  for (int i = 0; i < 6; ++i) {
    members.push_back({.name = std::string("m").append(std::to_string(i)),
                       .data = taz::test::pattern(700000, i)});
  }
  const std::string tar = taz::test::tar_archive(members);
  taz::test::write_file(dir / "a.tar", tar);
  taz::test::write_file(dir / "a.tar.Z", taz::test::compress_bytes(tar));
  taz::test::write_file(dir / "lone.Z", taz::test::compress_bytes(taz::test::pattern(3 << 20, 7)));
  const std::string no_tmp = "TMPDIR=" + (dir / "no-such-dir").string();
  for (const char* name : {"a.tar", "a.tar.Z", "lone.Z"}) {
    for (const char* command : {"list", "info", "cat"}) {
      if (std::string(command) == "cat" && std::string(name) == "a.tar") continue;
      SCOPED_TRACE(std::string(command).append(" ").append(name));
      const RunResult file = taz::test::taz_run({command, (dir / name).string()});
      ASSERT_EQ(file.status, 0) << file.err;
      taz::test::FifoWriter fifo(dir / "fifo", taz::test::read_file(dir / name));
      const ToolOutcome piped =
          taz::test::run_tool({.args = {command, fifo.path().string()}, .env = {no_tmp}});
      EXPECT_EQ(piped.exit_status, 0) << piped.err;
      if (std::string(name) == "lone.Z" && std::string(command) == "list") {
        EXPECT_EQ(piped.out, "fifo\n");
      } else {
        EXPECT_EQ(piped.out, file.out);
      }
    }
  }
  taz::test::FifoWriter fifo(dir / "fifo", tar);
  const ToolOutcome r =
      taz::test::run_tool({.args = {"extract", fifo.path().string(), "5"}, .env = {no_tmp}});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("cannot make a temporary file in"), std::string::npos) << r.err;
}

// A plain tar of more than 4 GiB from a pipe ends with the message a file
// of that size gets, not as damaged data. The archive is a sparse file of two
// members, 3 GiB and 1.5 GiB, fed to the tool's standard input by cat
// (the listing passes over the data by reading it: a few seconds).
TEST(InputTest, PipeOf4GiBOrMoreSaysSo) {
  TempDir dir;
  const fs::path big = dir / "big.tar";
  std::string bytes;
  const std::uint64_t sizes[] = {3ull << 30, 3ull << 29};
  std::uint64_t offset = 0;
  {
    taz::test::write_file(big, "");
    const int fd = open(big.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 2; ++i) {
      taz::test::TarEntry entry;
      entry.name = std::string("part").append(std::to_string(i));
      entry.size = sizes[i];
      entry.magic = taz::test::kUstarMagic;
      const taz::test::Block header = taz::test::HeaderBlock(entry);
      ASSERT_EQ(pwrite(fd, header.data(), header.size(), static_cast<off_t>(offset)), 512);
      offset += 512 + (sizes[i] + 511) / 512 * 512;
    }
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(offset + 1024)), 0);
    close(fd);
  }
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t cat = fork();
  ASSERT_GE(cat, 0);
  if (cat == 0) {
    dup2(fds[1], 1);
    execlp("cat", "cat", big.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  const ToolOutcome r = taz::test::run_tool({.args = {"list", "-"}, .stdin_fd = fds[0]});
  close(fds[0]);
  kill(cat, SIGTERM);
  waitpid(cat, nullptr, 0);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("taz: -: files of 4 GiB or more cannot be read (positions are 32-bit)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("damaged"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.starts_with("alice/staff 3221225472 ")) << r.out;
}

// Output of 4 GiB or more from a lone compressed file stops short of 2^32
// bytes and says why. The file codes a run of one letter (zeros would make
// an empty tar archive): each code one byte
// longer than the one before until the table is full, then the longest
// string again and again.
TEST(InputTest, OutputOf4GiBOrMoreSaysSo) {
  TempDir dir;
  std::vector<std::uint32_t> codes = {'z'};
  std::uint64_t decoded = 1;
  for (std::uint32_t code = 257; code <= 65535; ++code) {
    codes.push_back(code);
    decoded += code - 255;
  }
  while (decoded <= (1ull << 32)) {
    codes.push_back(65535);
    decoded += 65535 - 255;
  }
  const taz::test::LzwStream stream = taz::test::PackCodes(codes);
  const fs::path zeros = dir / "letters.Z";
  taz::test::write_file(zeros, std::string(stream.bytes.begin(), stream.bytes.end()));
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  const ToolOutcome r =
      taz::test::run_tool({.args = {"extract", zeros.string(), "0"}, .stdout_fd = null});
  close(null);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "taz: " + zeros.string() +
                       ": member 0: members of 4 GiB or more cannot be extracted (positions are "
                       "32-bit)\n");
}

}  // namespace
