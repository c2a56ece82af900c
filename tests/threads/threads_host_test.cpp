// Many archives on many threads through the C++ host library: one Filter,
// one Archive per file, archives on different threads at once.
#include <gtest/gtest.h>

#include <thread>

#include "many_archives.h"
#include "taz/taz.h"
#include "test_support.h"

namespace taz::test {
namespace {

std::string Line(const Record& r) {
  return std::to_string(r.index) + " " + r.name + " " + (r.size ? std::to_string(*r.size) : "-") +
         " " + (r.mtime ? r.mtime->format('T') : "-");
}

class LibraryWalker final : public ArchiveWalker {
 public:
  LibraryWalker(const Filter& filter, const ArchiveFixture& fixture)
      : archive_(filter, fixture.path), members_(static_cast<uint32_t>(fixture.members.size())) {}

  WalkOutcome Walk(size_t stop_after) override {
    WalkOutcome o;
    try {
      const SavePoint start = archive_.save();
      const bool ended = List(o.first, stop_after) == ListingEnd::kComplete;
      const SavePoint middle = archive_.save();
      if (!ended) {
        List(o.rest, 0);
        archive_.restore(middle);
        List(o.again, 0);
      }
      archive_.restore(start);
      List(o.whole, 0);
      for (uint32_t i = 0; i < members_; ++i) {
        MemorySink sink;
        archive_.extract(i, sink);
        o.members.push_back(sink.str());
      }
    } catch (const Error& e) {
      o.failure = e.what();
    }
    return o;
  }

 private:
  // Lists to the end, or stops after stop_after records (0: never).
  ListingEnd List(std::vector<std::string>& into, size_t stop_after) {
    return archive_.list([&](const Record& r) {
      into.push_back(Line(r));
      return into.size() == stop_after ? Next::kStop : Next::kContinue;
    });
  }

  Archive archive_;
  uint32_t members_;
};

TEST(ThreadsHostLibrary, ThirtyTwoArchivesOnEightThreadsWalkAsOneByOne) {
  TempDir dir;
  const std::vector<ArchiveFixture> archives = WriteManyArchives(dir.path());
  const Filter filter(TAZ_FILTER_PATH);  // loaded once, shared by every thread
  const OpenWalker open = [&](const ArchiveFixture& a) {
    return std::make_unique<LibraryWalker>(filter, a);
  };
  ExpectThreadedWalksMatchOneByOne(archives, open);
}

// Readers of every member of the 32 archives, all open at once, dealt out to
// 8 threads; each thread reads its readers in turn, a few hundred bytes at a
// time, and reads the first half of each again after a seek back. The
// archives are closed on this thread while the readers are being read.
TEST(ThreadsHostLibrary, ReadersOfEveryMemberOnEightThreadsGiveTheMembersBytes) {
  TempDir dir;
  const std::vector<ArchiveFixture> fixtures = WriteManyArchives(dir.path());
  const Filter filter(TAZ_FILTER_PATH);
  std::vector<std::unique_ptr<Archive>> archives;
  struct Job {
    std::unique_ptr<MemberReader> reader;
    const std::string* expected;
    std::string got;
    std::string again;
    std::string failure;
  };
  std::vector<Job> jobs;
  for (const ArchiveFixture& fixture : fixtures) {
    archives.push_back(std::make_unique<Archive>(filter, fixture.path));
    for (std::uint32_t i = 0; i < fixture.members.size(); ++i) {
      jobs.push_back({archives.back()->open_member(i), &fixture.members[i].data, {}, {}, {}});
    }
  }
  constexpr unsigned kThreads = 8;
  auto work = [&](unsigned t) {
    std::vector<std::uint8_t> buffer(777);
    bool more = true;
    while (more) {
      more = false;
      for (std::size_t j = t; j < jobs.size(); j += kThreads) {
        Job& job = jobs[j];
        if (!job.failure.empty()) continue;
        try {
          const std::size_t n = job.reader->read(buffer);
          job.got.append(reinterpret_cast<const char*>(buffer.data()), n);
          if (n > 0) more = true;
        } catch (const Error& e) {
          job.failure = e.what();
        }
      }
    }
    for (std::size_t j = t; j < jobs.size(); j += kThreads) {
      Job& job = jobs[j];
      if (!job.failure.empty()) continue;
      try {
        job.reader->seek(0);
        std::vector<std::uint8_t> half(job.expected->size() / 2);
        std::size_t got = 0;
        while (got < half.size()) {
          const std::size_t n = job.reader->read({half.data() + got, half.size() - got});
          if (n == 0) break;
          got += n;
        }
        job.again.assign(reinterpret_cast<const char*>(half.data()), got);
      } catch (const Error& e) {
        job.failure = e.what();
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  archives.clear();
  for (std::thread& thread : threads) thread.join();
  for (const Job& job : jobs) {
    EXPECT_EQ(job.failure, "");
    EXPECT_EQ(job.got, *job.expected);
    EXPECT_EQ(job.again, job.expected->substr(0, job.expected->size() / 2));
  }
  jobs.clear();  // the readers go before the filter
}

}  // namespace
}  // namespace taz::test
