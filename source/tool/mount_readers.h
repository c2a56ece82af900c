// The member readers of a mounted archive: one per open file while it reads,
// at most a fixed number alive at once, and a few kept after their file is
// closed for the next open of the same member.
#ifndef TAZ_TOOL_MOUNT_READERS_H
#define TAZ_TOOL_MOUNT_READERS_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "taz/taz.h"

namespace taz::tool {

using MemberStream = MemberReader;

struct ReaderLimits {
  // Readers alive at once, busy or idle. A read that finds every one busy
  // waits for one.
  std::size_t live = 16;
  // Of those, how many may belong to no open file: kept after a close for the
  // next open of their member.
  std::size_t kept = 4;
};

class ReaderPool {
 public:
  using Open = std::function<std::unique_ptr<MemberStream>(std::uint32_t member)>;

  // open makes a reader of a member; the pool calls it under its lock.
  ReaderPool(Open open, ReaderLimits limits);
  ~ReaderPool();
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  struct Slot;
  // An open file of a member. Reads of one file run one at a time.
  class File {
   public:
    explicit File(std::uint32_t member_in) : member(member_in) {}
    const std::uint32_t member;

   private:
    friend class ReaderPool;
    std::mutex reading_;    // one read of the file at a time
    Slot* slot_ = nullptr;  // its reader, when it has one; under the pool's lock
  };
  std::unique_ptr<File> open(std::uint32_t member);
  // Closes the file; its reader may be kept for the next open of the member.
  void close(std::unique_ptr<File> file);

  struct ReadResult {
    std::size_t bytes = 0;  // the member's true bytes at offset
    std::string error;      // why it stopped short, or empty
  };
  // Reads up to out.size() bytes at offset: all of them unless the member
  // ends first or its data fails (then error says why).
  ReadResult read(File& file, std::uint64_t offset, std::span<std::uint8_t> out);

  // How many readers were made, for the tests and the bench.
  std::uint64_t readers_made() const;
  std::size_t readers_alive() const;

 private:
  Slot* acquire(File& file, std::uint64_t offset);
  void give_back(File& file, Slot* slot, bool usable);

  Open open_;
  ReaderLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::list<Slot> slots_;       // every live reader, most recently used first
  std::size_t kept_count_ = 0;  // slots belonging to no file
  std::uint64_t made_ = 0;
};

}  // namespace taz::tool

#endif  // TAZ_TOOL_MOUNT_READERS_H
