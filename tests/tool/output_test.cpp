// taz extract -o FILE: what gets written, replaced or left alone, and what an
// interrupted extraction leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "test_support.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using taz::test::TarMember;
using taz::test::TempDir;
using taz::test::ToolOutcome;
using taz::test::ToolProcess;
using taz::test::ToolSetup;

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path().filename());
  std::sort(found.begin(), found.end());
  return found;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class OutputTest : public testing::Test {
 protected:
  void SetUp() override {
    // Reachable by the unprivileged user some tests run the tool as.
    fs::permissions(dir_.path(), fs::perms::all);
    tar_ = dir_ / "a.tar";
    taz::test::write_file(tar_, taz::test::tar_archive({{.name = "m", .data = data_}}));
    fs::permissions(tar_, fs::perms::all);
  }
  ToolOutcome extract(const std::string& output, ToolSetup setup = {}) {
    setup.args = {"extract", tar_.string(), "0", "-o", output};
    return taz::test::run_tool(setup);
  }
  TempDir dir_;
  fs::path tar_;
  const std::string data_ = taz::test::pattern(3000, 4);
};

// A name for an open descriptor writes to that descriptor, as a shell's
// redirection does, whatever stands behind it; the name is left alone.
TEST_F(OutputTest, PathsNamingADescriptorWriteToIt) {
  fs::create_symlink("/proc/self/fd/1", dir_ / "to-stdout");
  fs::create_symlink(dir_ / "to-stdout", dir_ / "link-to-link");
  // "N" is another descriptor the tool inherits, open on the same file.
  for (const std::string& output : std::vector<std::string>{
           "/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", (dir_ / "to-stdout").string(),
           (dir_ / "link-to-link").string(), "/dev/fd/N", "/proc/self/fd/N"}) {
    SCOPED_TRACE(output);
    const fs::path got = dir_ / "got.txt";
    taz::test::write_file(got, "");
    const int fd = open(got.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ToolSetup setup;
    std::string path = output;
    int extra = -1;
    if (output.ends_with("/N")) {
      extra = fcntl(fd, F_DUPFD, 50);  // without close-on-exec
      ASSERT_GE(extra, 50);
      path.replace(path.size() - 1, 1, std::to_string(extra));
      setup.keep_fds = {extra};
    } else {
      setup.stdout_fd = fd;
    }
    const ToolOutcome r = extract(path, setup);
    close(fd);
    if (extra >= 0) close(extra);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(taz::test::read_file(got), data_);
    EXPECT_TRUE(fs::is_symlink(dir_ / "to-stdout"));
    EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
  }
  const std::vector<fs::path> left = {"a.tar", "got.txt", "link-to-link", "to-stdout"};
  EXPECT_EQ(entries(dir_.path()), left) << "no temporary file left";
}

TEST_F(OutputTest, ADescriptorNotOpenIsAnError) {
  const ToolOutcome r = extract("/dev/fd/97");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "taz: /dev/fd/97: Bad file descriptor\n");
}

// A symbolic link is followed: the file it leads to is replaced and the link
// stays a link, also when it dangles (the target is created) or is relative.
TEST_F(OutputTest, SymbolicLinksAreFollowed) {
  fs::create_directory(dir_ / "real");
  taz::test::write_file(dir_ / "real" / "target", "old");
  fs::create_symlink("real/target", dir_ / "relative");
  fs::create_symlink(dir_ / "real" / "new-target", dir_ / "dangling");
  for (const char* link : {"relative", "dangling"}) {
    SCOPED_TRACE(link);
    const ToolOutcome r = extract((dir_ / link).string());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir_ / link));
    EXPECT_EQ(taz::test::read_file(dir_ / link), data_);
  }
  EXPECT_EQ(entries(dir_ / "real"), (std::vector<fs::path>{"new-target", "target"}));
}

// As with '>' and cp, a file the user may not write is not replaced, even
// in a directory the user may write.
TEST_F(OutputTest, AFileTheUserMayNotWriteIsRefused) {
  const fs::path out = dir_ / "read-only";
  taz::test::write_file(out, "keep");
  fs::permissions(out, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  if (geteuid() != 0) {
    const ToolOutcome r = extract(out.string());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "taz: " + out.string() + ": Permission denied\n");
  }
  // Owned by root where the test may arrange it, and the tool run as nobody.
  if (geteuid() == 0) {
    if (const std::string why = taz::test::nobody_cannot_run_the_tool(); !why.empty()) {
      GTEST_SKIP() << why;
    }
  }
  const ToolOutcome r = extract(out.string(), {.as_nobody = true});
  if (geteuid() == 0) {
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "taz: " + out.string() + ": Permission denied\n");
  }
  EXPECT_EQ(taz::test::read_file(out), "keep");
  EXPECT_EQ(entries(dir_.path()), (std::vector<fs::path>{"a.tar", "read-only"}));
}

// The replaced file keeps its mode (and owner and group where the tool may
// set them); a new one gets 0666 less the umask.
TEST_F(OutputTest, ModeAndOwnerAreKept) {
  for (mode_t mode : {0600, 0751, 0640}) {
    const fs::path out = dir_ / "kept";
    taz::test::write_file(out, "old");
    ASSERT_EQ(chmod(out.c_str(), mode), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
    }
    const ToolOutcome r = extract(out.string());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(taz::test::read_file(out), data_);
    EXPECT_EQ(mode_of(out), mode);
    if (geteuid() == 0) {
      struct stat info {};
      ASSERT_EQ(stat(out.c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, 65534u);
      EXPECT_EQ(info.st_gid, 65534u);
    }
  }
  for (const char* tmpfile : {"TAZ_TMPFILE=1", "TAZ_TMPFILE=0"}) {
    for (mode_t mask : {022, 077, 027}) {
      const fs::path out = dir_ / "new";
      fs::remove(out);
      const ToolOutcome r = extract(out.string(), {.umask = mask, .env = {tmpfile}});
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_EQ(mode_of(out), 0666 & ~mask) << tmpfile;
    }
  }
}

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

// Where a new file renamed over FILE would not be FILE as the user had it,
// the member goes to a temporary file in $TMPDIR first and is then copied
// into FILE itself, as '>' writes it: its other names, its extended
// attributes, its owner stay. Elsewhere FILE is replaced (a new inode).
TEST_F(OutputTest, WrittenInPlaceWhereReplacingWouldChangeTheFile) {
  const fs::path tmp = dir_ / "tmp";
  fs::create_directory(tmp);
  const std::vector<std::string> env = {"TMPDIR=" + tmp.string()};

  const fs::path plain = dir_ / "plain";
  taz::test::write_file(plain, "old");
  const ino_t plain_inode = inode_of(plain);
  ToolOutcome r = extract(plain.string(), {.env = env});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(taz::test::read_file(plain), data_);
  EXPECT_NE(inode_of(plain), plain_inode) << "a file of one link is replaced whole";

  const fs::path linked = dir_ / "linked";
  taz::test::write_file(linked, "old");
  fs::create_hard_link(linked, dir_ / "other-name");
  const ino_t linked_inode = inode_of(linked);
  r = extract(linked.string(), {.env = env});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(inode_of(linked), linked_inode);
  EXPECT_EQ(taz::test::read_file(dir_ / "other-name"), data_) << "the link was broken";

  const fs::path attributed = dir_ / "attributed";
  taz::test::write_file(attributed, std::string(5000, 'o'));  // longer than the member
  if (setxattr(attributed.c_str(), "user.origin", "kept", 4, 0) != 0) {
    ADD_FAILURE() << "no extended attributes here: " << std::strerror(errno);
  } else {
    r = extract(attributed.string(), {.env = env});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(taz::test::read_file(attributed), data_) << "truncated to the member";
    char value[16] = {};
    EXPECT_EQ(getxattr(attributed.c_str(), "user.origin", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
  }
  EXPECT_TRUE(fs::is_empty(tmp)) << "the temporary file is gone";
  EXPECT_EQ(entries(dir_.path()),
            (std::vector<fs::path>{"a.tar", "attributed", "linked", "other-name", "plain", "tmp"}));
}

// Another user's file the user may write, where the user may not rename:
// in a sticky directory, or one the user may not write at all. Run as
// nobody on files of root's, where the test may arrange it.
TEST_F(OutputTest, AnotherUsersWritableFileIsWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files another user owns";
  const fs::path sticky = dir_ / "sticky";
  const fs::path closed = dir_ / "closed";
  fs::create_directory(sticky);
  fs::create_directory(closed);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(chmod(closed.c_str(), 0755), 0);
  for (const fs::path& out : {sticky / "shared", closed / "mine"}) {
    SCOPED_TRACE(out);
    taz::test::write_file(out, "old");
    ASSERT_EQ(chmod(out.c_str(), 0666), 0);
    if (out.parent_path() == closed) {
      ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
    }
    const ToolOutcome r = extract(out.string(), {.as_nobody = true});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(taz::test::read_file(out), data_);
    struct stat info {};
    ASSERT_EQ(stat(out.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, out.parent_path() == closed ? 65534u : 0u) << "the owner changed";
    EXPECT_EQ(entries(out.parent_path()), std::vector<fs::path>{out.filename()});
  }
}

// Written in place only once the member was read whole: a member that fails
// leaves FILE as it was, its links too.
TEST_F(OutputTest, InPlaceFileKeepsItsBytesWhenTheMemberFails) {
  std::string cut = taz::test::tar_archive({{.name = "cut", .data = taz::test::pattern(40000, 2)}});
  cut.resize(512 + 30000);
  const fs::path cut_tar = dir_ / "cut.tar";
  taz::test::write_file(cut_tar, cut);
  const fs::path out = dir_ / "linked";
  taz::test::write_file(out, "precious");
  fs::create_hard_link(out, dir_ / "other-name");
  const ToolOutcome r =
      taz::test::run_tool({.args = {"extract", cut_tar.string(), "0", "-o", out.string()}});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(taz::test::read_file(out), "precious");
  EXPECT_EQ(taz::test::read_file(dir_ / "other-name"), "precious");
}

struct BadOutputCase {
  const char* rule;
  std::string output;  // "@" for the test directory
  std::string err;     // "@" likewise
};

class BadOutputTest : public OutputTest, public testing::WithParamInterface<BadOutputCase> {};

std::string with_dir(std::string text, const fs::path& dir) {
  for (std::size_t at; (at = text.find('@')) != std::string::npos;)
    text.replace(at, 1, dir.string());
  return text;
}

// The message names what failed; nothing is created.
TEST_P(BadOutputTest, NamesWhatFailed) {
  const BadOutputCase& c = GetParam();
  fs::create_directory(dir_ / "adir");
  taz::test::write_file(dir_ / "file", "keep");
  const ToolOutcome r = extract(with_dir(c.output, dir_.path()));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, with_dir(c.err, dir_.path()));
  EXPECT_EQ(entries(dir_.path()), (std::vector<fs::path>{"a.tar", "adir", "file"}));
  EXPECT_TRUE(fs::is_empty(dir_ / "adir"));
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, BadOutputTest,
    testing::Values(
        BadOutputCase{"directory", "@/adir", "taz: @/adir: Is a directory\n"},
        BadOutputCase{"directory_with_slash", "@/adir/", "taz: @/adir/: Is a directory\n"},
        BadOutputCase{"missing_directory_with_slash", "@/nodir/",
                      "taz: @/nodir/: a directory name, not a file name (it ends with '/')\n"},
        BadOutputCase{"file_as_directory", "@/file/x", "taz: @/file/x: Not a directory\n"},
        BadOutputCase{"missing_directory", "@/nodir/x",
                      "taz: @/nodir/x: @/nodir: No such file or directory\n"}),
    [](const testing::TestParamInfo<BadOutputCase>& info) { return info.param.rule; });

// A member too large to extract in an instant, for stopping the tool while it
// writes.
class InterruptedOutputTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "out");
    taz::test::write_sparse_tar(tar_, "huge", 3ull << 30);
  }
  TempDir dir_;
  fs::path tar_ = dir_ / "huge.tar";
  fs::path out_dir_ = dir_ / "out";
};

// The temporary file is removed before the signal ends the tool as it would
// have; an existing FILE keeps its content.
TEST_F(InterruptedOutputTest, SignalsLeaveNoNamedTemporaryFile) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(signal_number);
    const fs::path out = out_dir_ / "huge";
    taz::test::write_file(out, "precious");
    ToolProcess tool(
        {.args = {"extract", tar_.string(), "0", "-o", out.string()}, .env = {"TAZ_TMPFILE=0"}});
    const bool writing = tool.wait_until([&] { return entries(out_dir_).size() == 2; });
    ASSERT_TRUE(writing) << "no temporary file appeared";
    ASSERT_EQ(kill(tool.pid(), signal_number), 0);
    const ToolOutcome r = tool.wait();
    EXPECT_EQ(r.signal, signal_number) << r.err;
    EXPECT_EQ(entries(out_dir_), std::vector<fs::path>{"huge"});
    EXPECT_EQ(taz::test::read_file(out), "precious");
  }
}

// Stopped while the member goes to $TMPDIR on its way into a file written
// in place, the tool leaves that file as it was.
TEST_F(InterruptedOutputTest, StoppedBeforeTheCopyLeavesTheFileAlone) {
  const fs::path out = out_dir_ / "huge";
  taz::test::write_file(out, "precious");
  fs::create_hard_link(out, out_dir_ / "other-name");
  const fs::path tmp = dir_ / "tmp";
  fs::create_directory(tmp);
  ToolProcess tool({.args = {"extract", tar_.string(), "0", "-o", out.string()},
                    .env = {"TMPDIR=" + tmp.string()}});
  ASSERT_TRUE(tool.wait_until([&] { return taz::test::has_file_open_in(tool.pid(), tmp); }))
      << "the tool never wrote to $TMPDIR";
  ASSERT_EQ(kill(tool.pid(), SIGINT), 0);
  EXPECT_EQ(tool.wait().signal, SIGINT);
  EXPECT_EQ(taz::test::read_file(out), "precious");
  EXPECT_TRUE(fs::is_empty(tmp));
}

// An unnamed temporary file leaves nothing even when the tool is killed.
TEST_F(InterruptedOutputTest, KilledLeavesNothing) {
  const fs::path out = out_dir_ / "huge";
  for (bool existing : {false, true}) {
    if (existing) taz::test::write_file(out, "precious");
    ToolProcess tool({.args = {"extract", tar_.string(), "0", "-o", out.string()}});
    ASSERT_TRUE(tool.wait_until([&] { return taz::test::has_file_open_in(tool.pid(), out_dir_); }))
        << "the tool never opened its output";
    EXPECT_EQ(entries(out_dir_).size(), existing ? 1u : 0u) << "the temporary file has a name";
    ASSERT_EQ(kill(tool.pid(), SIGKILL), 0);
    EXPECT_EQ(tool.wait().signal, SIGKILL);
    if (existing) {
      EXPECT_EQ(entries(out_dir_), std::vector<fs::path>{"huge"});
      EXPECT_EQ(taz::test::read_file(out), "precious");
    } else {
      EXPECT_TRUE(fs::is_empty(out_dir_));
    }
  }
}

}  // namespace
