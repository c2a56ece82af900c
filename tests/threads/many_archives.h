// Many archives walked on many threads at once: the archives (plain tar,
// .tar.Z at every width, lone .Z), the walk a host makes over each, and the
// runs that compare a single-threaded walk with one on several threads.
#ifndef TAZ_TESTS_THREADS_MANY_ARCHIVES_H
#define TAZ_TESTS_THREADS_MANY_ARCHIVES_H

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace taz::test {

struct ExpectedMember {
  std::string name;
  std::string data;
};

// One archive file and what it holds.
struct ArchiveFixture {
  std::filesystem::path path;
  bool lone = false;  // a lone .Z file: one record, no size or time
  std::vector<ExpectedMember> members;
};

// Writes the 32 archives into dir.
std::vector<ArchiveFixture> WriteManyArchives(const std::filesystem::path& dir);

// What one walk over an archive saw. Records are "index name size time".
struct WalkOutcome {
  std::vector<std::string> first;    // listed up to the stop
  std::vector<std::string> rest;     // listed on from the stop to the end
  std::vector<std::string> again;    // listed again after restoring the position at the stop
  std::vector<std::string> whole;    // listed again after restoring the position at the start
  std::vector<std::string> members;  // every member's bytes, by index
  std::string failure;               // what went wrong, if anything
  bool operator==(const WalkOutcome&) const = default;
};

// A host's side of one open archive. The walk, the same for every host:
// save the position at the start; list, stopping after stop_after records
// (a lone .Z file's record ends the listing at once); save the position;
// list to the end; restore the second position and list to the end again;
// restore the first and list everything again; extract every member.
class ArchiveWalker {
 public:
  virtual ~ArchiveWalker() = default;
  virtual WalkOutcome Walk(size_t stop_after) = 0;
};
using OpenWalker = std::function<std::unique_ptr<ArchiveWalker>(const ArchiveFixture&)>;

// Each archive walked in turn on this thread.
std::vector<WalkOutcome> WalkOneByOne(const std::vector<ArchiveFixture>& archives,
                                      const OpenWalker& open);
// The archives dealt out to threads; every thread opens all of its archives,
// waits until every archive of every thread is open and walks its archives.
// They are closed on the calling thread once every thread has ended.
std::vector<WalkOutcome> WalkOnThreads(const std::vector<ArchiveFixture>& archives,
                                       const OpenWalker& open, unsigned threads);

// Checks a run's outcomes against what the archives hold.
void ExpectWalksMatch(const std::vector<ArchiveFixture>& archives,
                      const std::vector<WalkOutcome>& outcomes);

// Walks the archives one by one, then on 8 threads at once, and checks both
// runs against what the archives hold and against each other.
void ExpectThreadedWalksMatchOneByOne(const std::vector<ArchiveFixture>& archives,
                                      const OpenWalker& open);

// Where a walk of this archive stops its first listing.
inline size_t StopAfter(const ArchiveFixture& archive) { return archive.members.size() / 2 + 1; }

}  // namespace taz::test

#endif  // TAZ_TESTS_THREADS_MANY_ARCHIVES_H
