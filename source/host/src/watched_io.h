// The archive's HostIo as the filter gets it: every call goes to the file's
// own, and the reads are watched, so that a listing that ends in failure can
// be told apart: input that ran out (the file may be cut short) from a block
// that is no header.
#ifndef TAZ_HOST_WATCHED_IO_H
#define TAZ_HOST_WATCHED_IO_H

#include <cstddef>
#include <cstdint>

#include "host_interface.h"

namespace taz::detail {

// An extraction's output that keeps bytes of the filter's memory without
// copying them (see WatchedIo::borrower).
class Borrower {
 public:
  // Delivers or copies what it keeps; false when that failed.
  virtual bool end_loan() noexcept = 0;

 protected:
  ~Borrower() = default;
};

struct WatchedIo {
  HostIo io;  // first, so the filter's pointer is the WatchedIo's address
  HostIo* file = nullptr;
  bool ran_out = false;        // a read found nothing left
  bool came_short = false;     // a read delivered less than was asked for
  std::uint32_t empty_at = 0;  // where the last read that found nothing was (when ran_out)

  // While an extraction runs: its output, told before every call on the
  // archive. The filter writes a plain member's data from memory its reads
  // of the archive filled, and changes none of it before its next call on
  // the archive, so until then a write of those bytes may be kept rather
  // than copied. A call whose borrower cannot give them back fails.
  Borrower* borrower = nullptr;
  // What the reads delivered, while borrower is set: the last read's bytes
  // and those of the reads just before it that each ended where the next
  // began.
  const std::uint8_t* filled = nullptr;
  std::uint32_t filled_count = 0;

  // Watches file; io then calls it.
  void attach(HostIo* file);
  void reset() noexcept {
    ran_out = came_short = false;
    empty_at = 0;
  }
  void lend_to(Borrower* b) noexcept {
    borrower = b;
    filled = nullptr;
    filled_count = 0;
  }
  // Whether [bytes, bytes + count) lies in what the reads delivered.
  bool holds(const void* bytes, std::uint32_t count) const noexcept {
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    return filled != nullptr && b >= filled && count <= filled_count &&
           static_cast<std::size_t>(b - filled) <= filled_count - count;
  }
};

}  // namespace taz::detail

#endif  // TAZ_HOST_WATCHED_IO_H
