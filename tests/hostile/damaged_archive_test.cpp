// Archives cut short at every byte, and hosts whose reads fail from the k-th
// call on: the filter never crashes, lists only members it read whole, and
// never reports an extraction as complete with bytes that are not the
// member's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "archive_builder.h"
#include "hostile_support.h"
#include "raw_host.h"

namespace taz::hostile {
namespace {

using test::Session;

struct Variant {
  const char* name;
  bool compressed;
  int max_bits;
  uint32_t clear_every;
};

const Variant kVariants[] = {
    {"plain", false, 0, 0},
    {"compressed_16_bits", true, 16, 0},
    {"compressed_10_bits_with_clear_codes", true, 10, 60},
};

Bytes Encode(const Variant& v, const Bytes& tar) {
  return v.compressed ? Compress(tar, v.max_bits, true, v.clear_every) : tar;
}

// Lists the open session and extracts every listed member, checking each
// against the truth. What the filter reports may stop early, never differ.
void CheckAgainstTruth(Session& s, const SmallArchive& truth, const std::string& where) {
  SCOPED_TRACE(where);
  ListToEnd(s);
  std::vector<test::Record> records = test::Records(s.recorder.events);
  ASSERT_LE(records.size(), truth.members.size());
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_FALSE(records[i].texts.empty());
    EXPECT_EQ(records[i].texts[0], truth.members[i].name);
    EXPECT_EQ(records[i].Size(), truth.members[i].data.size());
  }
  for (uint32_t i = 0; i < records.size(); ++i) {
    Session::Extraction x = s.Extract(i);
    if (x.aborted) {
      EXPECT_EQ(x.result, 0u);
      EXPECT_TRUE(x.bytes.empty());
      continue;
    }
    ASSERT_TRUE(x.result == 0 || x.result == 1) << x.result;
    if (x.result == 0) {
      EXPECT_EQ(x.bytes, truth.members[i].data) << "member " << i;
    } else {
      EXPECT_TRUE(IsPrefix(x.bytes, truth.members[i].data)) << "member " << i;
    }
  }
}

size_t CommonPrefix(const Bytes& a, const Bytes& b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

// A cut that leaves fewer than 512 decoded bytes opens as a lone compressed
// file: its content is whatever the damaged stream decodes to, and with no
// size to compare against, its end cannot be told from a cut. A cut in the
// middle of a code still yields that code, its missing bits taken as 0, so
// only the string of the last code may be wrong: everything the stream one
// byte shorter decoded must be right. Returns the bytes decoded.
Bytes CheckLoneFile(Session& s, const SmallArchive& truth, size_t right_before,
                    const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(s.Read(), 0);
  Session::Extraction x = s.Extract(0);
  EXPECT_FALSE(x.aborted);
  EXPECT_GE(CommonPrefix(x.bytes, truth.tar), std::min(right_before, x.bytes.size()))
      << x.bytes.size() << " bytes";
  return x.bytes;
}

class DamagedArchive : public ::testing::TestWithParam<Variant> {};

TEST_P(DamagedArchive, CutAtEveryByteListsAndExtractsOnlyTrueBytes) {
  const SmallArchive truth = MakeSmallArchive();
  const Bytes whole = Encode(GetParam(), truth.tar);
  const int32_t type = GetParam().compressed ? VW_TYPE_UNIX_COMPRESS : VW_TYPE_TAR;
  size_t right_before = 0;  // bytes a lone file decoded correctly at the cut before
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    Session s;
    FilterInfo info{};
    int32_t opened = s.Open(Bytes(whole.begin(), whole.begin() + cut), type, "cut.tar", &info);
    std::string where = "cut at " + std::to_string(cut);
    if (opened != 0) {
      EXPECT_EQ(opened, -2) << where;
      continue;
    }
    if (std::strcmp(info.name, "UNIX Compress") == 0) {
      Bytes decoded = CheckLoneFile(s, truth, right_before, where);
      right_before = CommonPrefix(decoded, truth.tar);
    } else {
      CheckAgainstTruth(s, truth, where);
    }
    if (HasFatalFailure()) return;
  }
}

TEST_P(DamagedArchive, ReadsFailingFromEveryCallNeverGiveWrongBytes) {
  const SmallArchive truth = MakeSmallArchive();
  const Bytes whole = Encode(GetParam(), truth.tar);
  const int32_t type = GetParam().compressed ? VW_TYPE_UNIX_COMPRESS : VW_TYPE_TAR;
  // How many reads a faultless open, listing and extraction of all takes.
  uint64_t reads = 0;
  {
    Session s;
    ASSERT_EQ(s.Open(whole, type), 0);
    CheckAgainstTruth(s, truth, "no fault");
    ASSERT_EQ(test::Records(s.recorder.events).size(), truth.members.size());
    reads = s.file.reads;
  }
  for (uint64_t k = 1; k <= reads + 1; ++k) {
    Session s;
    s.file.fail_reads_from = k;
    FilterInfo info{};
    std::string where = "reads fail from call " + std::to_string(k);
    int32_t opened = s.Open(whole, type, "archive", &info);
    if (opened != 0) {
      EXPECT_EQ(opened, -2) << where;
      continue;
    }
    // A read that fails at open refuses the file: it is never taken for the
    // end of the data, which would make a tar.Z a lone file.
    EXPECT_STRNE(info.name, "UNIX Compress") << where;
    CheckAgainstTruth(s, truth, where);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Archives, DamagedArchive, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace taz::hostile
