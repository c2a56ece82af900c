// What the hostile suites share: listing a session to its end, and the
// truth a damaged archive is compared with.
#ifndef TAZ_TESTS_HOSTILE_HOSTILE_SUPPORT_H
#define TAZ_TESTS_HOSTILE_HOSTILE_SUPPORT_H

#include <string>
#include <vector>

#include "archive_builder.h"
#include "raw_host.h"

namespace taz::hostile {

// A member as the listing should show it and the bytes it holds.
struct TrueMember {
  std::string name;
  Bytes data;
};

// A small old-or-POSIX archive with members that cross the 8192-byte chunk
// and a directory that is not listed; members() is what a listing shows.
struct SmallArchive {
  Bytes tar;
  std::vector<TrueMember> members;
};
SmallArchive MakeSmallArchive();

// Calls VwStreamRead until a call makes the end-of-listing break or stops
// with a failure, at most max_calls times; returns the last result.
int32_t ListToEnd(test::Session& s, int max_calls = 4);

// True when a is the first a.size() bytes of b.
bool IsPrefix(const Bytes& a, const Bytes& b);

}  // namespace taz::hostile

#endif  // TAZ_TESTS_HOSTILE_HOSTILE_SUPPORT_H
