// taz extract --all: every member below the directory, and never outside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using taz::test::RunResult;
using taz::test::TarMember;
using taz::test::TempDir;

RunResult taz_run(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--filter", TAZ_FILTER_PATH};
  all.insert(all.end(), args.begin(), args.end());
  return taz::test::run(TAZ_TOOL_PATH, all);
}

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

  const std::string prefix = "taz: " + archive.string() + ": refusing member ";
  const std::string expected = prefix + "1 '" + members[1].name + "': absolute name\n" + prefix +
                               "2 '../outside/up': name contains '..'\n" + prefix +
                               "3 'sub/../../outside/mid': name contains '..'\n" + prefix +
                               "4 'link/through': leads through a symbolic link\n" + prefix +
                               "6 '..': name contains '..'\n";
  EXPECT_EQ(r.err, expected);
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
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "taz: " + (dir / "cut.tar").string() +
                ": cannot extract member 1 'cut': member 1 is damaged or truncated");
}

}  // namespace
