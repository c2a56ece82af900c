// What the listing of an archive must show, worked out from its bytes by
// rules written down separately from the filter's own reader.
#ifndef TAZ_TESTS_DIFFERENTIAL_EXPECTED_LISTING_H
#define TAZ_TESTS_DIFFERENTIAL_EXPECTED_LISTING_H

#include <cstdint>
#include <string>
#include <vector>

#include "raw_host.h"
#include "tar_builder.h"

namespace taz::test {

struct ExpectedMember {
  std::string name;  // as the listing shows it (long-name and pax headers applied)
  std::string full;  // the name a tar program knows it by, not cut to 255 bytes
  uint32_t size = 0;
  std::string packed_mtime;  // 4 bytes
  std::string owner, group;
  size_t data_offset = 0;  // in the decoded archive
  // A sparse member's real content (holes as zeros); for any other member
  // its data is `size` bytes from data_offset.
  bool sparse = false;
  Bytes content;
};

struct ExpectedListing {
  bool is_tar = false;  // the first block is a valid header
  bool posix = false;
  std::vector<ExpectedMember> members;
  // How the listing of the whole archive ends.
  // kDamagedMap: a sparse member whose map or real size is not sound.
  enum class End { kEndBlock, kBadHeader, kDataCut, kDamagedMap } end = End::kEndBlock;
};

// data: the archive bytes, decoded when the file is compressed.
ExpectedListing ExpectListing(const Bytes& data, bool compressed);

// The packed date of a count of seconds (civil calendar, 1980 to 2107;
// held at the first and last packed dates before and after).
std::string PackedDate(int64_t seconds);

// Runs one full listing through the session, calling Read until the
// listing ends (at most max_calls calls); returns the last call's result.
int32_t ListAll(Session& s, int max_calls = 1000);

}  // namespace taz::test

#endif  // TAZ_TESTS_DIFFERENTIAL_EXPECTED_LISTING_H
