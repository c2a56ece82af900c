// What the tool reads and how it says what it could not: standard input, a
// terminal, pipes, and data that fails part way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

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

}  // namespace
