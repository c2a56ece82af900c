// Many archives on many threads through the C++ host library: one Filter,
// one Archive per file, archives on different threads at once.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace taz::test
