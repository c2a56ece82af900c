/*
 * Builds a repeatable set of archives, runs a caller-supplied walk over them one after another or
 * on several threads, and compares the outcomes with the bytes that went in. The expected members
 * are recorded while each archive is built, so the checks do not depend on reading an archive
 * back. Outcome i belongs to archive i in both runs, whichever thread produced it, so the checks
 * can pair them by index.
 */
#include "many_archives.h"

#include <gtest/gtest.h>

#include <barrier>
#include <ctime>
#include <fstream>
#include <thread>

#include "lzw_encoder.h"
#include "tar_builder.h"

namespace taz::test {
namespace {

// Split by index: 0-7 are plain tar, 8-23 compressed tar, 24-31 lone .Z files.
constexpr size_t kArchives = 32;

// Sizes that meet the block and chunk edges (512, 8192) and members long
// enough to pass a save point in a compressed listing.
constexpr size_t kSizes[] = {0, 1, 511, 512, 513, 8192, 20000, 3000, 90000, 8191};

void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // A stream does not throw by default; this test of its state also catches a failed open.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A tar archive of a few members of varied sizes, with a directory that is
// not listed, and for the first one a name longer than one text chunk.
std::vector<uint8_t> Tar(size_t n, bool posix, std::vector<ExpectedMember>& members) {
  TarWriter writer;
  TarEntry dir;
  dir.name = "dir" + std::to_string(n) + "/";
  dir.type = '5';
  if (posix) dir.magic = kUstarMagic;
  writer.Add(dir);
  // From 2 to 8 members. n = 8 gives 3, whose sizes start at kSizes[8] and wrap round: 90000, 8191
  // and 0 bytes.
  const size_t count = 2 + n % 7;
  for (size_t j = 0; j < count; ++j) {
    TarEntry entry;
    if (posix) entry.magic = kUstarMagic;
    entry.name = dir.name + "member" + std::to_string(j) + ".dat";
    if (posix && j == 0) {
      entry.prefix = std::string(120, 'p');  // a 150-character name
      entry.name = std::string(29, 'n');
    }
    // Archives are a day apart and members an hour and a second, so no two members share a time.
    entry.mtime = 1000000000u + static_cast<uint32_t>(n * 86400 + j * 3601);
    const std::string data =
        Filler(kSizes[(n + j) % std::size(kSizes)], static_cast<uint32_t>(n * 16 + j));
    writer.Add(entry, data);
    // The slash is in neither header field, but the listed name has it: 120 + 1 + 29 = 150.
    members.push_back({entry.prefix.empty() ? entry.name : entry.prefix + "/" + entry.name, data});
  }
  return writer.End().bytes();
}

}  // namespace

std::vector<ArchiveFixture> WriteManyArchives(const std::filesystem::path& dir) {
  std::vector<ArchiveFixture> archives;
  for (size_t i = 0; i < kArchives; ++i) {
    ArchiveFixture a;
    std::vector<uint8_t> bytes;
    if (i < 8) {  // plain tar, POSIX and old headers
      bytes = Tar(i, i % 2 == 0, a.members);
      a.path = dir / ("plain" + std::to_string(i) + ".tar");
    } else if (i < 24) {  // .tar.Z at every width, with and without block mode
      LzwOptions options;
      // Widths 9 to 16, gone through twice: 8-15 in block mode, 16-23 without it.
      options.max_width = 9 + static_cast<int>(i % 8);
      options.block_mode = i < 16;
      if (options.block_mode && i % 3 == 0) options.clear_every = 2000;
      bytes = LzwCompress(Tar(i, i % 2 == 0, a.members), options).bytes;
      std::string name = "w";
      // The index keeps names apart where widths repeat: w9_8 and w9_16.
      name.append(std::to_string(options.max_width)).append("_").append(std::to_string(i));
      a.path = dir / name.append(".tar.Z");
    } else {  // lone .Z files
      LzwOptions options;
      options.max_width = 9 + static_cast<int>(i % 8);
      options.block_mode = i % 2 == 0;
      const std::string data = Filler(3000 + (i - 24) * 21011, static_cast<uint32_t>(i));
      bytes = LzwCompress(std::vector<uint8_t>(data.begin(), data.end()), options).bytes;
      a.lone = true;
      a.path = dir / ("lone" + std::to_string(i) + ".txt.Z");
      // The expected name is the file's own name without .Z.
      a.members.push_back({"lone" + std::to_string(i) + ".txt", data});
    }
    WriteFile(a.path, bytes);
    archives.push_back(std::move(a));
  }
  return archives;
}

std::vector<WalkOutcome> WalkOneByOne(const std::vector<ArchiveFixture>& archives,
                                      const OpenWalker& open) {
  std::vector<WalkOutcome> outcomes;
  for (const ArchiveFixture& archive : archives) {
    // The walker is a temporary, so each archive is closed before the next is opened.
    outcomes.push_back(open(archive)->Walk(StopAfter(archive)));
  }
  return outcomes;
}

std::vector<WalkOutcome> WalkOnThreads(const std::vector<ArchiveFixture>& archives,
                                       const OpenWalker& open, unsigned threads) {
  // Both vectors have their full size before any thread starts. Threads then write to different
  // elements without a lock, which growing the vectors would break.
  std::vector<WalkOutcome> outcomes(archives.size());
  std::vector<std::unique_ptr<ArchiveWalker>> walkers(archives.size());
  std::barrier all_open(static_cast<std::ptrdiff_t>(threads));
  auto work = [&](unsigned t) {
    // With 8 threads and 32 archives, thread 3 takes 3, 11, 19 and 27.
    for (size_t i = t; i < archives.size(); i += threads) walkers[i] = open(archives[i]);
    all_open.arrive_and_wait();
    for (size_t i = t; i < archives.size(); i += threads) {
      outcomes[i] = walkers[i]->Walk(StopAfter(archives[i]));
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work, t);
  for (std::thread& thread : pool) thread.join();
  walkers.clear();  // closed here, on another thread than the one that used them
  return outcomes;
}

void ExpectWalksMatch(const std::vector<ArchiveFixture>& archives,
                      const std::vector<WalkOutcome>& outcomes) {
  ASSERT_EQ(outcomes.size(), archives.size());
  for (size_t i = 0; i < archives.size(); ++i) {
    const ArchiveFixture& a = archives[i];
    const WalkOutcome& o = outcomes[i];
    SCOPED_TRACE(a.path.filename().string());
    EXPECT_EQ(o.failure, "");
    ASSERT_EQ(o.whole.size(), a.members.size());
    std::vector<std::string> joined = o.first;
    joined.insert(joined.end(), o.rest.begin(), o.rest.end());
    EXPECT_EQ(joined, o.whole);
    EXPECT_EQ(o.again, o.rest);
    EXPECT_EQ(o.first.size(), StopAfter(a));
    ASSERT_EQ(o.members.size(), a.members.size());
    for (size_t j = 0; j < a.members.size(); ++j) {
      // The space after the size keeps 51 from matching 512. The time is left out here; it is only
      // compared between passes and between runs.
      const std::string head = std::to_string(j) + " " + a.members[j].name + " " +
                               (a.lone ? "-" : std::to_string(a.members[j].data.size())) + " ";
      EXPECT_TRUE(o.whole[j].starts_with(head)) << o.whole[j] << " / " << head;
      EXPECT_TRUE(o.members[j] == a.members[j].data) << "member " << j;
    }
  }
}

void ExpectThreadedWalksMatchOneByOne(const std::vector<ArchiveFixture>& archives,
                                      const OpenWalker& open) {
  const std::vector<WalkOutcome> one_by_one = WalkOneByOne(archives, open);
  ExpectWalksMatch(archives, one_by_one);
  const std::vector<WalkOutcome> threaded = WalkOnThreads(archives, open, 8);
  ExpectWalksMatch(archives, threaded);
  // Covers the record times too, which the checks against the fixtures skip.
  EXPECT_TRUE(threaded == one_by_one);
}

}  // namespace taz::test
