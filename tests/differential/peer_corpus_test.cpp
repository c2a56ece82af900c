// Archives from other tools' test suites, damaged ones among them: each
// opens, lists and extracts without a crash or hang, and what is listed
// follows the header rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "expected_listing.h"
#include "process.h"
#include "tool_runner.h"

namespace taz::test {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> CorpusFiles() {
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(TAZ_PEER_CORPUS_DIR, error)) {
    std::string name = entry.path().filename().string();
    if (name == "SHA256SUMS" || name.rfind("README", 0) == 0) continue;
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> FileNames(const std::vector<fs::path>& files) {
  std::vector<std::string> names;
  for (const fs::path& path : files) names.push_back(path.filename().string());
  return names;
}

// The names in the corpus's SHA256SUMS ("<hash>  <name>" lines), sorted.
std::vector<std::string> CorpusNamesListed() {
  std::vector<std::string> names;
  std::ifstream sums(fs::path(TAZ_PEER_CORPUS_DIR) / "SHA256SUMS");
  std::string line;
  while (std::getline(sums, line)) {
    std::size_t gap = line.find("  ");
    if (gap != std::string::npos) names.push_back(line.substr(gap + 2));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The decoded bytes of a compressed file, by the system's compress.
std::optional<Bytes> Decompress(const fs::path& file) {
  std::string compress = FindTool("compress");
  if (compress.empty()) return std::nullopt;
  TempDir dir;
  std::string command = ShellQuote(compress) + " -dc < " + ShellQuote(file.string()) + " > " +
                        ShellQuote((dir / "out").string()) + " 2>/dev/null";
  if (RunShell(command) != 0) return std::nullopt;
  return ReadFileBytes((dir / "out").string());
}

TEST(PeerCorpus, EveryFileOpensListsAndExtracts) {
  std::vector<fs::path> files = CorpusFiles();
  if (files.empty()) GTEST_SKIP() << "no corpus at " << TAZ_PEER_CORPUS_DIR;
  // The corpus is whole: every file its checksum list names is here and
  // nothing else, so a file lost from it cannot drop out of the test unseen.
  EXPECT_EQ(CorpusNamesListed(), FileNames(files));
  size_t opened = 0, compared = 0;
  for (const fs::path& path : files) {
    SCOPED_TRACE(path.filename().string());
    Bytes bytes = ReadFileBytes(path.string());
    bool compressed = TypeOf(bytes) == VW_TYPE_UNIX_COMPRESS;
    Session s;
    FilterInfo info{};
    int32_t open = s.Open(bytes, TypeOf(bytes), path.filename().c_str(), &info);
    if (open != 0) {
      EXPECT_EQ(VW_OPEN_BAD_FILE, open);
      continue;
    }
    ++opened;
    EXPECT_EQ(0, s.Section());
    s.recorder.Clear();
    int32_t listed_result = ListAll(s);
    std::vector<Record> records = Records(s.recorder.events);

    // The decoded data, when it can be had independently, says exactly what
    // the listing must hold.
    std::optional<Bytes> data = compressed ? Decompress(path) : std::optional<Bytes>(bytes);
    std::optional<ExpectedListing> want;
    if (data) want = ExpectListing(*data, compressed);
    bool lone = std::string(info.name) == "UNIX Compress";
    if (want) {
      EXPECT_EQ(!want->is_tar, lone);
    }

    if (lone) {
      ASSERT_EQ(1u, records.size());
      EXPECT_EQ(path.filename().string(), records[0].texts.at(0));
      Session::Extraction x = s.Extract(0);
      EXPECT_TRUE(x.result == 0 || x.result == 1);
      if (data && x.result == 0) {
        EXPECT_TRUE(x.bytes == *data)
            << x.bytes.size() << " bytes, " << data->size() << " expected";
        ++compared;
      }
      continue;
    }

    if (want) {
      ++compared;
      ASSERT_EQ(want->members.size(), records.size());
      for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(want->members[i].name, records[i].texts.at(0));
        EXPECT_EQ(want->members[i].size, records[i].Size()) << want->members[i].name;
        if (!want->members[i].packed_mtime.empty()) {
          EXPECT_EQ(want->members[i].packed_mtime, records[i].values.at(1))
              << want->members[i].name;
        }
        EXPECT_EQ(want->members[i].owner, records[i].texts.at(1)) << want->members[i].name;
        EXPECT_EQ(want->members[i].group, records[i].texts.at(2)) << want->members[i].name;
      }
      // An archive cut inside a member's data ends in failure as one that
      // lacks its end block does.
      int32_t expected_result = want->end == ExpectedListing::End::kEndBlock ? 0 : 1;
      EXPECT_EQ(expected_result, listed_result);
    }

    for (size_t i = 0; i < records.size(); ++i) {
      Session::Extraction x = s.Extract(static_cast<uint32_t>(i));
      ASSERT_TRUE(x.result == 0 || x.result == 1) << i;
      EXPECT_FALSE(x.aborted) << i;
      uint32_t size = records[i].Size();
      if (x.result == 0) {
        EXPECT_EQ(size, x.bytes.size()) << i;
      } else {
        EXPECT_LT(x.bytes.size(), size) << i;
      }
      if (want && i < want->members.size()) {
        const ExpectedMember& m = want->members[i];
        size_t end = std::min(data->size(), m.data_offset + m.size);
        Bytes expected =
            m.sparse ? m.content
                     : Bytes(data->begin() + static_cast<long>(std::min(m.data_offset, end)),
                             data->begin() + static_cast<long>(end));
        EXPECT_TRUE(x.bytes == expected) << m.name;
      }
      // Again: the same outcome.
      Session::Extraction again = s.Extract(static_cast<uint32_t>(i));
      EXPECT_EQ(x.result, again.result) << i;
      EXPECT_TRUE(x.bytes == again.bytes) << i;
    }
  }
  EXPECT_GT(opened, 50u);
  std::printf("%zu of %zu files opened, %zu compared with their decoded headers\n", opened,
              files.size(), compared);
}

// A size field of seven NULs, then "0016" and a NUL: the field's text ends
// at its first NUL, so the member is empty, as GNU tar and bsdtar list and
// extract it, not 14 bytes of the zero block after the header.
TEST(PeerCorpus, SizeFieldThatStartsWithNuls) {
  const fs::path path =
      fs::path(TAZ_PEER_CORPUS_DIR) / "test_read_format_tar_timestamp_overflow.tar";
  if (!fs::exists(path)) GTEST_SKIP() << "no corpus at " << TAZ_PEER_CORPUS_DIR;
  const Bytes bytes = ReadFileBytes(path.string());
  ASSERT_GE(bytes.size(), 512u);
  ASSERT_EQ(0, std::memcmp(bytes.data() + tar::kSize,
                           "\0\0\0\0\0\0\0"
                           "0016\0",
                           12));
  Session s;
  ASSERT_EQ(0, s.Open(bytes, VW_TYPE_TAR));
  EXPECT_EQ(0, ListAll(s));
  std::vector<Record> records = Records(s.recorder.events);
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("tmp/f.txt", records[0].texts.at(0));
  EXPECT_EQ(0u, records[0].Size());
  Session::Extraction x = s.Extract(0);
  EXPECT_EQ(0, x.result);
  EXPECT_TRUE(x.bytes.empty()) << x.bytes.size() << " bytes written";

  // The peers, where present: the listing's size column and the bytes an
  // extraction writes.
  size_t peers = 0;
  for (const char* tool : {"tar", "bsdtar"}) {
    const std::string program = FindTool(tool);
    if (program.empty()) continue;
    ++peers;
    SCOPED_TRACE(tool);
    ProcessSetup list;
    list.program = program;
    list.args = {"-tvf", path.string()};
    const ProcessOutcome listed = RunProcess(list);
    EXPECT_EQ(0, listed.exit_status) << listed.err;
    // The size column: "mode owner/group size date time name" from GNU
    // tar, "mode links owner group size month day year name" from bsdtar.
    std::istringstream words(listed.out);
    std::vector<std::string> columns{std::istream_iterator<std::string>(words), {}};
    const size_t size_column = std::string(tool) == "tar" ? 2 : 4;
    ASSERT_GT(columns.size(), size_column) << listed.out;
    EXPECT_EQ("0", columns[size_column]) << listed.out;
    EXPECT_EQ("tmp/f.txt", columns.back()) << listed.out;
    ProcessSetup extract;
    extract.program = program;
    extract.args = {"-xOf", path.string()};
    const ProcessOutcome extracted = RunProcess(extract);
    EXPECT_EQ(0, extracted.exit_status) << extracted.err;
    EXPECT_EQ("", extracted.out);
  }
  if (peers == 0) std::printf("neither tar nor bsdtar in PATH: taz's reading checked alone\n");
}

}  // namespace
}  // namespace taz::test
