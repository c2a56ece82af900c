// Why a listing call ended short of its end, from what the filter said (the
// word of its end break, the code of its abort) and what the file's reads
// found.
#ifndef TAZ_HOST_LISTING_END_H
#define TAZ_HOST_LISTING_END_H

#include <cstdint>
#include <optional>
#include <string>

#include "session.h"
#include "taz/errors.h"
#include "watched_io.h"

namespace taz::detail {

struct Failure {
  ErrorKind kind;
  std::string what;  // the message after the file's name
};

// A listing call that ended (break 2) with result 1. Either it failed, or
// the archive is complete all the same (the data ended right after a whole
// member, without the end-of-archive block, as many writers leave it):
// then warning says so.
struct Ending {
  std::optional<Failure> failure;
  std::string warning;
};
Ending judge_end(const Session& session, const WatchedIo& io, bool compressed,
                 std::uint64_t file_size);

// A listing call the filter aborted.
Failure judge_abort(const Session& session);

}  // namespace taz::detail

#endif  // TAZ_HOST_LISTING_END_H
