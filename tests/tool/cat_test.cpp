// taz cat: the decoded stream of compressed files, as a decompressor in a
// pipe gives it, with compress -dc (and gzip -dc) as the oracle.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using taz::test::RunResult;
using taz::test::TarMember;
using taz::test::TempDir;

RunResult taz_cat(const std::vector<std::string>& args, const fs::path& stdin_path = {}) {
  std::vector<std::string> all = {"--filter", TAZ_FILTER_PATH, "cat"};
  all.insert(all.end(), args.begin(), args.end());
  return taz::test::run(TAZ_TOOL_PATH, all, {}, stdin_path);
}

// A decompressor of the system: "compress" or "gzip", with -dc.
RunResult decompress(const std::string& program, const fs::path& file) {
  return taz::test::run("/usr/bin/env", {program, "-dc", file.string()});
}

bool have(const std::string& program) {
  return taz::test::run("/bin/sh", {"-c", "command -v " + program}).status == 0;
}

class CatTest : public testing::Test {
 protected:
  void SetUp() override {
    text_ = taz::test::pattern(150000, 3);
    tar_ = taz::test::tar_archive({{.name = "a.txt", .data = text_}, {.name = "b", .data = "bee"}});
    taz::test::write_file(dir_ / "text.Z", taz::test::compress_bytes(text_));
    taz::test::write_file(dir_ / "a.tar.Z", taz::test::compress_bytes(tar_, 12));
    taz::test::write_file(dir_ / "a.tar", tar_);
  }
  TempDir dir_;
  std::string text_;
  std::string tar_;
};

// Each FILE in turn, standard input when there is none or for "-", from a
// file or a pipe, with the flags a program calling a decompressor passes.
TEST_F(CatTest, WritesTheDecodedStreamOfEachFile) {
  const std::string z = (dir_ / "text.Z").string();
  const std::string tar_z = (dir_ / "a.tar.Z").string();
  for (const std::vector<std::string>& flags :
       std::vector<std::vector<std::string>>{{}, {"-d"}, {"-c"}, {"-dc"}, {"-cd"}, {"-d", "-c"}}) {
    std::vector<std::string> args = flags;
    args.insert(args.end(), {z, tar_z, z});
    const RunResult r = taz_cat(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, text_ + tar_ + text_);
    EXPECT_EQ(r.err, "") << "no progress line, no message";
  }
  const RunResult from_file = taz_cat({"-d"}, tar_z);
  EXPECT_EQ(from_file.status, 0) << from_file.err;
  EXPECT_EQ(from_file.out, tar_);
  taz::test::FifoWriter pipe(dir_ / "fifo", taz::test::read_file(tar_z));
  const RunResult from_pipe = taz_cat({z, "-"}, pipe.path());
  EXPECT_EQ(from_pipe.status, 0) << from_pipe.err;
  EXPECT_EQ(from_pipe.out, text_ + tar_);
  // Asked for it, the progress line still stays away: the output is a pipe's.
  const RunResult progress =
      taz::test::run(TAZ_TOOL_PATH, {"--filter", TAZ_FILTER_PATH, "--progress", "cat", z}, {}, {});
  EXPECT_EQ(progress.err, "");
}

// A file that holds no compressed data is refused with a message saying so;
// the files after it are still written, and the exit status is 1.
TEST_F(CatTest, RefusesFilesThatAreNotCompressed) {
  taz::test::write_file(dir_ / "empty", "");
  taz::test::write_file(dir_ / "g.gz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10));
  struct Case {
    std::string file;
    std::string message;
  } cases[] = {
      {"a.tar", "not compressed data (taz cat decodes .Z files and .tar.Z archives)"},
      {"empty", "not compressed data: the file is empty"},
      {"g.gz", "not compressed data: the file is gzip-compressed; decompress it with gzip"},
      {"missing", "No such file or directory"},
  };
  for (const Case& c : cases) {
    const std::string path = (dir_ / c.file).string();
    const RunResult r = taz_cat({path, (dir_ / "text.Z").string()});
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_EQ(r.err, "taz: " + path + ": " + c.message + "\n");
    EXPECT_EQ(r.out, text_) << "the next file is still written";
  }
  const RunResult piped = taz_cat({}, dir_ / "a.tar");
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.err,
            "taz: stdin: not compressed data (taz cat decodes .Z files and .tar.Z archives)\n");
  if (have("compress")) {
    EXPECT_EQ(decompress("compress", dir_ / "a.tar").status, 1) << "compress refuses it too";
  }
}

// A damaged code: exit 1 and every byte decoded before it, as gzip -dc
// gives them; compress -dc gives a part of those (it drops what it held in
// its buffer). A cut: the bytes of the codes that arrived whole, as compress
// -dc gives them, and exit 1 when the cut lies inside a code (where compress
// says nothing).
TEST_F(CatTest, DamagedOrCutDataGivesTheBytesBeforeTheFault) {
  if (!have("compress")) GTEST_SKIP() << "compress is not installed";
  const std::string z = taz::test::read_file(dir_ / "text.Z");
  const fs::path bad = dir_ / "bad.Z";
  int damaged = 0;
  for (std::size_t at : std::vector<std::size_t>{200, 2000, 9000, 20000, 40000, z.size() - 20}) {
    std::string bytes = z;
    for (std::size_t i = at; i < at + 3; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0xA5);
    taz::test::write_file(bad, bytes);
    const RunResult taz = taz_cat({bad.string()});
    const RunResult compress = decompress("compress", bad);
    EXPECT_EQ(taz.status, compress.status) << at << ": " << taz.err;
    EXPECT_EQ(taz.out.substr(0, compress.out.size()), compress.out) << at;
    if (compress.status == 0) {
      EXPECT_EQ(taz.out, compress.out) << at;
      continue;
    }
    ++damaged;
    EXPECT_EQ(taz.err, "taz: " + bad.string() + ": damaged or cut-short compressed data after " +
                           std::to_string(taz.out.size()) + " decoded bytes\n");
    if (have("gzip")) {
      EXPECT_EQ(taz.out, decompress("gzip", bad).out) << at;
    }
  }
  EXPECT_GT(damaged, 0) << "no damage was found: the cases test nothing";

  int cut_inside_a_code = 0;
  for (std::size_t size = 4; size < 40; ++size) {
    for (std::size_t base : {std::size_t{0}, std::size_t{30000}}) {
      taz::test::write_file(bad, z.substr(0, base + size));
      const RunResult taz = taz_cat({bad.string()});
      const RunResult compress = decompress("compress", bad);
      ASSERT_EQ(compress.status, 0);
      EXPECT_EQ(taz.out, compress.out) << base + size;
      if (taz.status != 0) {
        ++cut_inside_a_code;
        EXPECT_EQ(taz.status, 1);
        EXPECT_NE(taz.err, "");
      }
    }
  }
  EXPECT_GT(cut_inside_a_code, 0);
}

// Programs that call a decompressor with -d read a .tar.Z through it.
TEST_F(CatTest, TarReadsACompressedArchiveThroughIt) {
  if (!have("tar")) GTEST_SKIP() << "tar is not installed";
  const std::string program = std::string(TAZ_TOOL_PATH) + " cat";
  const std::string archive = (dir_ / "a.tar.Z").string();
  for (const std::vector<std::string>& how : std::vector<std::vector<std::string>>{
           {"-I", program}, {"--use-compress-program=" + program}}) {
    TempDir out;
    std::vector<std::string> args = {"tar"};
    args.insert(args.end(), how.begin(), how.end());
    args.insert(args.end(), {"-xf", archive, "-C", out.path().string()});
    const RunResult r = taz::test::run("/usr/bin/env", args);
    EXPECT_EQ(r.status, 0) << how[0] << ": " << r.err;
    EXPECT_EQ(taz::test::read_file(out / "a.txt"), text_) << how[0];
    EXPECT_EQ(taz::test::read_file(out / "b"), "bee") << how[0];
  }
}

}  // namespace
