// The archive's HostIo as the filter gets it: every call goes to the file's
// own, and the reads are watched, so that a listing that ends in failure can
// be told apart: input that ran out (the file may be cut short) from a block
// that is no header.
#ifndef TAZ_HOST_WATCHED_IO_H
#define TAZ_HOST_WATCHED_IO_H

#include <cstdint>

#include "host_interface.h"

namespace taz::detail {

struct WatchedIo {
  HostIo io;  // first, so the filter's pointer is the WatchedIo's address
  HostIo* file = nullptr;
  bool ran_out = false;        // a read found nothing left
  bool came_short = false;     // a read delivered less than was asked for
  std::uint32_t empty_at = 0;  // where the last read that found nothing was (when ran_out)

  // Watches file; io then calls it.
  void attach(HostIo* file);
  void reset() noexcept {
    ran_out = came_short = false;
    empty_at = 0;
  }
};

}  // namespace taz::detail

#endif  // TAZ_HOST_WATCHED_IO_H
