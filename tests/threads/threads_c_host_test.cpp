// Many archives on many threads through the C host's calls
// (examples/minimal_host.c): one MhFilter, one MhArchive per file.
#include <gtest/gtest.h>

#include "many_archives.h"
#include "minimal_host.h"
#include "test_support.h"

namespace taz::test {
namespace {

struct Listing {
  std::vector<std::string>* into;
  size_t stop_after;  // 0: never
};

// A nonzero return stops the listing. The count is the size of the target vector, so that must
// start empty; it is at least 1 when compared, which is why a stop_after of 0 never matches.
int OnEntry(const MhEntry* e, void* context) {
  auto* listing = static_cast<Listing*>(context);
  listing->into->push_back(std::to_string(e->index) + " " + e->name + " " +
                           (e->has_size ? std::to_string(e->size) : "-") + " " +
                           (e->has_time ? e->time : "-"));
  return listing->into->size() == listing->stop_after ? 1 : 0;
}

int Append(const void* bytes, uint32_t count, void* context) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(bytes), count);
  return 0;
}

class CHostWalker final : public ArchiveWalker {
 public:
  CHostWalker(const MhFilter& filter, const ArchiveFixture& fixture)
      : members_(static_cast<uint32_t>(fixture.members.size())) {
    // A constructor has no result to return, so a failed open is remembered here, reported by Walk
    // and keeps the destructor from closing.
    opened_ = mh_open(&archive_, &filter, fixture.path.c_str()) == 0;
  }
  ~CHostWalker() override {
    if (opened_) mh_close(&archive_);
  }

  WalkOutcome Walk(size_t stop_after) override {
    WalkOutcome o;
    if (!opened_) {
      o.failure = "open failed";
      return o;
    }
    MhSave start, middle;
    mh_save(&archive_, &start);
    const int first = List(o.first, stop_after);
    mh_save(&archive_, &middle);
    // 0 means OnEntry stopped the listing, 1 that it reached the end. A lone .Z file gives 1 at
    // once, so rest and again stay empty and still agree with each other.
    if (first == 0) {
      if (List(o.rest, 0) != 1) o.failure += "rest did not end; ";
      mh_restore(&archive_, &middle);
      if (List(o.again, 0) != 1) o.failure += "again did not end; ";
    } else if (first != 1) {
      o.failure += "first listing failed; ";
    }
    mh_restore(&archive_, &start);
    if (List(o.whole, 0) != 1) o.failure += "whole did not end; ";
    // Runs after the listing has reached the end, and asks for members by index, not by position.
    for (uint32_t i = 0; i < members_; ++i) {
      std::string bytes;
      if (mh_extract(&archive_, i, Append, &bytes) != 0) o.failure += "extraction failed; ";
      o.members.push_back(bytes);
    }
    return o;
  }

 private:
  int List(std::vector<std::string>& into, size_t stop_after) {
    Listing listing{&into, stop_after};
    return mh_list(&archive_, OnEntry, &listing);
  }

  MhArchive archive_;  // registered with the filter by its address: never moves
  bool opened_ = false;
  uint32_t members_;
};

TEST(ThreadsCHost, ThirtyTwoArchivesOnEightThreadsWalkAsOneByOne) {
  TempDir dir;
  const std::vector<ArchiveFixture> archives = WriteManyArchives(dir.path());
  MhFilter filter;  // loaded once, shared by every thread
  ASSERT_EQ(mh_load(&filter, TAZ_FILTER_PATH), 0);
  // Called from several threads at once in the threaded run. Each walker is made on the heap and
  // handed on by pointer, so its MhArchive keeps its address.
  const OpenWalker open = [&](const ArchiveFixture& a) {
    return std::make_unique<CHostWalker>(filter, a);
  };
  ExpectThreadedWalksMatchOneByOne(archives, open);
}

}  // namespace
}  // namespace taz::test
