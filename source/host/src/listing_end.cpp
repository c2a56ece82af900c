/*
 * Turns the state a finished or aborted listing left in the session into an error kind and a
 * message for the user. Both judges only read that state, and both take next_index as the number
 * of members listed so far. One end can still count as success with a warning; every abort is a
 * failure.
 */
#include "listing_end.h"

namespace taz::detail {
namespace {

// Only a count of 1 is singular: 0 gives "0 members".
std::string members_text(std::uint32_t count) {
  return std::to_string(count) + (count == 1 ? " member" : " members");
}

}  // namespace

Ending judge_end(const Session& session, const WatchedIo& io, bool compressed,
                 std::uint64_t file_size) {
  const std::string listed = members_text(session.next_index) + " listed";
  switch (session.end_how()) {
    case SO_END_NO_END_BLOCK:
      // A plain archive's member data is seeked over: a header looked for
      // past the file's end means the last member's data is not all there.
      if (!compressed && io.ran_out && io.empty_at > file_size) {
        // With a file of 10240 bytes, a read that found nothing at 12800 means the last member's
        // data should have reached further; one that found nothing at 10240 is just the end of the
        // file, and falls through to the warning.
        return {Failure{ErrorKind::kTruncated,
                        "ends inside a member's data (" + listed + "; it is cut short)"},
                {}};
      }
      // No failure is set here, so the caller sees a complete archive and the warning text.
      // Compressed archives come here without the position test.
      return {std::nullopt, "ends without the end-of-archive block (" + listed + ")"};
    case SO_END_CUT:
      return {
          Failure{ErrorKind::kTruncated, "ends inside an entry (" + listed + "; it is cut short)"},
          {}};
    case SO_END_NOT_HEADER:
      return {Failure{ErrorKind::kDamaged,
                      "damaged archive: a block that is not a valid tar header ends the "
                      "listing (" +
                          listed + ")"},
              {}};
    // An end word not handled above counts as a failure, so an unknown one cannot pass for a
    // complete archive.
    default:
      return {Failure{ErrorKind::kDamaged, "the listing ended in failure (" + listed + ")"}, {}};
  }
}

Failure judge_abort(const Session& session) {
  const std::uint32_t listed = session.next_index;
  const std::string count = members_text(listed) + " listed";
  switch (session.abort_code()) {
    case SO_ABORT_MEMBER_LIMIT:
      return {ErrorKind::kTooManyMembers,
              "has more than 65535 members: the first 65535 are listed and extractable "
              "(the member index is 16 bits)"};
    // Indexes start at 0, so the count of listed members is also the index of the one that failed:
    // after members 0 to 4, the message names member 5.
    case SO_ABORT_NO_MEMORY:
      return {ErrorKind::kNoMemory,
              "the filter could not record member " + std::to_string(listed) + " (out of memory)"};
    case SO_ABORT_HOST_IO:
      return {ErrorKind::kFile, "a read, seek or tell of the file failed (" + count + ")"};
    case SO_ABORT_SHORT_READ:
      return {ErrorKind::kTruncated, "ends inside a block (" + count + "; it is cut short)"};
    case SO_ABORT_PAST_LIMIT:
      return {ErrorKind::kDamaged,
              "a position past 4 GiB cannot be named by the filter (" + count + ")"};
    case SO_ABORT_REFUSED:
      return {
          ErrorKind::kDamaged,
          "the filter refused the listing position, which this open did not give (" + count + ")"};
    // Codes without a case of their own are reported as damage, with the count showing how far the
    // listing came.
    default:
      return {ErrorKind::kDamaged, "damaged data (" + count + ")"};
  }
}

}  // namespace taz::detail
