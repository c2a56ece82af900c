// Archives written at test time by real tar programs, plain and compressed:
// the listing must follow the header rules and every listed member must
// extract as a tar program extracts it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "expected_listing.h"
#include "real_archives.h"
#include "tool_runner.h"

namespace taz::test {
namespace {

namespace fs = std::filesystem;

// One tree of awkward files is packed by each archiver that can be found, in each format it is
// asked for, and the result is judged twice. ExpectListing derives the expected members from the
// raw headers, while GNU tar supplies a second listing and the bytes of each member. CheckArchive
// then opens the same archive in a Session, plain and compressed, and holds records and
// extractions against both. Members, oracle bytes and records are matched by position alone, so
// all three must keep archive order. A second test leaves tar out and decodes single compressed
// files.
constexpr uint32_t kMtime = 1700000000;

// The tree every archiver packs. Returns the top-level names.
std::vector<std::string> MakeTree(const fs::path& root) {
  const std::string long_dir =
      "a_directory_name_long_enough_to_need_the_prefix_field_of_the_ustar_header/second_level";
  fs::create_directories(root / long_dir);
  fs::create_directories(root / "dir/empty_dir");
  // The stream is a temporary, so it is flushed and closed when the statement ends and the file is
  // complete before the next step. Each call passes a new seed, to give each file content of its
  // own.
  auto write = [&](const std::string& name, size_t size, uint32_t seed) {
    std::ofstream(root / name, std::ios::binary) << Filler(size, seed);
  };
  uint32_t seed = 1;
  // Sizes around the 512-byte tar block: 0 has no data block, 511 needs one byte of padding, 512
  // none, and 513 spills one byte into a second block.
  for (size_t size : {0, 511, 512, 513, 8192, 20000}) {
    write("dir/size_" + std::to_string(size), size, seed++);
  }
  write("large.bin", 1024 * 1024 + 13, seed++);
  // The whole path has 130 characters, too many for the 100-byte name field, but it splits at a
  // slash into an 86-character prefix and a 43-character name, which ustar can hold.
  write(long_dir + "/and_a_file_name_that_is_rather_long_too.txt", 3000, seed++);
  const std::string hundred = std::string("n").append(99, 'x');
  write(hundred, 10, seed++);                         // a name of exactly 100 characters
  // The prefix can only be split off at a slash, which leaves 120 characters for a 100-byte field.
  // Plain ustar cannot store this entry, so such writers are expected to complain and leave it
  // out.
  write("dir/" + std::string(120, 'y'), 20, seed++);  // a file name of more than 100
  // Paths of 99 to 300 bytes below "long", two of them alike in their
  // first 100 bytes: writers give them long-name or pax headers.
  for (size_t length : {99, 100, 101, 255, 256, 300}) {
    std::string path = "long/" + std::to_string(length) + "_";
    char letter = static_cast<char>('a' + length % 26);
    while (path.size() + 51 < length) path += std::string(50, letter) + "/";
    // The loop adds 51 characters at a time and stops while there is still room, so between 1 and
    // 51 are left for the file name. For 300: "long/300_" has 9, five rounds make it 264, and 36
    // times 'f' complete it.
    path += std::string(length - path.size(), 'f');
    fs::create_directories((root / path).parent_path());
    write(path, length, seed++);
  }
  const std::string shared = "long/shared/" + std::string(95, 's');
  fs::create_directories(root / shared);
  write(shared + "/first_of_two", 11, seed++);
  write(shared + "/second_of_two", 12, seed++);
  // The target is relative to the link's own directory, so it resolves to dir/size_8192 wherever
  // the tree is put.
  fs::create_symlink("size_8192", root / "dir/symlink");
  fs::create_hard_link(root / "dir/size_513", root / "dir/hardlink");
  if (RunShell("mkfifo " + ShellQuote((root / "dir/fifo").string())) != 0) {
    ADD_FAILURE() << "mkfifo failed";
  }
  // Devices need privileges; without them the tree has none.
  RunShell("mknod " + ShellQuote((root / "dir/null_device").string()) + " c 1 3 2>/dev/null");
  // Fixed times, so the records can be predicted.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    // This pass has to come last, since creating an entry changes the time of its directory.
    // Without AT_SYMLINK_NOFOLLOW the call would set the time of the link's target and leave the
    // link's own as it was.
    utimensat(AT_FDCWD, it->path().c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  return {"dir", "large.bin",
          "a_directory_name_long_enough_to_need_the_prefix_field_of_the_ustar_header", hundred,
          "long"};
}

// Labels are more than text for messages: the test names the archive file after them and searches
// them for "ustar", "USTAR" and "v7" to decide which long names must be present, so renaming one
// can change what is checked. The large ids exceed 2097151, the most that seven octal digits can
// express.
const ToolWriter kWriters[] = {
    {"GNU tar v7", "tar", "{tool} --format=v7 -cf {out} {names}"},
    {"GNU tar oldgnu", "tar", "{tool} --format=oldgnu -cf {out} {names}"},
    {"GNU tar gnu", "tar", "{tool} --format=gnu -cf {out} {names}"},
    {"GNU tar ustar", "tar", "{tool} --format=ustar -cf {out} {names}"},
    {"GNU tar posix", "tar", "{tool} --format=posix -cf {out} {names}"},
    // Ids past the octal fields' range: pax records (posix) or base-256 (gnu).
    {"GNU tar posix, large ids", "tar",
     "{tool} --format=posix --owner=a_rather_long_owner_name:3000000 --group=grp:3000001 "
     "-cf {out} {names}"},
    {"GNU tar gnu, large ids", "tar",
     "{tool} --format=gnu --owner=owner:3000000 --group=grp:3000001 -cf {out} {names}"},
    {"GNU tar posix, ids only", "tar",
     "{tool} --format=posix --numeric-owner --owner=:3000000 --group=:3000001 -cf {out} {names}"},
    {"bsdtar ustar", "bsdtar", "{tool} --format ustar -cf {out} {names}"},
    {"bsdtar pax", "bsdtar", "{tool} --format pax -cf {out} {names}"},
    {"bsdtar v7", "bsdtar", "{tool} --format v7 -cf {out} {names}"},
    {"bsdtar gnutar", "bsdtar", "{tool} --format gnutar -cf {out} {names}"},
    {"bsdtar default", "bsdtar", "{tool} -cf {out} {names}"},
    {"busybox tar", "busybox", "{tool} tar -cf {out} {names}"},
    {"python tarfile USTAR", "python3", "{tool} -c {python} {out} USTAR_FORMAT {names}"},
    {"python tarfile GNU", "python3", "{tool} -c {python} {out} GNU_FORMAT {names}"},
    {"python tarfile PAX", "python3", "{tool} -c {python} {out} PAX_FORMAT {names}"},
};

// Adds every path on its own, so that one the format cannot hold (a long
// name in USTAR) leaves out only itself.
const char kPythonWriter[] = R"(
import os, sys, tarfile
t = tarfile.open(sys.argv[1], 'w', format=getattr(tarfile, sys.argv[2]))
for top in sys.argv[3:]:
    for root, dirs, files in os.walk(top):
        for p in [root] + [os.path.join(root, n) for n in sorted(dirs + files)]:
            if p != root and os.path.isdir(p) and not os.path.islink(p):
                continue  # walked into below
            try:
                t.add(p, recursive=False)
            except ValueError:
                pass
t.close()
)";

using RealTools = ScratchTreeTest<MakeTree>;

// An old archive's id text as tar shows it: the number, in decimal.
std::string ShownOwner(const std::string& text, bool posix) {
  // A text with any other character, such as a name or a number containing 8 or 9, is no octal
  // field and is shown unchanged. Otherwise "0001750 " becomes "1000", the conversion stopping at
  // the trailing space.
  if (posix || text.empty() || text.find_first_not_of("01234567 ") != std::string::npos) {
    return text;
  }
  return std::to_string(std::stoull(text, nullptr, 8));
}

// A record as `tar -tvf` would show it: the packed date to the minute.
TarLine RecordLine(const Record& r, bool posix) {
  TarLine l;
  l.owners = ShownOwner(r.texts.at(1), posix) + "/" + ShownOwner(r.texts.at(2), posix);
  l.size = r.Size();
  const std::string& d = r.values.at(1);
  // Four bytes hold two little-endian words, time first. AA B1 6E 57 gives time 0xB1AA and date
  // 0x576E, which unpack to 2023-11-14 22:13. The casts keep bytes of 0x80 and above from being
  // sign-extended into the upper bits.
  const uint32_t time = static_cast<uint8_t>(d[0]) | static_cast<uint8_t>(d[1]) << 8;
  const uint32_t date = static_cast<uint8_t>(d[2]) | static_cast<uint8_t>(d[3]) << 8;
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u", 1980 + (date >> 9), (date >> 5) & 15,
                date & 31, time >> 11, (time >> 5) & 63);
  l.date = text;
  l.name = r.texts.at(0);
  return l;
}

void CheckArchive(const Bytes& tar_bytes, const Bytes& file, bool compressed,
                  const std::string& what, const std::vector<Bytes>& oracle,
                  const std::vector<TarLine>& tar_lines) {
  // `tar_bytes` is the plain archive even when `file` is its compressed form, because the headers
  // can only be read from the plain bytes.
  ExpectedListing want = ExpectListing(tar_bytes, compressed);
  ASSERT_TRUE(want.is_tar) << what;
  Session s;
  FilterInfo info{};
  ASSERT_EQ(0, s.Open(file, compressed ? VW_TYPE_UNIX_COMPRESS : VW_TYPE_TAR, "x", &info)) << what;
  EXPECT_STREQ(want.posix ? "POSIX Tar" : "Tar", info.name) << what;
  EXPECT_EQ(0, ListAll(s)) << what;
  EXPECT_EQ(0u, s.recorder.Count(SO_ABORT)) << what;
  std::vector<Record> records = Records(s.recorder.events);
  std::vector<TarLine> lines;
  for (const Record& r : records) lines.push_back(RecordLine(r, want.posix));
  // This comparison with tar's own output goes only to the minute. The loop below compares the
  // packed time exactly, with the value derived from the header.
  EXPECT_EQ(tar_lines, lines) << what << ": the regular files tar -tvf lists";
  // Must be fatal: the loop indexes `want.members` and `oracle` by record number, and a longer
  // record list would run past their ends.
  ASSERT_EQ(want.members.size(), records.size()) << what;
  for (size_t i = 0; i < records.size(); ++i) {
    const ExpectedMember& m = want.members[i];
    ASSERT_EQ(3u, records[i].texts.size());
    EXPECT_EQ(m.name, records[i].texts[0]) << what;
    EXPECT_EQ(m.size, records[i].Size()) << what << " " << m.name;
    EXPECT_EQ(m.packed_mtime, records[i].values.at(1)) << what << " " << m.name;
    EXPECT_EQ(m.owner, records[i].texts[1]) << what << " " << m.name;
    EXPECT_EQ(m.group, records[i].texts[2]) << what << " " << m.name;
    Session::Extraction x = s.Extract(static_cast<uint32_t>(i));
    EXPECT_EQ(0, x.result) << what << " " << m.name;
    // Comparing inside EXPECT_TRUE keeps a mismatch from dumping up to a megabyte of bytes; the
    // two sizes are printed instead.
    EXPECT_TRUE(x.bytes == oracle[i]) << what << " " << m.full << ": " << x.bytes.size()
                                      << " bytes extracted, " << oracle[i].size() << " expected";
  }
}

TEST_F(RealTools, ListingAndExtractionMatchTheHeadersAndTar) {
  std::string gnu_tar = FindTool("tar");
  if (gnu_tar.empty()) GTEST_SKIP() << "GNU tar (the extraction oracle) not in PATH";
  const size_t checked = ForEachWriter(kWriters, [&](const ToolWriter& w, const std::string& tool) {
    fs::path archive = *scratch_ / (w.label + ".tar");
    const std::string command =
        WriteCommand(w, tool, Tree(), *names_, archive, {{"{python}", ShellQuote(kPythonWriter)}}) +
        " 2>/dev/null";
    RunShell(command);  // v7 writers refuse some entries but write the rest
    ASSERT_TRUE(fs::exists(archive) && fs::file_size(archive) > 0) << command;
    Bytes tar_bytes = ReadFileBytes(archive.string());
    ExpectedListing want = ExpectListing(tar_bytes, false);
    ASSERT_TRUE(want.is_tar);
    // Seven is the number of regular files with short names, the six dir/size_ files and
    // large.bin, which even the v7 format can hold.
    ASSERT_GE(want.members.size(), 7u) << "the writer left out regular files";
    if (w.label.find("ustar") != std::string::npos || w.label.find("USTAR") != std::string::npos) {
      // A ustar writer stores the long path with the prefix field.
      size_t longest = 0;
      // The name field alone holds at most 100 bytes, so a longer name can only have been joined
      // from prefix and name.
      for (const ExpectedMember& m : want.members) longest = std::max(longest, m.name.size());
      EXPECT_GT(longest, 100u) << "no name used the prefix field";
    }
    std::vector<Bytes> oracle;
    for (const ExpectedMember& m : want.members) {
      auto bytes = TarExtracts(gnu_tar, archive, m.full, *scratch_ / "oracle.out");
      ASSERT_TRUE(bytes.has_value()) << "tar cannot extract " << m.full;
      // Filled in the order of `want.members`, which CheckArchive relies on when it looks up
      // `oracle[i]`.
      oracle.push_back(std::move(*bytes));
    }
    const std::vector<TarLine> tar_lines =
        TarListsRegularFiles(gnu_tar, archive, *scratch_ / "listing.out");
    // Every writer but v7 stores the long paths, and all but ustar ones
    // those past 256 bytes too.
    const bool ustar =
        w.label.find("ustar") != w.label.npos || w.label.find("USTAR") != w.label.npos;
    std::vector<std::string> parts = {"first_of_two", "second_of_two"};
    // A ustar path can have at most 155 + 1 + 100 = 256 bytes, so the 300-byte one is asked only
    // of the other formats. The v7 check has to follow, as it also drops this entry again.
    if (!ustar) parts.push_back("/300_");
    if (w.label.find("v7") != w.label.npos) parts.clear();
    for (const std::string& part : parts) {
      EXPECT_TRUE(std::any_of(tar_lines.begin(), tar_lines.end(), [&](const TarLine& l) {
        return l.name.find(part) != l.name.npos;
      })) << part;
    }
    ForPlainAndCompressed(tar_bytes, w.label,
                          [&](const Bytes& file, bool compressed, const std::string& what) {
                            CheckArchive(tar_bytes, file, compressed, what, oracle, tar_lines);
                          });
  });
  // Without this the test would pass when no writer was found and nothing was compared.
  EXPECT_GT(checked, 0u);
}

TEST_F(RealTools, LoneCompressedFilesDecodeAsCompressWroteThem) {
  for (const char* name : {"large.bin", "dir/size_20000", "dir/size_0", "dir/size_511"}) {
    Bytes original = ReadFileBytes((Tree() / name).string());
    // The largest code width, which limits the string table to 65536 or 4096 codes.
    for (int bits : {16, 12}) {
      Bytes z;
      TAZ_COMPRESS_OR_SKIP(z, original, bits);
      Session s;
      FilterInfo info{};
      ASSERT_EQ(0, s.Open(z, VW_TYPE_UNIX_COMPRESS, name, &info)) << name;
      EXPECT_STREQ("UNIX Compress", info.name) << name;
      EXPECT_EQ(0, s.Read());
      Session::Extraction x = s.Extract(0);
      EXPECT_EQ(0, x.result) << name << " -b" << bits;
      EXPECT_TRUE(x.bytes == original) << name << " -b" << bits;
    }
  }
}

}  // namespace
}  // namespace taz::test
