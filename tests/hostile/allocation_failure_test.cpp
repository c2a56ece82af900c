// Allocation failure at every request the filter makes: at open (the work
// buffers) and while listing (each growth of the location table). Every
// failure is reported (-6 at open, SOAbort while listing), nothing leaks
// (the sanitizer build checks at exit), and what was listed before stays
// extractable.
#include <gtest/gtest.h>

#include <string>

#include "archive_builder.h"
#include "linked_filter.h"
#include "raw_host.h"
#include "taz_proc.h"

namespace {

uint64_t g_requests = 0;
uint64_t g_fail_at = 0;  // 1-based; 0: never

}  // namespace

extern "C" int taz_test_allocation_fails(uint32_t) { return ++g_requests == g_fail_at ? 1 : 0; }

namespace taz::hostile {
namespace {

using test::Session;

// 300 members: the table grows at the 65th, 129th and 257th.
constexpr uint32_t kMembers = 300;

Bytes Archive() {
  TarWriter w;
  for (uint32_t i = 0; i < kMembers; ++i)
    w.Add(PosixFile(std::string("f").append(std::to_string(i))), Noise(i % 700, i));
  w.End();
  return w.bytes();
}

struct Outcome {
  int32_t opened = 0;
  int32_t listed_result = 0;
  size_t aborts = 0;
  uint32_t listed = 0;
};

void CheckBuffersEmpty(const TazProc* p) {
  EXPECT_EQ(p->LocTable, nullptr);
  EXPECT_EQ(p->ReadBlock, nullptr);
  EXPECT_EQ(p->DictBlock, nullptr);
  EXPECT_EQ(p->StackBlock, nullptr);
  EXPECT_EQ(p->WindowBlock, nullptr);
  EXPECT_EQ(p->InputBlock, nullptr);
}

Outcome OpenListExtract(const Bytes& file, int32_t type) {
  Outcome run;
  Session s(test::LinkedFilter());
  run.opened = s.Open(file, type);
  if (run.opened != 0) {
    CheckBuffersEmpty(test::ProcOf(s.proc));
    return run;
  }
  run.listed_result = s.Read();
  run.aborts = s.recorder.Count(SO_ABORT);
  run.listed = static_cast<uint32_t>(s.recorder.break_count[SO_BREAK_END_OF_RECORD]);
  const TazProc* p = test::ProcOf(s.proc);
  EXPECT_EQ(p->LocCount, run.listed);
  EXPECT_LE(p->LocCount, p->LocCapacity);
  // Every member listed is extractable, the first and last of them whole.
  for (uint32_t i : {0u, run.listed / 2, run.listed - 1}) {
    if (run.listed == 0) break;
    Session::Extraction x = s.Extract(i);
    EXPECT_EQ(x.result, 0) << i;
    EXPECT_EQ(x.bytes, Noise(i % 700, i)) << i;
  }
  EXPECT_TRUE(s.Extract(run.listed).aborted);
  s.Close();
  CheckBuffersEmpty(p);
  return run;
}

class AllocationFailure : public ::testing::TestWithParam<bool> {};

TEST_P(AllocationFailure, EveryRequestCanFailWithoutLeakOrCrash) {
  const bool compressed = GetParam();
  const Bytes tar = Archive();
  const Bytes file = compressed ? Compress(tar, 14) : tar;
  const int32_t type = compressed ? VW_TYPE_UNIX_COMPRESS : VW_TYPE_TAR;

  g_requests = 0;
  g_fail_at = 0;
  Outcome clean = OpenListExtract(file, type);
  ASSERT_EQ(clean.opened, 0);
  ASSERT_EQ(clean.listed, kMembers);
  const uint64_t requests = g_requests;
  // Open: 2 blocks (plain) or 6 (compressed); listing: 3 growths; the
  // extractions (counted too) request nothing.
  ASSERT_EQ(requests, (compressed ? 6u : 2u) + 3u);
  const uint64_t at_open = requests - 3;

  for (uint64_t k = 1; k <= requests; ++k) {
    SCOPED_TRACE("request " + std::to_string(k) + " fails");
    g_requests = 0;
    g_fail_at = k;
    Outcome run = OpenListExtract(file, type);
    if (k <= at_open) {
      EXPECT_EQ(run.opened, -6);
      continue;
    }
    ASSERT_EQ(run.opened, 0);
    // The growth for member 64 << (k - at_open - 1) failed: the members
    // before it are listed, then SOAbort and result 1.
    const uint32_t capacity = 64u << (k - at_open - 1);
    EXPECT_EQ(run.listed_result, 1);
    EXPECT_EQ(run.aborts, 1u);
    EXPECT_EQ(run.listed, capacity);
  }
  g_fail_at = 0;
}

INSTANTIATE_TEST_SUITE_P(Archives, AllocationFailure, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "compressed" : "plain"; });

}  // namespace
}  // namespace taz::hostile
