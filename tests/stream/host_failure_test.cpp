// A host whose read, seek or tell fails once, at every call of a faultless
// run in turn: a failure is never taken for data or for the end of the data.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "lzw_encoder.h"
#include "stream_fixtures.h"

namespace taz::test {
namespace {

enum class Call { kRead, kSeek, kTell };

const char* NameOf(Call call) {
  switch (call) {
    case Call::kRead:
      return "read";
    case Call::kSeek:
      return "seek";
    default:
      return "tell";
  }
}

uint64_t& Counter(MemoryFile& file, Call call) {
  switch (call) {
    case Call::kRead:
      return file.reads;
    case Call::kSeek:
      return file.seeks;
    default:
      return file.tells;
  }
}

void FailAt(MemoryFile& file, Call call, uint64_t k) {
  file.fail_once = true;
  switch (call) {
    case Call::kRead:
      file.fail_reads_from = k;
      break;
    case Call::kSeek:
      file.fail_seeks_from = k;
      break;
    default:
      file.fail_tells_from = k;
      break;
  }
}

// A file and what a faultless host gets from it: the listed names and
// sizes and every member's bytes.
struct Fixture {
  const char* what;
  Bytes file;
  std::vector<std::string> names;
  std::vector<Bytes> contents;
};

Fixture TarFixture(const char* what, bool compressed) {
  // Members of several chunks and one of several plain runs, so that
  // listing and extraction each make many calls of every kind.
  std::vector<Member> members = {File("a", 700, 1), File("b", 70000, 2), Entry("d/", '5'),
                                 File("c", 9000, 3), File("e", 0, 4)};
  Fixture f{what, Build(members), {}, {}};
  if (compressed) {
    LzwOptions options;
    options.max_width = 12;
    options.clear_every = 3000;
    f.file = LzwCompress(f.file, options).bytes;
  }
  for (const Member& m : Listed(members)) {
    f.names.push_back(m.entry.name);
    f.contents.push_back(ToBytes(m.data));
  }
  return f;
}

Fixture LoneFixture() {
  const Bytes data = ToBytes(Filler(30000, 9));
  LzwOptions options;
  options.max_width = 16;
  return Fixture{"lone .Z", LzwCompress(data, options).bytes, {"notes"}, {data}};
}

std::vector<std::string> Names(const std::vector<Record>& records) {
  std::vector<std::string> names;
  for (const Record& r : records) names.push_back(r.texts.at(0));
  return names;
}

bool IsPrefix(const Bytes& part, const Bytes& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// The calls of each kind that the open, the listing and each extraction of a
// faultless run make, as counts at the end of each phase.
struct Phases {
  uint64_t open = 0;
  uint64_t listing = 0;
  std::vector<uint64_t> extractions;
};

Phases CountCalls(const Fixture& f, Call call) {
  Session s;
  Phases out;
  EXPECT_EQ(0, s.Open(f.file, TypeOf(f.file), f.names[0].c_str()));
  out.open = Counter(s.file, call);
  EXPECT_EQ(0, s.Read());
  EXPECT_EQ(f.names, Names(Records(s.recorder.events)));
  out.listing = Counter(s.file, call);
  for (size_t i = 0; i < f.contents.size(); ++i) {
    Session::Extraction x = s.Extract(static_cast<uint32_t>(i));
    EXPECT_EQ(0, x.result);
    EXPECT_EQ(f.contents[i], x.bytes);
    out.extractions.push_back(Counter(s.file, call));
  }
  return out;
}

// Extracts every member: each one whole, but for `failing` (SIZE_MAX: none),
// whose extraction must fail, keeping to a prefix of its bytes, and then
// succeed when asked again.
void ExpectExtractions(Session& s, const Fixture& f, size_t failing, const std::string& where) {
  for (size_t i = 0; i < f.contents.size(); ++i) {
    Session::Extraction x = s.Extract(static_cast<uint32_t>(i));
    if (i == failing) {
      // Refused before writing (the member cannot be reached), or failed.
      EXPECT_TRUE(x.aborted ? x.result == 0 && x.bytes.empty() : x.result == 1)
          << where << ": member " << i << " result " << x.result;
      EXPECT_TRUE(IsPrefix(x.bytes, f.contents[i])) << where << ": member " << i;
      x = s.Extract(static_cast<uint32_t>(i));
    }
    EXPECT_EQ(0, x.result) << where << ": member " << i;
    EXPECT_FALSE(x.aborted) << where << ": member " << i;
    EXPECT_EQ(f.contents[i], x.bytes) << where << ": member " << i;
  }
}

void RunEveryFault(const Fixture& f, Call call) {
  const Phases phases = CountCalls(f, call);
  if (::testing::Test::HasFailure()) return;
  const uint64_t total = phases.extractions.back();
  ASSERT_GT(total, 0u);
  for (uint64_t k = 1; k <= total + 1; ++k) {
    const std::string where = std::string(f.what) + ", " + NameOf(call) + " " + std::to_string(k);
    Session s;
    FailAt(s.file, call, k);
    FilterInfo info{};
    const int32_t opened = s.Open(f.file, TypeOf(f.file), f.names[0].c_str(), &info);
    if (k <= phases.open) {
      // The file is refused, never taken for what the bytes that did not
      // come would make it (a lone file, say).
      EXPECT_EQ(VW_OPEN_BAD_FILE, opened) << where;
      continue;
    }
    ASSERT_EQ(0, opened) << where;
    const int32_t listed = s.Read();
    std::vector<std::string> names = Names(Records(s.recorder.events));
    if (k <= phases.listing) {
      // The records before the failure stand; the call aborts and lists
      // nothing after it.
      EXPECT_EQ(1, listed) << where;
      EXPECT_EQ(1u, s.recorder.Count(SO_ABORT)) << where;
      ASSERT_FALSE(s.recorder.events.empty());
      EXPECT_EQ(static_cast<uint32_t>(SO_ABORT), s.recorder.events.back().id) << where;
      ASSERT_LE(names.size(), f.names.size()) << where;
      EXPECT_TRUE(std::equal(names.begin(), names.end(), f.names.begin())) << where;
      // Called again, the listing goes on from the last record and ends.
      EXPECT_EQ(0, s.Read()) << where;
      names = Names(Records(s.recorder.events));
    } else {
      EXPECT_EQ(0, listed) << where;
      EXPECT_EQ(0u, s.recorder.Count(SO_ABORT)) << where;
    }
    EXPECT_EQ(f.names, names) << where;
    const auto at = std::lower_bound(phases.extractions.begin(), phases.extractions.end(), k);
    const size_t failing = k <= phases.listing || at == phases.extractions.end()
                               ? SIZE_MAX
                               : static_cast<size_t>(at - phases.extractions.begin());
    ExpectExtractions(s, f, failing, where);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(FailingHost, EveryReadSeekAndTellAtOpenListingAndExtraction) {
  const Fixture fixtures[] = {TarFixture("plain tar", false), TarFixture("tar.Z", true),
                              LoneFixture()};
  for (const Fixture& f : fixtures) {
    for (Call call : {Call::kRead, Call::kSeek, Call::kTell}) {
      SCOPED_TRACE(std::string(f.what) + ", " + NameOf(call));
      RunEveryFault(f, call);
      if (HasFatalFailure()) return;
    }
  }
}

// A host that reports more bytes than were asked for (its buffer's size,
// say) delivered the request: the count is taken as the count asked, never
// wrapped to 16 bits (65536 would read as the end of the file).
TEST(FailingHost, ACountBeyondTheRequestIsTheRequest) {
  const Fixture fixtures[] = {TarFixture("plain tar", false), TarFixture("tar.Z", true),
                              LoneFixture()};
  for (const Fixture& f : fixtures) {
    // Reads of 512 and 4096 bytes then report 65536, which wraps to 0 in 16
    // bits; the largest count a host can report.
    for (uint32_t more : {65536u - 512, 65536u - 4096, 0xFFFFFFFFu - 65535}) {
      SCOPED_TRACE(std::string(f.what) + ", " + std::to_string(more) + " more");
      Session s;
      s.file.over_report_every = true;
      s.file.over_report = more;
      ASSERT_EQ(0, s.Open(f.file, TypeOf(f.file), f.names[0].c_str()));
      EXPECT_EQ(0, s.Read());
      EXPECT_EQ(f.names, Names(Records(s.recorder.events)));
      ExpectExtractions(s, f, SIZE_MAX, f.what);
    }
  }
}

}  // namespace
}  // namespace taz::test
