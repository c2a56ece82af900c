// taz extract --all: every member below the directory, and never outside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "test_support.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using taz::test::RunResult;
using taz::test::TarMember;
using taz::test::TempDir;

using taz::test::taz_run;

// Every file below dir, relative to it, with its content.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && !entry.is_symlink()) {
      files[fs::relative(entry.path(), dir).string()] = taz::test::read_file(entry.path());
    }
  }
  return files;
}

TEST(ExtractAllTest, WritesEveryMemberWithItsTime) {
  TempDir dir;
  const std::vector<TarMember> members = {
      {.name = "top.txt", .data = "top", .mtime = 1000000000},
      {.name = "a/b/c/deep.txt", .data = taz::test::pattern(30000, 1), .mtime = 951782400},
      {.name = "./dot/x", .data = "dot"},
      {.name = "a//b/twice", .data = "slashes"}};
  for (bool compressed : {false, true}) {
    const std::string tar = taz::test::tar_archive(members);
    const fs::path archive = dir / (compressed ? "a.tar.Z" : "a.tar");
    taz::test::write_file(archive, compressed ? taz::test::compress_bytes(tar) : tar);
    const fs::path out = dir / (compressed ? "out-z" : "out");
    const RunResult r = taz_run({"extract", archive.string(), "--all", "-C", out.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tree(out), (std::map<std::string, std::string>{{"top.txt", "top"},
                                                             {"a/b/c/deep.txt", members[1].data},
                                                             {"dot/x", "dot"},
                                                             {"a/b/twice", "slashes"}}));
    struct stat info {};
    ASSERT_EQ(stat((out / "top.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, 1000000000);
    ASSERT_EQ(stat((out / "a/b/c/deep.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, 951782400);
  }
}

// Absolute names, ".." and a symbolic link inside the directory that points
// out of it are refused, each with a warning; the safe members are written
// and nothing appears outside.
TEST(ExtractAllTest, RefusesNamesThatLeaveTheDirectory) {
  TempDir dir;
  const fs::path outside = dir / "outside";
  fs::create_directory(outside);
  const fs::path out = dir / "out";
  fs::create_directory(out);
  fs::create_directory_symlink(outside, out / "link");

  const std::vector<TarMember> members = {
      {.name = "good1", .data = "one"},
      {.name = (dir / "outside" / "abs").string(), .data = "absolute"},
      {.name = "../outside/up", .data = "dotdot"},
      {.name = "sub/../../outside/mid", .data = "middle dotdot"},
      {.name = "link/through", .data = "through the link"},
      {.name = "sub/good2", .data = "two"},
      {.name = "..", .data = "bare dotdot"},
  };
  const fs::path archive = dir / "hostile.tar";
  taz::test::write_file(archive, taz::test::tar_archive(members));
  const RunResult r = taz_run({"extract", archive.string(), "--all", "-C", out.string()});
  EXPECT_EQ(r.status, 1);

  EXPECT_TRUE(fs::is_empty(outside)) << "something was written outside the directory";
  EXPECT_EQ(tree(out),
            (std::map<std::string, std::string>{{"good1", "one"}, {"sub/good2", "two"}}));
  EXPECT_TRUE(fs::is_symlink(out / "link")) << "the link itself is left alone";

  const std::string prefix = "taz: " + archive.string() + ": refusing ";
  const std::string expected = prefix + "'" + members[1].name + "': absolute name\n" + prefix +
                               "'../outside/up': name contains '..'\n" + prefix +
                               "'sub/../../outside/mid': name contains '..'\n" + prefix +
                               "'link/through': leads through a symbolic link\n" + prefix +
                               "'..': name contains '..'\n";
  EXPECT_EQ(r.err, expected);
}

// Another process that keeps swapping a directory of the target for a
// symbolic link to elsewhere (an atomic exchange, thousands of times while
// the members are written) never gets a byte written outside: every object
// is put in place relative to a directory opened without following links.
TEST(ExtractAllTest, ASwapRaceNeverWritesOutside) {
  TempDir dir;
  const fs::path out = dir / "out";
  const fs::path outside = dir / "outside";
  fs::create_directories(out / "d");
  fs::create_directory(outside);
  fs::create_directory_symlink(outside, out / "d.alt");
  std::vector<TarMember> members;
  // Members of another directory in between: each one of d is reached anew.
  for (int i = 0; i < 2000; ++i) {
    members.push_back({.name = "d/f" + std::to_string(i), .data = "x"});
    members.push_back({.name = "e/f" + std::to_string(i), .data = "y"});
  }
  const fs::path archive = dir / "many.tar";
  taz::test::write_file(archive, taz::test::tar_archive(members));
  std::atomic<bool> stop = false;
  std::atomic<long> swaps = 0;
  std::thread swapper([&] {
    const std::string a = (out / "d").string(), b = (out / "d.alt").string();
    while (!stop) {
      if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  const RunResult r = taz_run({"extract", archive.string(), "--all", "-C", out.string()});
  stop = true;
  swapper.join();
  EXPECT_GT(swaps, 0);
  EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
  EXPECT_TRUE(fs::is_empty(outside)) << "written outside the directory while it was swapped";
}

// A symbolic link standing where a file goes is replaced, not written through.
TEST(ExtractAllTest, FileNameThatIsASymlinkIsReplaced) {
  TempDir dir;
  const fs::path out = dir / "out";
  fs::create_directory(out);
  taz::test::write_file(dir / "target", "keep me");
  fs::create_symlink(dir / "target", out / "f");
  taz::test::write_file(dir / "a.tar", taz::test::tar_archive({{.name = "f", .data = "new"}}));
  const RunResult r = taz_run({"extract", (dir / "a.tar").string(), "--all", "-C", out.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(taz::test::read_file(dir / "target"), "keep me");
  EXPECT_FALSE(fs::is_symlink(out / "f"));
  EXPECT_EQ(taz::test::read_file(out / "f"), "new");
}

TEST(ExtractAllTest, DamagedMemberFailsTheOthersAreWritten) {
  TempDir dir;
  std::string tar = taz::test::tar_archive(
      {{.name = "ok", .data = "fine"}, {.name = "cut", .data = taz::test::pattern(20000, 2)}});
  tar.resize(1024 + 512 + 5000);
  taz::test::write_file(dir / "cut.tar", tar);
  const fs::path out = dir / "out";
  const RunResult r = taz_run({"extract", (dir / "cut.tar").string(), "--all", "-C", out.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(tree(out), (std::map<std::string, std::string>{{"ok", "fine"}}))
      << "no partial file, no temporary";
  EXPECT_EQ(r.err, "taz: " + (dir / "cut.tar").string() +
                       ": ends without the end-of-archive block (1 entry restored; it may be cut "
                       "short)\n");
}

// A later member of the same name wins, as with tar, and a warning names
// both; names that differ only in "./" and doubled slashes are the same file.
TEST(ExtractAllTest, LaterMemberOfTheSameNameWinsWithAWarning) {
  TempDir dir;
  const fs::path archive = dir / "twice.tar";
  taz::test::write_file(archive, taz::test::tar_archive({{.name = "a/f", .data = "first"},
                                                         {.name = "g", .data = "other"},
                                                         {.name = "./a//f", .data = "second"}}));
  const fs::path out = dir / "out";
  const RunResult r = taz_run({"extract", archive.string(), "--all", "-C", out.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree(out), (std::map<std::string, std::string>{{"a/f", "second"}, {"g", "other"}}));
  EXPECT_EQ(r.err, "taz: " + archive.string() +
                       ": './a//f' replaces 'a/f' of the same name written before\n");
}

struct PatternCase {
  const char* rule;
  std::vector<std::string> patterns;
  std::vector<std::string> written;
  std::string unmatched;  // the pattern reported as matching nothing, if any
};

class ExtractPatternTest : public testing::TestWithParam<PatternCase> {};

// Only members matching one of the patterns are written; '*' matches '/' as
// in tar, a pattern that matches a leading directory takes what is below it,
// and a pattern that matches nothing is reported with exit status 1.
TEST_P(ExtractPatternTest, WritesTheMatchingMembers) {
  const PatternCase& c = GetParam();
  TempDir dir;
  const fs::path archive = dir / "src.tar";
  std::vector<TarMember> members;
  for (const char* name : {"src/main.c", "src/lib/util.h", "include/taz.h", "README", "srcx"}) {
    members.push_back({.name = name, .data = name});
  }
  taz::test::write_file(archive, taz::test::tar_archive(members));
  const fs::path out = dir / "out";
  std::vector<std::string> args = {"extract", archive.string(), "--all", "-C", out.string()};
  args.insert(args.end(), c.patterns.begin(), c.patterns.end());
  const RunResult r = taz_run(args);
  std::map<std::string, std::string> expected;
  for (const std::string& name : c.written) expected[name] = name;
  EXPECT_EQ(tree(out), expected);
  if (c.unmatched.empty()) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "taz: " + archive.string() + ": no member matches '" + c.unmatched + "'\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, ExtractPatternTest,
    testing::Values(
        PatternCase{"star_crosses_slashes", {"src/*"}, {"src/lib/util.h", "src/main.c"}, ""},
        PatternCase{
            "two_patterns", {"*.h", "README"}, {"README", "include/taz.h", "src/lib/util.h"}, ""},
        PatternCase{"directory_takes_what_is_below", {"src"}, {"src/lib/util.h", "src/main.c"}, ""},
        PatternCase{"question_mark_and_class", {"src?", "[A-Z]*"}, {"README", "srcx"}, ""},
        PatternCase{"unmatched_is_reported", {"*.c", "*.cpp"}, {"src/main.c"}, "*.cpp"},
        PatternCase{"exact_name_only", {"src/main.c"}, {"src/main.c"}, ""}),
    [](const testing::TestParamInfo<PatternCase>& info) { return info.param.rule; });

// Messages hold member names escaped as the listing shows them.
TEST(ExtractAllTest, MessagesEscapeNames) {
  TempDir dir;
  const fs::path archive = dir / "evil.tar";
  taz::test::write_file(archive, taz::test::tar_archive({{.name = "f\x1b]0;T\a", .data = "file"},
                                                         {.name = "f\x1b]0;T\a/g", .data = "x"}}));
  const fs::path out = dir / "out";
  const RunResult r = taz_run({"extract", archive.string(), "--all", "-C", out.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "taz: " + archive.string() + ": cannot extract 'f\\033]0;T\\007/g': " +
                       out.string() + "/f\\033]0;T\\007: Not a directory\n");
}

// A directory the user may not write is named in the message.
TEST(ExtractAllTest, ReadOnlyDirectoryIsNamed) {
  if (geteuid() == 0) {
    if (const std::string why = taz::test::nobody_cannot_run_the_tool(); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  const fs::path archive = dir / "a.tar";
  taz::test::write_file(archive,
                        taz::test::tar_archive({{.name = "f", .data = "x"}, {.name = "d/g"}}));
  fs::permissions(archive, fs::perms::all);
  const fs::path out = dir / "out";
  fs::create_directory(out);
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  const taz::test::ToolOutcome r = taz::test::run_tool(
      {.args = {"extract", archive.string(), "--all", "-C", out.string()}, .as_nobody = true});
  EXPECT_EQ(r.exit_status, 1);
  const std::string prefix = "taz: " + archive.string() + ": cannot extract ";
  EXPECT_EQ(r.err, prefix + "'f': cannot create " + out.string() + "/f: Permission denied\n" +
                       prefix + "'d/g': cannot create directory " + out.string() +
                       "/d: Permission denied\n");
  EXPECT_TRUE(fs::is_empty(out));
}

}  // namespace
