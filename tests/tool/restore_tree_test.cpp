// A tree as tar restores it: taz extract --all and tar -I 'taz cat' against
// tar -xZf, on archives written by GNU tar, bsdtar and busybox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using taz::test::RunResult;
using taz::test::TempDir;

bool have(const std::string& program) {
  return taz::test::run("/bin/sh", {"-c", "command -v " + program}).status == 0;
}

void set_time(const fs::path& path, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Every kind of entry tar keeps: directories (one empty), files of several
// modes, symbolic links (one dangling), a hard link, a sparse file, a FIFO,
// a long name; as root also a device and a file of another owner.
void make_tree(const fs::path& root) {
  const fs::path d = root / "d";
  fs::create_directories(d / "sub" / "empty");
  taz::test::write_file(d / "a.txt", taz::test::pattern(5000, 1));
  taz::test::write_file(d / "secret", "key\n");
  taz::test::write_file(d / "run.sh", "#!/bin/sh\necho hi\n");
  taz::test::write_file(d / "wide", "anyone\n");
  const std::string long_name(120, 'n');
  taz::test::write_file(d / "sub" / long_name, "long\n");
  fs::create_symlink("a.txt", d / "link");
  fs::create_symlink("../nowhere", d / "sub" / "dangling");
  fs::create_hard_link(d / "a.txt", d / "hard");
  {
    const int fd = open((d / "sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string head = taz::test::pattern(4096, 2), tail = taz::test::pattern(4096, 3);
    ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), 4096);
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), 3 << 20), 4096);
    close(fd);
  }
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0640), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(mknod((d / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(lchown((d / "secret").c_str(), 65534, 65534), 0);
    ASSERT_EQ(lchown((d / "sub" / "dangling").c_str(), 65534, 65534), 0);
  }
  const std::pair<const char*, mode_t> modes[] = {{"a.txt", 0644},     {"secret", 0600},
                                                  {"run.sh", 0755},    {"wide", 0777},
                                                  {"sub/empty", 0700}, {"sub", 0750}};
  for (const auto& [name, mode] : modes) ASSERT_EQ(chmod((d / name).c_str(), mode), 0) << name;
  time_t t = 1500000000;
  for (const auto& entry : fs::recursive_directory_iterator(d)) set_time(entry.path(), t += 1000);
  set_time(d / "sub" / "empty", 1400000000);
  set_time(d / "sub", 1400000100);
  set_time(d, 1400000200);
}

// What tar restores of each entry below dir, as text: kind, mode, owner,
// size, data, link target, hard link group, holes, modification time.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  std::map<std::pair<dev_t, ino_t>, std::string> first_of_inode;
  std::vector<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  for (const fs::path& path : paths) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) continue;
    const std::string name = path.lexically_relative(dir).string();
    std::string text;
    switch (info.st_mode & S_IFMT) {
      case S_IFREG: {
        text = "file size=" + std::to_string(info.st_size) +
               " data=" + std::to_string(std::hash<std::string>{}(taz::test::read_file(path)));
        if (info.st_nlink > 1) {
          auto [it, fresh] = first_of_inode.try_emplace({info.st_dev, info.st_ino}, name);
          text += " linked-with=" + it->second;
        }
        // Holes: far fewer blocks than the size needs.
        if (info.st_size > (1 << 20)) {
          text += info.st_blocks * 512 < info.st_size / 2 ? " sparse" : " dense";
        }
        break;
      }
      case S_IFDIR:
        text = "dir";
        break;
      case S_IFLNK:
        text = "symlink to " + fs::read_symlink(path).string();
        break;
      case S_IFIFO:
        text = "fifo";
        break;
      case S_IFCHR:
        text = "chr " + std::to_string(major(info.st_rdev)) + "," +
               std::to_string(minor(info.st_rdev));
        break;
      default:
        text = "other";
    }
    if (!S_ISLNK(info.st_mode)) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
      text += std::string(" mode=") + mode;
    }
    text += " mtime=" + std::to_string(info.st_mtime);
    if (geteuid() == 0) {
      text += " owner=" + std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid);
    }
    tree[name] = text;
  }
  return tree;
}

std::string describe_difference(const std::map<std::string, std::string>& expected,
                                const std::map<std::string, std::string>& got) {
  std::string text;
  for (const auto& [name, what] : expected) {
    auto it = got.find(name);
    if (it == got.end()) {
      text += "  missing " + name + ": " + what + "\n";
    } else if (it->second != what) {
      text += "  " + name + ": tar " + what + "\n" + std::string(name.size() + 4, ' ') + "got " +
              it->second + "\n";
    }
  }
  for (const auto& [name, what] : got) {
    if (!expected.contains(name)) text += "  extra " + name + ": " + what + "\n";
  }
  return text;
}

struct Writer {
  const char* name;
  const char* program;
  std::string command;  // writes $OUT from the tree below $SRC
};

class RestoreTreeTest : public testing::TestWithParam<Writer> {
 protected:
  void SetUp() override { umask_ = umask(022); }
  void TearDown() override { umask(umask_); }
  mode_t umask_ = 022;
};

TEST_P(RestoreTreeTest, EqualsWhatTarRestores) {
  const Writer& writer = GetParam();
  for (const char* program : {writer.program, "tar", "compress"}) {
    if (!have(program)) GTEST_SKIP() << program << " is not installed";
  }
  TempDir dir;
  make_tree(dir / "src");
  const fs::path tar = dir / "a.tar";
  const fs::path tar_z = dir / "a.tar.Z";
  taz::test::shell("cd " + (dir / "src").string() + " && OUT=" + tar.string() + " && " +
                   writer.command);
  taz::test::shell("compress -c " + tar.string() + " > " + tar_z.string());

  // tar as a user who is not root gives modes less the umask; as root it
  // restores owners.
  const fs::path oracle = dir / "tar";
  fs::create_directory(oracle);
  taz::test::shell("tar --no-same-permissions -xZf " + tar_z.string() + " -C " + oracle.string());
  const std::map<std::string, std::string> by_tar = snapshot(oracle);
  ASSERT_TRUE(by_tar.contains("d/sparse")) << "the oracle restored nothing";
  // tar sets a directory's time once it has left the directory; an archive
  // that comes back into it later (bsdtar's order) leaves it with the time of
  // the extraction. There the archive's time, the source tree's, is right.
  std::map<std::string, std::string> expected = by_tar;
  std::set<std::string> extraction_time;  // directories tar leaves with the time it ran
  const std::map<std::string, std::string> source = snapshot(dir / "src");
  for (auto& [name, text] : expected) {
    if (!text.starts_with("dir ") || !source.contains(name)) continue;
    const std::string& kept = source.at(name);
    const auto mtime_of = [](const std::string& t) {
      const std::size_t at = t.find(" mtime=");
      return t.substr(at, t.find(' ', at + 1) - at);
    };
    if (mtime_of(text) == mtime_of(kept)) continue;
    const std::size_t at = text.find(" mtime=");
    text.replace(at, mtime_of(text).size(), mtime_of(kept));
    extraction_time.insert(name);
  }

  struct Restorer {
    const char* what;
    std::vector<std::string> args;  // the program and its arguments; OUT is the directory
  };
  const std::string taz = TAZ_TOOL_PATH;
  const std::vector<Restorer> restorers = {
      {"taz extract --all of the .tar.Z", {taz, "extract", tar_z.string(), "--all", "-C", "OUT"}},
      {"taz extract --all of the .tar", {taz, "extract", tar.string(), "--all", "-C", "OUT"}},
      {"tar -I 'taz cat'",
       {"tar", "-I", taz + " cat", "--no-same-permissions", "-xf", tar_z.string(), "-C", "OUT"}},
  };
  int round = 0;
  for (const Restorer& r : restorers) {
    const fs::path out = dir / ("out" + std::to_string(round++));
    fs::create_directory(out);
    std::vector<std::string> args = r.args;
    for (std::string& arg : args) {
      if (arg == "OUT") arg = out.string();
    }
    const RunResult run = taz::test::run("/usr/bin/env", args);
    EXPECT_EQ(run.status, 0) << r.what << ": " << run.err;
    EXPECT_EQ(run.err, "") << r.what;
    std::map<std::string, std::string> got = snapshot(out);
    // tar itself through taz cat gives tar's own times, those of the run
    // too, which are not compared.
    const bool by_tar_itself = std::string(r.what).starts_with("tar ");
    if (by_tar_itself) {
      for (const std::string& name : extraction_time) {
        if (got.contains(name)) got[name] = by_tar.at(name);
      }
    }
    const auto& want = by_tar_itself ? by_tar : expected;
    EXPECT_EQ(got, want) << r.what << " differs from tar -xZf:\n" << describe_difference(want, got);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, RestoreTreeTest,
    testing::Values(Writer{"gnu_tar_gnu_format", "tar", "tar --format=gnu -S -cf $OUT d"},
                    Writer{"gnu_tar_pax_format", "tar", "tar --format=pax -S -cf $OUT d"},
                    Writer{"bsdtar", "bsdtar", "bsdtar -cf $OUT d"},
                    Writer{"busybox", "busybox", "busybox tar -cf $OUT d"}),
    [](const testing::TestParamInfo<Writer>& info) { return info.param.name; });

}  // namespace
