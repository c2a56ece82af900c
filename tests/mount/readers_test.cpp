// The reader pool behind a mount's open files: the bytes at any offset, the
// bound on live readers, readers kept for the next open, failures.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mount_readers.h"
#include "test_support.h"

namespace {

using taz::test::pattern;
using taz::test::TarMember;
using taz::test::TempDir;
using taz::tool::ReaderLimits;
using taz::tool::ReaderPool;

// An archive of the members on disk, opened through the built filter.
class Fixture {
 public:
  explicit Fixture(const std::string& bytes) : filter_(TAZ_FILTER_PATH) {
    taz::test::write_file(dir_ / "a.tar", bytes);
    archive_ = std::make_unique<taz::Archive>(filter_, dir_ / "a.tar");
    try {
      archive_->all_records();
    } catch (const taz::Error&) {
      // a cut archive: the members before the cut stay readable
    }
  }
  ReaderPool::Open opener() {
    return [this](std::uint32_t member) { return archive_->open_member(member); };
  }

 private:
  TempDir dir_;
  taz::Filter filter_;
  std::unique_ptr<taz::Archive> archive_;
};

std::string read_at(ReaderPool& pool, ReaderPool::File& file, std::uint64_t offset,
                    std::size_t size, std::string* error = nullptr) {
  std::string bytes(size, '\0');
  const ReaderPool::ReadResult result =
      pool.read(file, offset, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), size));
  bytes.resize(result.bytes);
  if (error != nullptr) *error = result.error;
  return bytes;
}

std::vector<TarMember> members_of(std::vector<std::size_t> sizes) {
  std::vector<TarMember> members;
  for (std::size_t size : sizes) {
    members.push_back({.name = std::string("m").append(std::to_string(members.size())),
                       .data = pattern(size, static_cast<unsigned>(members.size()))});
  }
  return members;
}

TEST(ReaderPool, BytesAtAnyOffsetInAnyOrder) {
  const std::vector<TarMember> members = members_of({0, 100000, 5000});
  Fixture fixture(taz::test::compress_bytes(taz::test::tar_archive(members)));
  ReaderPool pool(fixture.opener(), {});
  for (std::uint32_t m = 0; m < 3; ++m) {
    const std::string& data = members[m].data;
    std::unique_ptr<ReaderPool::File> file = pool.open(m);
    for (std::uint64_t offset : {50000u, 0u, 4000u, 99990u, 3000u, 100000u, 200000u}) {
      SCOPED_TRACE("member " + std::to_string(m) + " offset " + std::to_string(offset));
      const std::string expected = offset < data.size() ? data.substr(offset, 2000) : "";
      std::string error;
      EXPECT_TRUE(read_at(pool, *file, offset, 2000, &error) == expected);
      EXPECT_EQ(error, "");
    }
    pool.close(std::move(file));
  }
}

TEST(ReaderPool, LiveReadersStayWithinTheLimit) {
  const std::vector<TarMember> members = members_of({3000, 3000, 3000, 3000, 3000, 3000});
  Fixture fixture(taz::test::tar_archive(members));
  ReaderPool pool(fixture.opener(), ReaderLimits{.live = 3, .kept = 1});
  std::vector<std::unique_ptr<ReaderPool::File>> files;
  for (std::uint32_t m = 0; m < 6; ++m) files.push_back(pool.open(m));
  for (int round = 0; round < 2; ++round) {
    for (std::uint32_t m = 0; m < 6; ++m) {
      EXPECT_EQ(read_at(pool, *files[m], 100 * (round + 1), 10),
                members[m].data.substr(100 * (round + 1), 10));
      EXPECT_LE(pool.readers_alive(), 3u);
    }
  }
  // Every read after the first three found its file's reader taken.
  EXPECT_EQ(pool.readers_made(), 12u);
  for (auto& file : files) pool.close(std::move(file));
  EXPECT_EQ(pool.readers_alive(), 1u);
}

TEST(ReaderPool, AClosedFilesReaderServesTheNextOpenOfItsMember) {
  const std::vector<TarMember> members = members_of({100000, 100});
  Fixture fixture(taz::test::compress_bytes(taz::test::tar_archive(members)));
  for (std::size_t kept : {0u, 2u}) {
    SCOPED_TRACE("kept " + std::to_string(kept));
    ReaderPool pool(fixture.opener(), ReaderLimits{.live = 4, .kept = kept});
    std::unique_ptr<ReaderPool::File> first = pool.open(0);
    EXPECT_EQ(read_at(pool, *first, 0, 1000), members[0].data.substr(0, 1000));
    pool.close(std::move(first));
    std::unique_ptr<ReaderPool::File> second = pool.open(0);
    EXPECT_EQ(read_at(pool, *second, 1000, 1000), members[0].data.substr(1000, 1000));
    EXPECT_EQ(pool.readers_made(), kept == 0 ? 2u : 1u);
    // Another member's open makes its own reader.
    std::unique_ptr<ReaderPool::File> other = pool.open(1);
    EXPECT_EQ(read_at(pool, *other, 0, 1000), members[1].data);
    EXPECT_EQ(pool.readers_made(), kept == 0 ? 3u : 2u);
    pool.close(std::move(second));
    pool.close(std::move(other));
    EXPECT_EQ(pool.readers_alive(), kept);
  }
}

TEST(ReaderPool, AFailedReadGivesTheTrueBytesAndTheError) {
  const std::vector<TarMember> members = members_of({20000, 300000});
  const std::string tar = taz::test::tar_archive(members);
  // Cut inside the second member's data.
  Fixture fixture(tar.substr(0, 512 + 20480 + 512 + 150000));
  ReaderPool pool(fixture.opener(), {});
  std::unique_ptr<ReaderPool::File> file = pool.open(1);
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string error;
    const std::string got = read_at(pool, *file, 140000, 20000, &error);
    EXPECT_NE(error, "");
    EXPECT_EQ(got.size(), 10000u);
    EXPECT_TRUE(got == members[1].data.substr(140000, got.size()));
  }
  std::string error;
  EXPECT_EQ(read_at(pool, *file, 0, 1000, &error), members[1].data.substr(0, 1000));
  EXPECT_EQ(error, "");
  pool.close(std::move(file));
}

// The archive lends its listed instance to the reader made last; an older
// reader lists the archive again before it reads on, unless it has an
// instance of its own (it read after a newer reader was made). A kept
// reader is taken again only when it needs no new listing.
TEST(ReaderPool, AKeptReaderIsTakenAgainOnlyWhenItNeedsNoNewListing) {
  const std::vector<TarMember> members = members_of({100000, 100});
  Fixture fixture(taz::test::compress_bytes(taz::test::tar_archive(members)));
  ReaderPool pool(fixture.opener(), ReaderLimits{.live = 4, .kept = 2});
  std::unique_ptr<ReaderPool::File> first = pool.open(0);
  EXPECT_EQ(read_at(pool, *first, 0, 1000), members[0].data.substr(0, 1000));
  pool.close(std::move(first));
  std::unique_ptr<ReaderPool::File> other = pool.open(1);
  EXPECT_EQ(read_at(pool, *other, 0, 100), members[1].data);
  // The first reader lost the archive's instance to the second: a new one.
  std::unique_ptr<ReaderPool::File> again = pool.open(0);
  EXPECT_EQ(read_at(pool, *again, 1000, 1000), members[0].data.substr(1000, 1000));
  EXPECT_EQ(pool.readers_made(), 3u);
  // The second reader reads after the third was made: it has an instance
  // of its own now, and serves the next open of its member.
  EXPECT_EQ(read_at(pool, *other, 50, 50), members[1].data.substr(50));
  pool.close(std::move(other));
  std::unique_ptr<ReaderPool::File> last = pool.open(1);
  EXPECT_EQ(read_at(pool, *last, 60, 40), members[1].data.substr(60));
  EXPECT_EQ(pool.readers_made(), 3u);
  pool.close(std::move(again));
  pool.close(std::move(last));
}

// More files read at once than readers may live: reads wait their turn and
// every file gets its own bytes.
TEST(ReaderPool, ManyThreadsShareFewReaders) {
  const std::vector<TarMember> members = members_of({200000, 150000, 100000, 50000});
  Fixture fixture(taz::test::compress_bytes(taz::test::tar_archive(members)));
  ReaderPool pool(fixture.opener(), ReaderLimits{.live = 2, .kept = 1});
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::uint32_t m = static_cast<std::uint32_t>(t % 4);
      std::unique_ptr<ReaderPool::File> file = pool.open(m);
      for (std::uint64_t offset = 0;; offset += 30000) {
        const std::string chunk = read_at(pool, *file, offset, 30000);
        if (chunk.empty()) break;
        got[t] += chunk;
      }
      pool.close(std::move(file));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < 8; ++t) EXPECT_TRUE(got[t] == members[t % 4].data) << t;
  EXPECT_LE(pool.readers_alive(), 2u);
}

}  // namespace
