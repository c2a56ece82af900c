// Work buffers: what a stream obtains at open, the working pointers around
// each call, and a refused request at every point of AllocBuffers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "allocation_log.h"
#include "byte_source.h"
#include "linked_filter.h"
#include "small_archives.h"
#include "stream_blocks.h"

namespace taz::test {
namespace {

// The expected result of PointersAt when n fields are empty. Comparing whole vectors checks the
// number of fields as well as their values.
std::vector<const void*> Nulls(size_t n) { return std::vector<const void*>(n, nullptr); }

class WorkBuffers : public ::testing::Test {
 protected:
  // The log is one static object shared by the whole test program, so without a reset the sizes
  // and fail_at of an earlier test would carry over and shift the request numbers.
  void SetUp() override { Allocations().Reset(); }
  void TearDown() override { Allocations().Reset(); }
};

TEST_F(WorkBuffers, PlainStreamObtainsTheLocationTableAndTheReadBufferOnly) {
  Session s(LinkedFilter());
  ASSERT_EQ(s.Open(NumberedTar(2), VW_TYPE_TAR), 0);
  TazProc* p = ProcOf(s.proc);
  EXPECT_EQ(Allocations().sizes.size(), CommonBlockFields().size()) << "one request per block";
  for (const void* block : PointersAt(p, CommonBlockFields())) EXPECT_NE(block, nullptr);
  EXPECT_EQ(PointersAt(p, LzwBlockFields()), Nulls(LzwBlockFields().size()));
  EXPECT_EQ(p->LocCapacity, 64);
  EXPECT_EQ(p->LocCount, 0);
  EXPECT_EQ(p->EntryIndex, 0);

  // Between calls nothing is locked; while locked only the read buffer is.
  EXPECT_EQ(p->ReadBuffer, nullptr);
  LockBuffers(p);
  EXPECT_EQ(p->ReadBuffer, p->ReadBlock);
  // The stream owns no LZW blocks, so the lock has nothing to copy. An inner pointer computed from
  // an empty block would show up here as non-null.
  EXPECT_EQ(PointersAt(p, LzwWorkingFields()), Nulls(LzwWorkingFields().size()));
  EXPECT_EQ(PointersAt(p, LzwInnerWorkingFields()), Nulls(LzwInnerWorkingFields().size()));
  UnLockBuffers(p);
  EXPECT_EQ(p->ReadBuffer, nullptr);
}

TEST_F(WorkBuffers, CompressedStreamAlsoObtainsTheLzwBlocks) {
  Session s(LinkedFilter());
  ASSERT_EQ(s.Open(LiteralCompress(NumberedTar(2)), VW_TYPE_UNIX_COMPRESS), 0);
  TazProc* p = ProcOf(s.proc);
  EXPECT_EQ(Allocations().sizes.size(), AllBlockFields().size()) << "one request per block";
  std::vector<const void*> blocks = PointersAt(p, AllBlockFields());
  // A set drops duplicates, so equal sizes mean that no two fields hold the same address. One null
  // field would still pass this, hence the separate null check below.
  EXPECT_EQ(std::set<const void*>(blocks.begin(), blocks.end()).size(), blocks.size());
  for (const void* block : blocks) EXPECT_NE(block, nullptr);
  EXPECT_EQ(p->ReadBuffer, nullptr);
  EXPECT_EQ(PointersAt(p, LzwWorkingFields()), Nulls(LzwWorkingFields().size()));
}

TEST_F(WorkBuffers, LockFillsAndUnlockEmptiesTheWorkingPointers) {
  Session s(LinkedFilter());
  ASSERT_EQ(s.Open(LiteralCompress(NumberedTar(2)), VW_TYPE_UNIX_COMPRESS), 0);
  TazProc* p = ProcOf(s.proc);
  const std::vector<const void*> owned = PointersAt(p, AllBlockFields());
  // Two locks in a row, then two unlocks in a row: the calls do not nest or count. A second lock
  // yields the same pointers, and the first unlock already empties them.
  for (int twice = 0; twice < 2; ++twice) {
    LockBuffers(p);
    EXPECT_EQ(p->ReadBuffer, p->ReadBlock);
    EXPECT_EQ(PointersAt(p, LzwWorkingFields()), PointersAt(p, LzwBlockFields()));
    // Inner pointers have no owning field to be compared with, so they are checked for being set
    // and not for where they point.
    for (const void* inner : PointersAt(p, LzwInnerWorkingFields())) EXPECT_NE(inner, nullptr);
  }
  for (int twice = 0; twice < 2; ++twice) {
    UnLockBuffers(p);
    EXPECT_EQ(p->ReadBuffer, nullptr);
    EXPECT_EQ(PointersAt(p, LzwWorkingFields()), Nulls(LzwWorkingFields().size()));
    EXPECT_EQ(PointersAt(p, LzwInnerWorkingFields()), Nulls(LzwInnerWorkingFields().size()));
  }
  EXPECT_EQ(PointersAt(p, AllBlockFields()), owned) << "the blocks themselves stay";
}

TEST_F(WorkBuffers, ReadBlockKeepsTheBytesLastDeliveredWhileUnlocked) {
  const Bytes tar = NumberedTar(2);
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    Session s(LinkedFilter());
    ASSERT_EQ(s.Open(compressed ? LiteralCompress(tar) : tar,
                     compressed ? VW_TYPE_UNIX_COMPRESS : VW_TYPE_TAR),
              0);
    TazProc* p = ProcOf(s.proc);
    LockBuffers(p);
    // The restart values are the ones the open left in the record. The comparison below needs them
    // to lead to the first byte of the tar data, for the compressed stream as well as the plain
    // one.
    ASSERT_EQ(read_comp_init(p->RestartPos, p->SkipCount, 512, p), 0);
    ASSERT_EQ(read_comp(512, p), 512);
    ASSERT_EQ(0, std::memcmp(p->ReadBuffer, tar.data(), 512));
    UnLockBuffers(p);
    EXPECT_EQ(p->ReadBuffer, nullptr);
    // ReadBuffer is null while unlocked, so the bytes are looked up through the owning field
    // ReadBlock.
    EXPECT_EQ(0, std::memcmp(p->ReadBlock, tar.data(), 512));
    LockBuffers(p);
    EXPECT_EQ(0, std::memcmp(p->ReadBuffer, tar.data(), 512));
    UnLockBuffers(p);
  }
}

// A record as an open leaves it before AllocBuffers: stream part zero.
struct ClearedRecord {
  // This initializer runs before the constructor body, so p already points to zeroed memory when
  // Compressed is set. AllocBuffers picks the set of blocks by that flag.
  TazProc* p = static_cast<TazProc*>(std::calloc(1, sizeof(TazProc)));
  explicit ClearedRecord(bool compressed) { p->Compressed = compressed ? 1 : 0; }
  ~ClearedRecord() {
    // The blocks go first, because the record holds the pointers to them.
    FreeBuffers(p);
    std::free(p);
  }
  // A copy would share p, and both destructors would free the same record.
  ClearedRecord(const ClearedRecord&) = delete;
  ClearedRecord& operator=(const ClearedRecord&) = delete;
};

// The requests AllocBuffers makes for a stream, by size and in order, as
// the allocation log sees them.
std::vector<uint32_t> RequestsOfAStream(bool compressed) {
  ClearedRecord r(compressed);
  // The reset also clears fail_at, so nothing is refused here. The log still holds these requests
  // on return, and callers that count afterwards reset it again.
  Allocations().Reset();
  EXPECT_EQ(AllocBuffers(r.p), 0);
  return Allocations().sizes;
}

TEST_F(WorkBuffers, LzwBlocksStartZeroed) {
  // Leave freed memory of the same sizes behind, dirty, for the allocator
  // to hand out again.
  const std::vector<uint32_t> sizes = RequestsOfAStream(/*compressed=*/true);
  for (uint32_t size : sizes) {
    void* dirty = std::malloc(size);
    // With 0xFF in each byte, any byte left uncleared in a reused block is counted as non-zero
    // below.
    std::memset(dirty, 0xFF, size);
    std::free(dirty);
  }
  ClearedRecord r(/*compressed=*/true);
  ASSERT_EQ(AllocBuffers(r.p), 0);
  const std::vector<size_t> fields = LzwBlockFields();
  for (size_t i = 0; i < fields.size(); ++i) {
    const uint8_t* block = static_cast<const uint8_t*>(PointerAt(r.p, fields[i]));
    // Requests for the common blocks come first in the log, so with two of them LZW block 0 has
    // its size at sizes[2]. This relies on LzwBlockFields listing the fields in the order
    // AllocBuffers requests them.
    const uint32_t size = sizes[CommonBlockFields().size() + i];
    size_t non_zero = 0;
    for (uint32_t b = 0; b < size; ++b) non_zero += block[b] != 0;
    EXPECT_EQ(non_zero, 0u) << "LZW block " << i;
  }
}

// The k-th request of AllocBuffers is refused, for every k.
TEST_F(WorkBuffers, RefusedRequestReleasesEverythingAndOpenReportsNoMemory) {
  for (bool compressed : {false, true}) {
    // The undisturbed sequence of requests, which gives both the range of k and the expected log
    // of each run.
    const std::vector<uint32_t> all = RequestsOfAStream(compressed);
    for (size_t k = 1; k <= all.size(); ++k) {
      SCOPED_TRACE(::testing::Message() << (compressed ? "compressed" : "plain") << ", request "
                                        << k << " of " << all.size() << " refused");
      // The location table and read buffer come first; when either is
      // refused no LZW block is asked for. Any LZW block refused, the
      // others are all still asked for.
      const size_t common = CommonBlockFields().size();
      // With two common blocks, k = 1 and k = 2 both expect the first two requests: the second is
      // made even when the first was refused. From k = 3 on the full list is expected.
      const std::vector<uint32_t> expected =
          k <= common ? std::vector<uint32_t>(all.begin(), all.begin() + common) : all;

      ClearedRecord r(compressed);
      Allocations().Reset();
      // This has to follow the reset, which sets fail_at back to 0.
      Allocations().fail_at = k;
      EXPECT_EQ(AllocBuffers(r.p), 1);
      EXPECT_EQ(Allocations().sizes, expected);
      // Blocks granted before or after the refused one must be released too and their fields
      // emptied, which leaves the destructor of r nothing to release twice.
      EXPECT_EQ(PointersAt(r.p, AllBlockFields()), Nulls(AllBlockFields().size()));

      Session s(LinkedFilter());
      const Bytes tar = NumberedTar(2);
      Allocations().Reset();
      // The same k hits the same request as in the direct call above, because an open logs no
      // requests besides those of AllocBuffers. The comparison with expected confirms it.
      Allocations().fail_at = k;
      EXPECT_EQ(s.Open(compressed ? LiteralCompress(tar) : tar,
                       compressed ? VW_TYPE_UNIX_COMPRESS : VW_TYPE_TAR),
                VW_OPEN_NO_MEMORY);
      EXPECT_EQ(Allocations().sizes, expected);
      EXPECT_EQ(PointersAt(ProcOf(s.proc), AllBlockFields()), Nulls(AllBlockFields().size()));

      // The instance opens normally afterwards.
      Allocations().Reset();
      // The same session is reused with no close in between, so a refused open must leave nothing
      // behind that hinders the next one. The log then has to match the undisturbed sequence.
      EXPECT_EQ(s.Open(compressed ? LiteralCompress(tar) : tar,
                       compressed ? VW_TYPE_UNIX_COMPRESS : VW_TYPE_TAR),
                VW_OPEN_OK);
      EXPECT_EQ(Allocations().sizes, all);
    }
  }
}

}  // namespace
}  // namespace taz::test
