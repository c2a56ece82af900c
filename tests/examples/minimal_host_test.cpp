// The minimal C host lists and extracts what the taz tool lists and extracts:
// the same records (index, size, time, name) and the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "test_support.h"

namespace taz::test {
namespace {

RunResult Host(const std::vector<std::string>& args) {
  std::vector<std::string> all = {TAZ_FILTER_PATH};
  all.insert(all.end(), args.begin(), args.end());
  return run(TAZ_MINIMAL_HOST_PATH, all);
}

RunResult Taz(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--filter", TAZ_FILTER_PATH};
  all.insert(all.end(), args.begin(), args.end());
  return run(TAZ_TOOL_PATH, all);
}

// The value of "key" in one JSON object of taz list --json: a number, or a
// string with its escapes undone; "-" when the key is absent.
std::string JsonValue(const std::string& line, const std::string& key) {
  size_t at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return "-";
  at += key.size() + 3;
  std::string value;
  if (line[at] != '"') {
    while (at < line.size() && line[at] != ',' && line[at] != '}') value += line[at++];
    return value;
  }
  for (++at; at < line.size() && line[at] != '"'; ++at) {
    if (line[at] == '\\') ++at;
    value += line[at];
  }
  return value;
}

// taz list --json turned into the minimal host's lines.
std::string AsHostListing(const std::string& json) {
  std::string out;
  size_t from = 0;
  for (size_t end; (end = json.find('\n', from)) != std::string::npos; from = end + 1) {
    const std::string line = json.substr(from, end - from);
    // The tool marks its UTC times with "Z"; the minimal host writes them bare.
    std::string mtime = JsonValue(line, "mtime");
    if (mtime.ends_with('Z')) mtime.pop_back();
    out += JsonValue(line, "index") + "\t" + JsonValue(line, "size") + "\t" + mtime + "\t" +
           JsonValue(line, "name") + "\n";
  }
  return out;
}

// Every sample archive, and archives that show what the samples do not: a
// name longer than one text chunk, an empty member, one past a chunk, an old
// header, a directory, a compressed archive at another width.
class MinimalHostTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const auto& entry : std::filesystem::directory_iterator(TAZ_SAMPLES_DIR)) {
      archives_.push_back(entry.path());
    }
    std::sort(archives_.begin(), archives_.end());
    ASSERT_FALSE(archives_.empty());
    const std::vector<TarMember> members = {
        {.name = "docs/", .type = '5'},
        {.name = std::string(90, 'n'), .data = "long name\n", .prefix = std::string(100, 'p')},
        {.name = "empty", .data = ""},
        {.name = "big.bin", .data = pattern(20000, 3), .mtime = 1234567891},
    };
    Add("made.tar", tar_archive(members));
    Add("old.tar", tar_archive(members, false));
    Add("made_b12.tar.Z", compress_bytes(tar_archive(members), 12));
    Add("alone.bin.Z", compress_bytes(pattern(30000, 5), 10));
  }

  void Add(const std::string& name, const std::string& bytes) {
    write_file(dir_ / name, bytes);
    archives_.push_back(dir_ / name);
  }

  TempDir dir_;
  std::vector<std::filesystem::path> archives_;
};

TEST_F(MinimalHostTest, ListsWhatTazListsAsJson) {
  for (const auto& archive : archives_) {
    SCOPED_TRACE(archive.string());
    const RunResult expected = Taz({"list", "--json", archive.string()});
    ASSERT_EQ(expected.status, 0) << expected.err;
    const RunResult listed = Host({archive.string()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.err, "");
    EXPECT_FALSE(listed.out.empty());
    EXPECT_EQ(listed.out, AsHostListing(expected.out));
  }
}

TEST_F(MinimalHostTest, ExtractsEveryMemberAsTazExtracts) {
  for (const auto& archive : archives_) {
    const RunResult listed = Host({archive.string()});
    const auto members = std::count(listed.out.begin(), listed.out.end(), '\n');
    ASSERT_GT(members, 0) << archive;
    for (long i = 0; i < members; ++i) {
      SCOPED_TRACE(archive.string() + " member " + std::to_string(i));
      const RunResult expected = Taz({"extract", archive.string(), std::to_string(i)});
      ASSERT_EQ(expected.status, 0) << expected.err;
      const RunResult got = Host({archive.string(), std::to_string(i)});
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_TRUE(got.out == expected.out)
          << got.out.size() << " bytes, not " << expected.out.size();
    }
  }
}

TEST_F(MinimalHostTest, MemberPastTheListingFailsWithNothingWritten) {
  for (const auto& archive : archives_) {
    const RunResult listed = Host({archive.string()});
    const auto members = std::count(listed.out.begin(), listed.out.end(), '\n');
    const RunResult got = Host({archive.string(), std::to_string(members)});
    EXPECT_EQ(got.status, 1) << archive;
    EXPECT_EQ(got.out, "") << archive;
  }
}

// -n makes UTGetGlobalOption forbid decompression: the filter bails out of
// the open of a compressed file through UTBailOut, and plain archives open.
TEST_F(MinimalHostTest, ForbiddenDecompressionRefusesCompressedFilesOnly) {
  for (const auto& archive : archives_) {
    SCOPED_TRACE(archive.string());
    const bool compressed = read_file(archive).starts_with("\x1f\x9d");
    const RunResult got = run(TAZ_MINIMAL_HOST_PATH, {"-n", TAZ_FILTER_PATH, archive.string()});
    if (compressed) {
      EXPECT_EQ(got.status, 1);
      EXPECT_EQ(got.out, "");
      EXPECT_NE(got.err.find("decompression is forbidden"), std::string::npos) << got.err;
    } else {
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(got.out, Host({archive.string()}).out);
    }
  }
}

TEST(MinimalHostUsage, WrongArgumentsAndMissingFiles) {
  EXPECT_EQ(run(TAZ_MINIMAL_HOST_PATH, {}).status, 2);
  EXPECT_EQ(run(TAZ_MINIMAL_HOST_PATH, {TAZ_FILTER_PATH}).status, 2);
  const RunResult missing = Host({"/nonexistent/archive.tar"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("/nonexistent/archive.tar"), std::string::npos) << missing.err;
  const RunResult not_filter = run(TAZ_MINIMAL_HOST_PATH, {"/nonexistent/lib.so", "x.tar"});
  EXPECT_EQ(not_filter.status, 1);
  EXPECT_NE(not_filter.err.find("/nonexistent/lib.so"), std::string::npos) << not_filter.err;
}

}  // namespace
}  // namespace taz::test
