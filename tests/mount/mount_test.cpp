// taz mount as programs see it: the mounted folder against GNU tar's
// extraction, seeks, readers at once, damaged archives, and the ways a mount
// ends. Each test skips, saying why, where FUSE mounts cannot be made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mounted.h"
#include "tar_builder.h"
#include "test_support.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using taz::test::is_mounted;
using taz::test::Mounted;
using taz::test::pattern;
using taz::test::read_file;
using taz::test::shell;
using taz::test::shell_status;
using taz::test::TarMember;
using taz::test::TempDir;
using taz::test::write_file;

constexpr std::time_t kTime = 1234567890;  // even: the listing's times go in 2 s steps

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Everything a file gives read(2) until the end or an error; error is the
// errno that ended it (0 at the end).
std::string read_all(const fs::path& path, std::size_t chunk, int* error) {
  std::string bytes;
  *error = 0;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    *error = errno;
    return bytes;
  }
  std::vector<char> buffer(chunk);
  for (;;) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      *error = errno;
      break;
    }
    if (got == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  close(fd);
  return bytes;
}

std::string read_whole(const fs::path& path, std::size_t chunk = 65536) {
  int error = 0;
  std::string bytes = read_all(path, chunk, &error);
  EXPECT_EQ(error, 0) << path << ": " << std::strerror(error);
  return bytes;
}

// A tree of regular files of many sizes and name forms, with an empty
// folder and a symbolic link, which a listing does not show.
void make_source_tree(const fs::path& src) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "hello\n"},
      {"empty", ""},
      {"block", pattern(512, 1)},
      {"dir/sub/deep/file.txt", pattern(200000, 2)},
      {"dir/other.txt", pattern(70000, 4)},
      {"big.dat", pattern(1500000, 3)},
      {"long/" + std::string(120, 'n') + "/x.txt", "long\n"},
      {"space name \xc3\xbc.txt", "utf8\n"},
  };
  for (const auto& [name, data] : files) {
    fs::create_directories((src / name).parent_path());
    write_file(src / name, data);
  }
  fs::create_directories(src / "emptydir");
  fs::create_symlink("a.txt", src / "link");
  shell("find " + quoted(src) + " -exec touch -h -d @" + std::to_string(kTime) + " {} +");
}

// GNU tar's extraction of the archive, less what the listing does not show:
// anything but regular files and folders, then the folders left empty.
void extract_regular_files(const fs::path& archive, const fs::path& ref) {
  fs::create_directories(ref);
  shell("tar -xf " + quoted(archive) + " -C " + quoted(ref));
  shell("find " + quoted(ref) + " -mindepth 1 ! -type f ! -type d -delete");
  shell("find " + quoted(ref) + " -mindepth 1 -depth -type d -empty -delete");
}

struct Writer {
  const char* name;
  const char* command;  // {A}: the archive to write, {S}: the tree
};

const Writer kWriters[] = {
    {"GNU tar, gnu format", "tar --format=gnu -cf {A} -C {S} ."},
    {"GNU tar, posix format", "tar --format=posix -cf {A} -C {S} ."},
    {"bsdtar", "bsdtar -cf {A} -C {S} ."},
    {"python tarfile",
     "/usr/bin/python3 -c 'import sys, tarfile\n"
     "with tarfile.open(sys.argv[1], \"w\") as t: t.add(sys.argv[2], arcname=\"tree\")' {A} {S}"},
};

std::string fill_in(std::string command, const fs::path& archive, const fs::path& src) {
  for (auto [key, value] : {std::pair{"{A}", quoted(archive)}, std::pair{"{S}", quoted(src)}}) {
    for (std::size_t at; (at = command.find(key)) != std::string::npos;) {
      command.replace(at, 3, value);
    }
  }
  return command;
}

TEST(Mount, ShowsWhatGnuTarExtractsFromEveryWriterPlainAndCompressed) {
  TAZ_SKIP_WITHOUT_FUSE();
  TempDir dir;
  make_source_tree(dir / "src");
  for (const Writer& writer : kWriters) {
    for (const char* compression : {"", "-b16", "-b12"}) {
      SCOPED_TRACE(std::string(writer.name) + " " + compression);
      TempDir work;
      const fs::path tar = work / "a.tar";
      shell(fill_in(writer.command, tar, dir / "src"));
      fs::path archive = tar;
      if (*compression != '\0') {
        archive = work / "a.tar.Z";
        shell(std::string("compress -c ") + compression + " " + quoted(tar) + " > " +
              quoted(archive));
      }
      extract_regular_files(archive, work / "ref");
      fs::create_directories(work / "m");
      Mounted mount(archive, work / "m");
      ASSERT_TRUE(mount.ready());
      EXPECT_EQ(shell_status("diff -r " + quoted(work / "ref") + " " + quoted(mount.point())), 0);
      // Times and modes: the listing's time, read-only for whoever may
      // read the archive file (made 0644 here).
      const std::string prefix = std::string(writer.name) == "python tarfile" ? "tree/" : "";
      struct stat file {};
      ASSERT_EQ(stat((mount / (prefix + "dir/other.txt")).c_str(), &file), 0);
      EXPECT_EQ(file.st_mtime, kTime);
      EXPECT_EQ(file.st_size, 70000);
      EXPECT_EQ(file.st_mode, S_IFREG | 0444);
      struct stat folder {};
      ASSERT_EQ(stat((mount / (prefix + "dir")).c_str(), &folder), 0);
      EXPECT_EQ(folder.st_mode, S_IFDIR | 0555);
      EXPECT_EQ(folder.st_mtime, kTime);
      EXPECT_EQ(folder.st_nlink, 3u);  // itself, "..", and sub/
    }
  }
}

// An archive of a few large members in a compressed archive, and their
// bytes.
struct LargeMembers {
  std::vector<TarMember> members;
  fs::path archive;
};

LargeMembers write_large_members(const fs::path& dir, std::size_t count, std::size_t size) {
  LargeMembers result;
  for (std::size_t i = 0; i < count; ++i) {
    result.members.push_back({.name = std::string("m").append(std::to_string(i)),
                              .data = pattern(size, static_cast<unsigned>(40 + i))});
  }
  result.archive = dir / "large.tar.Z";
  write_file(result.archive, taz::test::compress_bytes(taz::test::tar_archive(result.members)));
  return result;
}

// dd with skip= opens the file anew each time, forwards and backwards; one
// descriptor read at offsets that jump both ways gives the same bytes.
TEST(Mount, SeeksForwardAndBackward) {
  TAZ_SKIP_WITHOUT_FUSE();
  TempDir dir;
  const LargeMembers large = write_large_members(dir.path(), 2, 1600000);
  const std::string& data = large.members[1].data;
  fs::create_directories(dir / "m");
  Mounted mount(large.archive, dir / "m");
  ASSERT_TRUE(mount.ready());
  for (std::size_t skip : {300u, 20u, 250u, 0u, 385u, 100u}) {
    SCOPED_TRACE("skip=" + std::to_string(skip));
    ASSERT_EQ(shell_status("dd if=" + quoted(mount / "m1") + " bs=4096 count=4 status=none skip=" +
                           std::to_string(skip) + " of=" + quoted(dir / "out")),
              0);
    EXPECT_TRUE(read_file(dir / "out") == data.substr(skip * 4096, 4 * 4096));
  }
  const int fd = open((mount / "m1").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (std::size_t offset : {1200000u, 10u, 900001u, 899999u, 1599990u, 0u, 450000u}) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    std::string got(5000, '\0');
    const ssize_t n = pread(fd, got.data(), got.size(), static_cast<off_t>(offset));
    ASSERT_GE(n, 0) << std::strerror(errno);
    got.resize(static_cast<std::size_t>(n));
    EXPECT_TRUE(got == data.substr(offset, 5000));
  }
  char byte = 0;
  EXPECT_EQ(pread(fd, &byte, 1, 1600000), 0);
  close(fd);
}

TEST(Mount, EightReadersAtOnce) {
  TAZ_SKIP_WITHOUT_FUSE();
  TempDir dir;
  const LargeMembers large = write_large_members(dir.path(), 4, 700000);
  fs::create_directories(dir / "m");
  Mounted mount(large.archive, dir / "m");
  ASSERT_TRUE(mount.ready());
  // Two readers per member, each with its own descriptor and read size.
  std::vector<std::string> got(8);
  std::vector<std::thread> readers;
  for (std::size_t t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      int error = 0;
      got[t] = read_all(mount / (std::string("m").append(std::to_string(t % 4))), 3000 + t * 7919,
                        &error);
      if (error != 0) got[t] = std::strerror(error);
    });
  }
  for (std::thread& reader : readers) reader.join();
  for (std::size_t t = 0; t < 8; ++t) {
    EXPECT_TRUE(got[t] == large.members[t % 4].data) << "reader " << t;
  }
}

std::vector<TarMember> five_members() {
  std::vector<TarMember> members;
  for (unsigned i = 0; i < 5; ++i) {
    members.push_back(
        {.name = std::string("m").append(std::to_string(i)), .data = pattern(30000, i)});
  }
  return members;
}
constexpr std::size_t kMemberBlocks = 512 + 30208;  // a header and its padded data

// Names of the folder's entries, sorted.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A damaged or cut archive mounts what was listed before the damage; a
// member that runs into it gives its true bytes, then EIO.
TEST(Mount, DamagedArchivesShowWhatWasListedAndFailPastTheDamage) {
  TAZ_SKIP_WITHOUT_FUSE();
  const std::vector<TarMember> members = five_members();
  const std::string tar = taz::test::tar_archive(members);
  const std::string whole_z = taz::test::compress_bytes(tar);
  std::string garbled = tar;
  garbled[3 * kMemberBlocks + 100] = 'X';  // a header that is no header
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> shown;
    std::size_t cut_member;  // the member cut short (5: none)
    std::size_t cut_at;
  };
  const std::vector<Case> cases = {
      {"plain tar cut inside a member",
       tar.substr(0, 2 * kMemberBlocks + 512 + 17000),
       {"m0", "m1", "m2"},
       2,
       17000},
      {"compressed tar of a cut tar",
       taz::test::compress_bytes(tar.substr(0, 2 * kMemberBlocks + 9000)),
       {"m0", "m1"},
       5,
       0},
      {"compressed stream cut short", whole_z.substr(0, whole_z.size() * 3 / 5), {}, 5, 0},
      {"a header that is no header", garbled, {"m0", "m1", "m2"}, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir / "a.tar", c.bytes);
    fs::create_directories(dir / "m");
    Mounted mount(dir / "a.tar", dir / "m");
    ASSERT_TRUE(mount.ready());
    std::vector<std::string> shown = entries(mount.point());
    if (c.shown.empty()) {
      // Where a cut stream ends depends on the encoder: at least one member,
      // never one the stream does not hold whole.
      ASSERT_FALSE(shown.empty());
      ASSERT_LT(shown.size(), 5u);
    } else {
      EXPECT_EQ(shown, c.shown);
    }
    for (std::size_t i = 0; i < shown.size(); ++i) {
      SCOPED_TRACE(shown[i]);
      struct stat info {};
      ASSERT_EQ(stat((mount / shown[i]).c_str(), &info), 0);
      EXPECT_EQ(info.st_size, 30000);
      if (i == c.cut_member) {
        int error = 0;
        const std::string got = read_all(mount / shown[i], 4096, &error);
        // Every true byte up to the cut, then EIO.
        EXPECT_EQ(error, EIO);
        EXPECT_EQ(got.size(), c.cut_at);
        EXPECT_TRUE(got == members[i].data.substr(0, got.size()));
      } else {
        EXPECT_TRUE(read_whole(mount / shown[i]) == members[i].data);
      }
    }
    const taz::test::ToolOutcome outcome = mount.stop(SIGTERM);
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_NE(outcome.err.find("the mount shows the " + std::to_string(shown.size()) + " member"),
              std::string::npos)
        << outcome.err;
  }
}

// A lone compressed file cut short: its size is one byte more than what it
// holds, so that a program reading it to the end gets every true byte, then
// EIO, where "compress -dc" ends silently.
TEST(Mount, CutLoneCompressedFileGivesItsBytesThenEio) {
  TAZ_SKIP_WITHOUT_FUSE();
  TempDir dir;
  const std::string data = pattern(400000, 9);
  const std::string z = taz::test::compress_bytes(data);
  write_file(dir / "whole.Z", z);
  // A cut inside a code: a cut that leaves fewer than 8 bits of a code
  // reads as the end of a shorter stream.
  std::size_t cut = z.size() / 2;
  while (write_file(dir / "cut.Z", z.substr(0, cut)),
         taz::test::taz_run({"extract", (dir / "cut.Z").string(), "0", "-o", "/dev/null"}).status ==
             0) {
    ASSERT_LT(++cut, z.size() / 2 + 16);
  }
  fs::create_directories(dir / "m");
  {
    Mounted mount(dir / "whole.Z", dir / "m");
    ASSERT_TRUE(mount.ready());
    EXPECT_EQ(entries(mount.point()), std::vector<std::string>{"whole"});
    EXPECT_TRUE(read_whole(mount / "whole") == data);
  }
  Mounted mount(dir / "cut.Z", dir / "m");
  ASSERT_TRUE(mount.ready());
  struct stat info {};
  ASSERT_EQ(stat((mount / "cut").c_str(), &info), 0);
  int error = 0;
  const std::string got = read_all(mount / "cut", 65536, &error);
  EXPECT_EQ(error, EIO);
  EXPECT_EQ(got.size() + 1, static_cast<std::size_t>(info.st_size));
  EXPECT_GT(got.size(), data.size() / 4);
  EXPECT_TRUE(got == data.substr(0, got.size()));
}

TEST(Mount, NamesTheListingRefusesAreLeftOutWithAWarning) {
  TAZ_SKIP_WITHOUT_FUSE();
  TempDir dir;
  const std::vector<TarMember> members = {
      {.name = "/abs.txt", .data = "a"},    {.name = "../up.txt", .data = "b"},
      {.name = "x/../../y", .data = "c"},   {.name = ".", .data = "dot"},
      {.name = "ok//./inner", .data = "d"}, {.name = "dup", .data = "first"},
      {.name = "dup", .data = "second"},    {.name = "f", .data = "file"},
      {.name = "f/g", .data = "below"},
  };
  write_file(dir / "a.tar", taz::test::tar_archive(members));
  // The archive's owner and read bits are the mount's.
  ASSERT_EQ(chmod((dir / "a.tar").c_str(), 0640), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown((dir / "a.tar").c_str(), 1234, 5678), 0);
  }
  fs::create_directories(dir / "m");
  Mounted mount(dir / "a.tar", dir / "m");
  ASSERT_TRUE(mount.ready());
  EXPECT_EQ(entries(mount.point()), (std::vector<std::string>{"dup", "f", "ok"}));
  EXPECT_EQ(read_whole(mount / "ok/inner"), "d");
  EXPECT_EQ(read_whole(mount / "dup"), "second");
  EXPECT_EQ(read_whole(mount / "f/g"), "below");
  struct stat file {};
  ASSERT_EQ(stat((mount / "dup").c_str(), &file), 0);
  EXPECT_EQ(file.st_mode, S_IFREG | 0440);
  struct stat folder {};
  ASSERT_EQ(stat((mount / "ok").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode, S_IFDIR | 0550);
  if (geteuid() == 0) {
    EXPECT_EQ(file.st_uid, 1234u);
    EXPECT_EQ(folder.st_gid, 5678u);
  }
  EXPECT_EQ(open((mount / "dup").c_str(), O_WRONLY), -1);
  EXPECT_EQ(errno, EROFS);
  const taz::test::ToolOutcome outcome = mount.stop(SIGTERM);
  const std::string archive = (dir / "a.tar").string();
  for (const char* line : {": leaving out member 0 '/abs.txt': absolute name\n",
                           ": leaving out member 1 '../up.txt': name contains '..'\n",
                           ": leaving out member 2 'x/../../y': name contains '..'\n",
                           ": leaving out member 3 '.': empty name\n",
                           ": leaving out member 7 'f': a folder of the same name comes from later "
                           "members\n"}) {
    EXPECT_NE(outcome.err.find("taz: " + archive + line), std::string::npos) << line << "in:\n"
                                                                             << outcome.err;
  }
}

// The signals that end a mount in the foreground end it cleanly, also with a
// file open: the tool exits 0, nothing stays mounted, and the open file's
// next read fails instead of waiting.
TEST(Mount, SignalsUnmountCleanlyWithAFileOpen) {
  TAZ_SKIP_WITHOUT_FUSE();
  TempDir dir;
  const LargeMembers large = write_large_members(dir.path(), 1, 300000);
  fs::create_directories(dir / "m");
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    Mounted mount(large.archive, dir / "m");
    ASSERT_TRUE(mount.ready());
    const int fd = open((mount / "m0").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buffer[100];
    ASSERT_EQ(read(fd, buffer, sizeof buffer), 100);
    const taz::test::ToolOutcome outcome = mount.stop(signal);
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_EQ(outcome.err.find("taz:"), std::string::npos) << outcome.err;
    EXPECT_FALSE(is_mounted(dir / "m"));
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, 200000), -1);
    close(fd);
  }
}

// fusermount3 -u refuses while a file is open (the mount goes on serving
// it), then unmounts once it is closed, and the tool exits 0.
TEST(Mount, UnmountWaitsForOpenFiles) {
  TAZ_SKIP_WITHOUT_FUSE();
  TempDir dir;
  const LargeMembers large = write_large_members(dir.path(), 1, 300000);
  fs::create_directories(dir / "m");
  Mounted mount(large.archive, dir / "m");
  ASSERT_TRUE(mount.ready());
  const int fd = open((mount / "m0").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_NE(shell_status("fusermount3 -u " + quoted(mount.point()) + " 2>/dev/null"), 0);
  EXPECT_TRUE(is_mounted(mount.point()));
  std::string got(1000, '\0');
  ASSERT_EQ(pread(fd, got.data(), got.size(), 250000), 1000);
  EXPECT_TRUE(got == large.members[0].data.substr(250000, 1000));
  close(fd);
  EXPECT_EQ(shell_status("fusermount3 -u " + quoted(mount.point())), 0);
  const taz::test::ToolOutcome outcome = mount.wait_for_exit();
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_FALSE(is_mounted(mount.point()));
}

// A daemon killed outright leaves its mount behind; the next mount there
// says what it is and how to clear it, and works once it is cleared.
TEST(Mount, StaleMountOfAKilledDaemonIsReported) {
  TAZ_SKIP_WITHOUT_FUSE();
  TempDir dir;
  write_file(dir / "a.tar", taz::test::tar_archive(five_members()));
  fs::create_directories(dir / "m");
  {
    Mounted killed(dir / "a.tar", dir / "m");
    ASSERT_TRUE(killed.ready());
    killed.stop(SIGKILL);
    struct stat info {};
    ASSERT_NE(stat((dir / "m").c_str(), &info), 0);
    ASSERT_EQ(errno, ENOTCONN);
    const taz::test::RunResult again =
        taz::test::taz_run({"mount", (dir / "a.tar").string(), (dir / "m").string()});
    EXPECT_EQ(again.status, 1);
    const std::string point = fs::absolute(dir / "m").string();
    EXPECT_EQ(again.err, "taz: " + point +
                             ": a mount is still there whose program has ended (transport "
                             "endpoint is not connected); unmount it with 'fusermount3 -u " +
                             point + "' and mount again\n");
    EXPECT_EQ(shell_status("fusermount3 -u " + quoted(dir / "m")), 0);
  }
  Mounted fresh(dir / "a.tar", dir / "m");
  ASSERT_TRUE(fresh.ready());
  EXPECT_TRUE(read_whole(fresh / "m4") == five_members()[4].data);
}

// The pids of processes whose command line holds text.
std::vector<pid_t> processes_naming(const std::string& text) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is looked at: its file then reads as empty.
    const int fd = open((entry.path() / "cmdline").c_str(), O_RDONLY);
    if (fd < 0) continue;
    std::string cmdline;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
      cmdline.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    if (cmdline.find(text) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Without -f the tool returns once the mount answers, and the process it
// leaves behind ends with the mount.
TEST(Mount, DetachesOnceTheMountIsReady) {
  TAZ_SKIP_WITHOUT_FUSE();
  TempDir dir;
  write_file(dir / "a.tar", taz::test::tar_archive(five_members()));
  fs::create_directories(dir / "m");
  const std::string point = fs::absolute(dir / "m").string();
  const taz::test::RunResult result =
      taz::test::taz_run({"mount", (dir / "a.tar").string(), point});
  const bool mounted = is_mounted(point);
  struct Cleanup {
    std::string point;
    ~Cleanup() { taz::test::unmount(point); }
  } cleanup{point};
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_TRUE(mounted);
  EXPECT_EQ(entries(point), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  EXPECT_TRUE(read_whole(fs::path(point) / "m2") == five_members()[2].data);
  ASSERT_EQ(processes_naming(point).size(), 1u);
  EXPECT_EQ(shell_status("fusermount3 -u " + quoted(fs::path(point))), 0);
  for (int i = 0; i < 2000 && !processes_naming(point).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(processes_naming(point).empty());
}

TEST(Mount, RefusesWhatItCannotMount) {
  TAZ_SKIP_WITHOUT_FUSE();
  TempDir dir;
  write_file(dir / "a.tar", taz::test::tar_archive(five_members()));
  write_file(dir / "not-a-dir", "x");
  write_file(dir / "junk", std::string(4096, 'j'));
  fs::create_directories(dir / "m");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string m = (dir / "m").string();
  const std::vector<Case> cases = {
      {{"mount", (dir / "a.tar").string()},
       2,
       "taz: mount: missing MOUNTPOINT\nTry 'taz --help' for more information.\n"},
      {{"mount", (dir / "a.tar").string(), (dir / "nowhere").string()},
       1,
       "taz: " + (dir / "nowhere").string() + ": No such file or directory\n"},
      {{"mount", (dir / "a.tar").string(), (dir / "not-a-dir").string()},
       1,
       "taz: " + (dir / "not-a-dir").string() + ": not a directory\n"},
  };
  for (const Case& c : cases) {
    const taz::test::RunResult r = taz::test::taz_run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  const taz::test::RunResult junk = taz::test::taz_run({"mount", (dir / "junk").string(), m});
  EXPECT_EQ(junk.status, 1);
  EXPECT_NE(junk.err.find("junk"), std::string::npos) << junk.err;
  EXPECT_FALSE(is_mounted(m));
}

}  // namespace
