// GNU sparse members, written at test time by GNU tar in each of its
// sparse forms (and by bsdtar): listed as tar -tvf lists them, under their
// real name and size, and extracted as tar -xOf extracts them, holes as
// zeros, from plain and compressed archives; the members after them list
// and extract as well.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "expected_listing.h"
#include "real_archives.h"
#include "temp_dir.h"
#include "tool_runner.h"

namespace taz::test {
namespace {

namespace fs = std::filesystem;

struct Stretch {
  uint64_t offset;
  size_t length;
};

// A file of `size` bytes that holds data only in the stretches given: the
// rest are holes, which the file system stores as nothing.
void WriteWithHoles(const fs::path& path, uint64_t size, const std::vector<Stretch>& data,
                    uint32_t seed) {
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << path;
  for (const Stretch& s : data) {
    std::string bytes = Filler(s.length, seed++);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(s.offset)));
  }
  ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(size)));
  ::close(fd);
}

// The members, in the order they are archived: holes at the start and the
// end, a map long enough for many extension blocks (and for more than one
// cacheful of the extraction), a file all hole, data at both ends, an odd
// last stretch, and regular files between and after them.
std::vector<std::string> MakeFiles(const fs::path& dir) {
  WriteWithHoles(dir / "holes_at_both_ends", 1 << 20, {{300000, 4099}, {700000, 5000}}, 1);
  std::vector<Stretch> many;
  for (uint64_t i = 0; i < 1300; ++i) many.push_back({i * 8192 + 4096, 4096});
  WriteWithHoles(dir / "many_stretches", 1300 * 8192 + 3 * 8192, many, 10);
  WriteWithHoles(dir / "all_hole", 3 << 20, {}, 0);
  std::ofstream(dir / "between.txt") << Filler(777, 5);
  WriteWithHoles(dir / "data_at_both_ends", 200000, {{0, 10000}, {190000, 10000}}, 20);
  WriteWithHoles(dir / "odd_last_stretch", 50001, {{40960, 9041}}, 30);
  std::ofstream(dir / "last.txt") << Filler(5000, 6);
  return {"holes_at_both_ends", "many_stretches",   "all_hole", "between.txt",
          "data_at_both_ends",  "odd_last_stretch", "last.txt"};
}

const ToolWriter kWriters[] = {
    {"GNU tar gnu", "tar", "{tool} --sparse --format=gnu -cf {out} {names}"},
    {"GNU tar oldgnu", "tar", "{tool} --sparse --format=oldgnu -cf {out} {names}"},
    {"GNU tar pax 0.0", "tar",
     "{tool} --sparse --format=posix --sparse-version=0.0 -cf {out} {names}"},
    {"GNU tar pax 0.1", "tar",
     "{tool} --sparse --format=posix --sparse-version=0.1 -cf {out} {names}"},
    {"GNU tar pax 1.0", "tar",
     "{tool} --sparse --format=posix --sparse-version=1.0 -cf {out} {names}"},
    {"bsdtar pax", "bsdtar", "{tool} --format pax -cf {out} {names}"},
};

// Sparse headers in the archive: 'S' headers, or pax headers that say
// GNU.sparse; so a writer that stored the files whole is noticed.
size_t SparseHeaders(const Bytes& tar) {
  size_t count = 0;
  for (size_t at = 0; at + 512 <= tar.size(); at += 512) {
    if (tar[at + tar::kType] == 'S' && (tar[at + tar::kMagic] == 'u')) ++count;
  }
  const std::string text(tar.begin(), tar.end());
  for (size_t at = 0; (at = text.find("GNU.sparse.realsize=", at)) != std::string::npos; ++at) {
    ++count;
  }
  for (size_t at = 0; (at = text.find("GNU.sparse.size=", at)) != std::string::npos; ++at) ++count;
  return count;
}

using SparseMembers = ScratchTreeTest<MakeFiles>;

void CheckArchive(const Bytes& file, bool compressed, const std::string& what,
                  const std::vector<TarLine>& listing, const std::vector<Bytes>& oracle) {
  Session s;
  ASSERT_EQ(0, s.Open(file, compressed ? VW_TYPE_UNIX_COMPRESS : VW_TYPE_TAR, "x")) << what;
  EXPECT_EQ(0, ListAll(s)) << what;
  std::vector<Record> records = Records(s.recorder.events);
  ASSERT_EQ(listing.size(), records.size()) << what;
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(listing[i].name, records[i].texts.at(0)) << what;
    EXPECT_EQ(listing[i].size, records[i].Size()) << what << " " << listing[i].name;
    Session::Extraction x = s.Extract(static_cast<uint32_t>(i));
    EXPECT_EQ(0, x.result) << what << " " << listing[i].name;
    EXPECT_EQ(oracle[i].size(), x.bytes.size()) << what << " " << listing[i].name;
    EXPECT_TRUE(x.bytes == oracle[i]) << what << " " << listing[i].name;
    ASSERT_FALSE(x.percents.empty()) << what;
    EXPECT_EQ(100u, x.percents.back()) << what;
    EXPECT_TRUE(std::is_sorted(x.percents.begin(), x.percents.end())) << what;
    for (uint32_t n : x.writes) EXPECT_TRUE(n >= 1 && n <= 8192) << what;
  }
  // Extracted again, last to first: each extraction stands on its own.
  for (size_t i = records.size(); i-- > 0;) {
    EXPECT_TRUE(s.Extract(static_cast<uint32_t>(i)).bytes == oracle[i]) << what << " again";
  }
}

TEST_F(SparseMembers, ListAsTarListsAndExtractAsTarExtracts) {
  std::string gnu_tar = FindTool("tar");
  if (gnu_tar.empty()) GTEST_SKIP() << "GNU tar (the oracle) not in PATH";
  const size_t checked = ForEachWriter(kWriters, [&](const ToolWriter& w, const std::string& tool) {
    fs::path archive = *scratch_ / (w.label + ".tar");
    const std::string command = WriteCommand(w, tool, Tree(), *names_, archive);
    ASSERT_EQ(0, RunShell(command)) << command;
    Bytes tar_bytes = ReadFileBytes(archive.string());
    // Five files with holes, each stored as a sparse member.
    ASSERT_EQ(5u, SparseHeaders(tar_bytes)) << "the writer stored the holes";
    auto listing = TarListsRegularFiles(gnu_tar, archive, *scratch_ / "listing.out");
    ASSERT_EQ(names_->size(), listing.size());
    std::vector<Bytes> oracle;
    for (size_t i = 0; i < listing.size(); ++i) {
      EXPECT_EQ((*names_)[i], listing[i].name);
      EXPECT_EQ(fs::file_size(Tree() / (*names_)[i]), listing[i].size);
      auto bytes = TarExtracts(gnu_tar, archive, listing[i].name, *scratch_ / "oracle.out");
      ASSERT_TRUE(bytes.has_value()) << listing[i].name;
      EXPECT_TRUE(*bytes == ReadFileBytes((Tree() / (*names_)[i]).string()));
      oracle.push_back(std::move(*bytes));
    }
    ForPlainAndCompressed(tar_bytes, w.label,
                          [&](const Bytes& file, bool compressed, const std::string& what) {
                            CheckArchive(file, compressed, what, listing, oracle);
                          });
  });
  EXPECT_GT(checked, 0u);
}

// Holes cost no reading: a member of 64 MiB, all hole but one block, is
// written from the zero chunk with a handful of reads of the archive
// (reading it as data would take over a thousand).
TEST_F(SparseMembers, HolesAreWrittenWithoutReadingTheArchive) {
  std::string gnu_tar = FindTool("tar");
  if (gnu_tar.empty()) GTEST_SKIP() << "GNU tar not in PATH";
  fs::path file = *scratch_ / "huge_hole";
  WriteWithHoles(file, 64u << 20, {{32u << 20, 512}}, 40);
  for (const char* options : {"--format=gnu", "--format=posix --sparse-version=1.0"}) {
    SCOPED_TRACE(options);
    fs::path archive = *scratch_ / "huge_hole.tar";
    ASSERT_EQ(0, RunShell("cd " + ShellQuote(scratch_->path().string()) + " && " +
                          ShellQuote(gnu_tar) + " --sparse " + options + " -cf " +
                          ShellQuote(archive.string()) + " huge_hole"));
    Bytes tar_bytes = ReadFileBytes(archive.string());
    EXPECT_LT(tar_bytes.size(), 20000u);
    Session s;
    ASSERT_EQ(0, s.Open(tar_bytes, VW_TYPE_TAR, "x"));
    EXPECT_EQ(0, ListAll(s));
    uint64_t reads_before = s.file.reads;
    Session::Extraction x = s.Extract(0);
    EXPECT_EQ(0, x.result);
    ASSERT_EQ(64u << 20, x.bytes.size());
    EXPECT_LT(s.file.reads - reads_before, 20u);
    const std::string stored = Filler(512, 40);
    const Bytes want(stored.begin(), stored.end());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), x.bytes.begin() + (32u << 20)));
    EXPECT_EQ(x.bytes.size() - 512,
              static_cast<size_t>(std::count(x.bytes.begin(), x.bytes.end(), uint8_t{0})) -
                  static_cast<size_t>(std::count(want.begin(), want.end(), uint8_t{0})));
  }
}

}  // namespace
}  // namespace taz::test
