// Stream close: it releases exactly the blocks the open obtained, empties
// their fields, marks the stream closed and leaves every other byte of the
// record as it was.
#include <gtest/gtest.h>

#include <cstring>

#include "allocation_log.h"
#include "linked_filter.h"
#include "small_archives.h"
#include "stream_blocks.h"
#include "vs_taz.h"

namespace taz::test {
namespace {

// Copies the raw bytes of the record, padding included, so that a change to any field is noticed
// without naming the fields. The copy stays as it was when the record changes later.
std::vector<uint8_t> Snapshot(const TazProc* p) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + sizeof(TazProc));
}

// Whether offset lies in one of the owning fields of the blocks, or in the
// mark that the stream is open (which the close clears).
bool InBlockField(size_t offset) {
  // Each field covers the half-open range from f to f + sizeof(void*). With 8-byte pointers, a
  // field at offset 16 covers bytes 16 to 23, and 24 is already outside.
  for (size_t f : AllBlockFields()) {
    if (offset >= f && offset < f + sizeof(void*)) return true;
  }
  return offset >= offsetof(TazProc, Opened) &&
         offset < offsetof(TazProc, Opened) + sizeof(TazProc::Opened);
}

// kCommon stands for the fields of CommonBlockFields, kAll for those of AllBlockFields.
enum class Held { kNothing, kCommon, kAll };

// One input together with how far its open gets, which decides how many blocks there are to
// release.
struct CloseCase {
  const char* what;
  Bytes bytes;
  int32_t type;
  int32_t open_result;
  Held held;  // blocks the stream holds after the open
};

std::vector<CloseCase> Cases() {
  const Bytes tar = NumberedTar(3);
  Bytes bad_header = LiteralCompress(tar);
  // Bytes 0 and 1 are the magic number and stay intact, so the data is still recognised as
  // compress output and it is the width that gets refused, before any block is requested.
  bad_header[2] = 0x00;  // code width limit 0
  return {
      {"type refused", tar, 0x0700, VW_OPEN_BAD_TYPE, Held::kNothing},
      {"compress header refused", bad_header, VW_TYPE_UNIX_COMPRESS, VW_OPEN_BAD_FILE,
       Held::kNothing},
      {"plain file without a tar archive", Bytes(2048, 'x'), VW_TYPE_TAR, VW_OPEN_BAD_FILE,
       Held::kCommon},
      {"plain tar", tar, VW_TYPE_TAR, VW_OPEN_OK, Held::kCommon},
      {"compressed tar", LiteralCompress(tar), VW_TYPE_UNIX_COMPRESS, VW_OPEN_OK, Held::kAll},
      {"lone compressed file", LiteralCompress(Bytes(100, 'z')), VW_TYPE_UNIX_COMPRESS, VW_OPEN_OK,
       Held::kAll},
  };
}

TEST(StreamClose, ReleasesWhatTheOpenObtainedAndNothingElse) {
  for (const CloseCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    Session s(LinkedFilter());
    TazProc* p = ProcOf(s.proc);
    VwSetSoRtn(104, reinterpret_cast<VwRoutine>(&Cases), p);
    // Reset after the session is set up, so that only requests of the open are counted.
    Allocations().Reset();
    ASSERT_EQ(s.Open(c.bytes, c.type), c.open_result);

    // What the open obtained is what the record now holds.
    const size_t common = CommonBlockFields().size();
    const size_t expected_requests = c.held == Held::kNothing  ? 0
                                     : c.held == Held::kCommon ? common
                                                               : AllBlockFields().size();
    EXPECT_EQ(Allocations().sizes.size(), expected_requests);
    const std::vector<const void*> blocks = PointersAt(p, AllBlockFields());
    for (size_t i = 0; i < blocks.size(); ++i) {
      // The common fields come first in AllBlockFields. With two of them, a plain stream must have
      // fields 0 and 1 set and the rest null, and a refused type has none set.
      EXPECT_EQ(blocks[i] != nullptr, i < expected_requests) << "block field " << i;
    }

    // Reading first means the close is tested on a record in use and not just on a freshly opened
    // one. A refused open has nothing to read.
    if (c.open_result == VW_OPEN_OK) {
      s.Section();
      EXPECT_EQ(s.Read(), 0);
    }
    // Taken directly before the close, so that changes made by the open or the read do not count
    // as changes made by the close.
    const std::vector<uint8_t> before = Snapshot(p);
    s.Close();
    EXPECT_EQ(PointersAt(p, AllBlockFields()), std::vector<const void*>(blocks.size(), nullptr));
    const std::vector<uint8_t> after = Snapshot(p);
    for (size_t i = 0; i < before.size(); ++i) {
      if (before[i] != after[i] && !InBlockField(i)) {
        ADD_FAILURE() << "close changed byte " << i << " outside the block fields";
        // The first stray byte is enough; one overwritten field would otherwise report several
        // failures.
        break;
      }
    }
    EXPECT_EQ(Allocations().sizes.size(), expected_requests) << "close obtains nothing";
  }
}

TEST(StreamClose, SecondCloseChangesNothing) {
  for (const CloseCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    Session s(LinkedFilter());
    TazProc* p = ProcOf(s.proc);
    ASSERT_EQ(s.Open(c.bytes, c.type), c.open_result);
    // Called directly, so that both calls really reach the filter whatever the session has noted.
    // This covers refused opens too, where the first close may find no blocks.
    VwStreamClose(s.file.get(), p);
    const std::vector<uint8_t> once = Snapshot(p);
    VwStreamClose(s.file.get(), p);
    EXPECT_EQ(Snapshot(p), once);
    // The direct calls bypass s.Close(), so the session's own flag is brought in line by hand.
    s.opened = false;
  }
}

TEST(StreamClose, InstanceOpensAgainAfterAClose) {
  Session s(LinkedFilter());
  const Bytes tar = NumberedTar(2);
  // The larger set of blocks is obtained first and the plain stream follows, so LZW state left by
  // the first open would disturb the second. The first stream is never read, so both records
  // counted below come from the second.
  ASSERT_EQ(s.Open(LiteralCompress(tar), VW_TYPE_UNIX_COMPRESS), 0);
  s.Close();
  ASSERT_EQ(s.Open(tar, VW_TYPE_TAR), 0);
  s.Section();
  EXPECT_EQ(s.Read(), 0);
  EXPECT_EQ(Records(s.recorder.events).size(), 2u);
  EXPECT_EQ(s.Extract(1).bytes, Bytes({'f', 'i', 'l', 'e', '1'}));
}

}  // namespace
}  // namespace taz::test
