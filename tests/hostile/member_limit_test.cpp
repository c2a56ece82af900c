// The 65536th member through the host library: the filter's location table
// holds 65535 members, so the listing ends there. The host library reports
// that as an error of the archive (not of the filter), keeps the 65535
// records it got, extracts any of them, and refuses the ones past the limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "filter_fixture.h"
#include "taz/taz.h"
#include "test_support.h"

namespace taz::test {
namespace {

constexpr std::uint32_t kMembers = 70000;
constexpr std::uint32_t kTableLimit = 65535;

std::string MemberName(std::uint32_t i) {
  char name[16];
  std::snprintf(name, sizeof(name), "m%05u", i);
  return name;
}

// Members around the limit hold their own names; the others are empty.
std::string MemberData(std::uint32_t i) {
  return i % 1000 == 0 || i + 2 >= kTableLimit ? MemberName(i) : std::string();
}

std::string Archive() {
  std::vector<TarMember> members;
  for (std::uint32_t i = 0; i < kMembers; ++i) {
    TarMember m;
    m.name = MemberName(i);
    m.data = MemberData(i);
    members.push_back(m);
  }
  return tar_archive(members);
}

std::string Extract(taz::Archive& archive, std::uint32_t index) {
  MemorySink sink;
  archive.extract(index, sink);
  return sink.str();
}

class MemberLimit : public ::testing::TestWithParam<bool> {};

TEST_P(MemberLimit, HostListsAndExtracts65535MembersAndRefusesTheRest) {
  const bool compressed = GetParam();
  TempDir dir;
  const std::string plain = Archive();
  write_file(dir / "many", compressed ? compress_bytes(plain) : plain);

  taz::Archive archive(filter(), dir / "many");
  try {
    archive.all_records();
    ADD_FAILURE() << "a listing past the table's limit ended without an error";
  } catch (const Error& e) {
    EXPECT_NE(e.kind(), ErrorKind::kProtocol) << "the host blames the filter: " << e.what();
  }
  const std::vector<Record>& records = archive.records();
  ASSERT_EQ(records.size(), kTableLimit);
  for (std::uint32_t i : {0u, 1u, 40000u, kTableLimit - 2, kTableLimit - 1}) {
    EXPECT_EQ(records[i].name, MemberName(i)) << i;
    EXPECT_EQ(Extract(archive, i), MemberData(i)) << i;
  }
  EXPECT_THROW(archive.record(kTableLimit), Error);
  MemorySink sink;
  EXPECT_THROW(archive.extract(kTableLimit, sink), Error);
  EXPECT_TRUE(sink.bytes().empty());

  // Walked once, without keeping records: the same 65535 are delivered.
  OpenOptions once;
  once.keep_records = false;
  taz::Archive walk(filter(), dir / "many", once);
  std::uint32_t delivered = 0;
  EXPECT_THROW(walk.list([&](const Record& r) {
    EXPECT_EQ(r.index, delivered);
    ++delivered;
    return Next::kContinue;
  }),
               Error);
  EXPECT_EQ(delivered, kTableLimit);
}

INSTANTIATE_TEST_SUITE_P(Archives, MemberLimit, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "compressed" : "plain"; });

}  // namespace
}  // namespace taz::test
