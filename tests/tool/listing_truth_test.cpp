// How a listing ends, as the tool tells it: what was found, then which
// failure it is, and the members' real names from long-name headers.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "test_support.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using taz::test::RunResult;
using taz::test::TarMember;
using taz::test::TempDir;

using taz::test::taz_run;

std::vector<TarMember> five_members() {
  std::vector<TarMember> members;
  for (unsigned i = 0; i < 5; ++i) {
    members.push_back(
        {.name = std::string("m").append(std::to_string(i)), .data = taz::test::pattern(30000, i)});
  }
  return members;
}

constexpr std::size_t kMemberBlocks = 512 + 30208;  // header and padded data

std::string listing_lines(const std::vector<TarMember>& members, std::size_t count) {
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) {
    lines += "alice/staff   30000 2001-09-09 01:46:40 " + members[i].name + "\n";
  }
  return lines;
}

// Cut short, a compressed archive lists the members before the cut, then
// says so, in list, info and extract --all alike, exit 1.
TEST(ListingEnd, CutCompressedArchiveShowsWhatItGotThenTheError) {
  TempDir dir;
  const std::vector<TarMember> members = five_members();
  const std::string tar = taz::test::tar_archive(members);
  const auto cut = dir / "cut.tar.Z";
  taz::test::write_file(cut, taz::test::compress_bytes(tar.substr(0, 2 * kMemberBlocks + 9000)));
  const std::string error =
      "taz: " + cut.string() + ": ends inside an entry (2 members listed; it is cut short)\n";

  RunResult r = taz_run({"list", cut.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, listing_lines(members, 2));
  EXPECT_EQ(r.err, error);

  r = taz_run({"info", cut.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "format: POSIX Tar\n"
            "compressed: yes (max bits 16, block mode on)\n"
            "members: 2\n"
            "total size: 60000\n");
  EXPECT_EQ(r.err, error);

  r = taz_run({"info", "--json", cut.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "{\"format\":\"POSIX Tar\",\"compressed\":true,\"max_bits\":16,\"block_mode\":true,"
            "\"archive\":true,\"members\":2,\"total_size\":60000,\"error\":\"" +
                cut.string() + ": ends inside an entry (2 members listed; it is cut short)\"}\n");
  EXPECT_EQ(r.err, error);

  // Restored as tar does it, the cut says so in the same words.
  r = taz_run({"extract", cut.string(), "--all", "-C", (dir / "out").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "taz: " + cut.string() +
                       ": ends without the end-of-archive block (2 entries restored; it may be "
                       "cut short)\n");
  EXPECT_EQ(taz::test::read_file(dir / "out" / "m0"), members[0].data);
  EXPECT_EQ(taz::test::read_file(dir / "out" / "m1"), members[1].data);
  EXPECT_FALSE(fs::exists(dir / "out" / "m2"));

  // The compressed file itself cut, as head -c does it: never exit 0.
  const std::string z = taz::test::compress_bytes(tar);
  for (std::size_t size : {z.size() / 5, z.size() / 2, z.size() - 2000}) {
    taz::test::write_file(cut, z.substr(0, size));
    for (const char* command : {"list", "info"}) {
      r = taz_run({command, cut.string()});
      EXPECT_EQ(r.status, 1) << command << " " << size;
      EXPECT_NE(r.err.find(": ends inside an entry ("), std::string::npos) << r.err;
    }
  }
}

// Each failure says which it is; info shows what was found first.
TEST(ListingEnd, InfoNamesTheFailure) {
  TempDir dir;
  const std::vector<TarMember> members = five_members();
  const std::string tar = taz::test::tar_archive(members);
  std::string bad = tar;
  bad[3 * kMemberBlocks + 148] ^= 1;
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t members;
    std::string error;
  } cases[] = {
      {"bad header", bad, 3,
       "damaged archive: a block that is not a valid tar header ends the listing (3 members "
       "listed)"},
      {"cut inside a header", tar.substr(0, 4 * kMemberBlocks + 300), 4,
       "ends inside a block (4 members listed; it is cut short)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir / "a.tar";
    taz::test::write_file(path, c.bytes);
    RunResult r = taz_run({"info", path.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "format: POSIX Tar\ncompressed: no\nmembers: " + std::to_string(c.members) +
                         "\ntotal size: " + std::to_string(30000 * c.members) + "\n");
    EXPECT_EQ(r.err, "taz: " + path.string() + ": " + c.error + "\n");
    r = taz_run({"list", path.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, listing_lines(members, c.members));
    EXPECT_EQ(r.err, "taz: " + path.string() + ": " + c.error + "\n");
  }
}

// Data that ends right after a whole member, without the end-of-archive
// block, as GNU tar, bsdtar and python read it: every member, exit 0, and
// in list and info a warning on standard error.
TEST(ListingEnd, NoEndBlockIsAWarningAndExitZero) {
  TempDir dir;
  const std::vector<TarMember> members = five_members();
  const std::string tar = taz::test::tar_archive(members);
  const std::string no_end = tar.substr(0, tar.size() - 1024);
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    const auto path = dir / (compressed ? "a.tar.Z" : "a.tar");
    taz::test::write_file(path, compressed ? taz::test::compress_bytes(no_end) : no_end);
    const std::string warning = "taz: warning: " + path.string() +
                                ": ends without the end-of-archive block (5 members listed)\n";
    RunResult r = taz_run({"list", path.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, listing_lines(members, 5));
    EXPECT_EQ(r.err, warning);
    r = taz_run({"info", path.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("members: 5\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, warning);
    r = taz_run({"extract", path.string(), "4"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, members[4].data);
    // extract --all restores through libarchive, which reads such an
    // archive without a word.
    r = taz_run({"extract", path.string(), "--all", "-C", (dir / "out").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(taz::test::read_file(dir / "out" / "m4"), members[4].data);
    fs::remove_all(dir / "out");
  }
}

// An intact archive of more members than the member index numbers: the
// message says the first 65535 are there and why the listing stops.
TEST(ListingEnd, MoreThan65535Members) {
  TempDir dir;
  std::vector<TarMember> members;
  for (int i = 0; i < 65536; ++i)
    members.push_back({.name = std::string("f").append(std::to_string(i))});
  members[65534].data = "last";
  const auto path = dir / "many.tar";
  taz::test::write_file(path, taz::test::tar_archive(members, false));
  const std::string error = "taz: " + path.string() +
                            ": has more than 65535 members: the first 65535 are listed and "
                            "extractable (the member index is 16 bits)\n";
  RunResult r = taz_run({"info", path.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "format: Tar\ncompressed: no\nmembers: 65535\ntotal size: 4\n");
  EXPECT_EQ(r.err, error);
  r = taz_run({"extract", path.string(), "65534"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "last");

  // The member past the limit: neither its index nor its name reaches it,
  // and the message says why; --all restores it.
  const std::string prefix = "taz: " + path.string() + ": ";
  const std::string remedy = "; extract --all restores every member\n";
  r = taz_run({"extract", path.string(), "65535"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix +
                       "member 65535 lies past the 65535-member limit of the listing (the member "
                       "index is 16 bits)" +
                       remedy);
  r = taz_run({"extract", path.string(), "--name", "f65535"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, prefix +
                       "no member named 'f65535' among the 65535 the listing holds; a member past "
                       "the 65535-member limit of the listing cannot be extracted alone" +
                       remedy);
  r = taz_run({"extract", path.string(), "--all", "-C", (dir / "out").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / "out" / "f65535"));
  EXPECT_EQ(taz::test::read_file(dir / "out" / "f65534"), "last");
}

// Members named by GNU long-name and pax headers are written under their
// real names, also two whose first 100 bytes are the same.
TEST(ListingEnd, ExtractAllWritesLongNamesAsTheyAre) {
  TempDir dir;
  const std::string stem = std::string(60, 'd') + "/" + std::string(60, 'e');
  const std::string first = stem + "/first_of_two.txt";
  const std::string second = stem + "/second_of_two.txt";
  const std::string pax_path = std::string(120, 'p') + "/" + std::string(150, 'q');  // 271 bytes
  const std::string pax_records = [&] {
    // "LENGTH path=VALUE\n", LENGTH counting itself.
    const std::string body = " path=" + pax_path.substr(0, 200) + "\n";
    return std::to_string(body.size() + 3) + body;
  }();
  std::string tar = taz::test::tar_archive(
      {{.name = "././@LongLink", .data = first + std::string(1, '\0'), .type = 'L'},
       {.name = first.substr(0, 100), .data = "one"},
       {.name = "././@LongLink", .data = second + std::string(1, '\0'), .type = 'L'},
       {.name = second.substr(0, 100), .data = "two"},
       {.name = "PaxHeader/x", .data = pax_records, .type = 'x'},
       {.name = "cut-name", .data = "three"}},
      false);
  const auto path = dir / "long.tar";
  taz::test::write_file(path, tar);
  RunResult r = taz_run({"extract", path.string(), "--all", "-C", (dir / "out").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(taz::test::read_file(dir / "out" / first), "one");
  EXPECT_EQ(taz::test::read_file(dir / "out" / second), "two");
  EXPECT_EQ(taz::test::read_file(dir / "out" / pax_path.substr(0, 200)), "three");
  r = taz_run({"list", path.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(" " + first + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" " + second + "\n"), std::string::npos) << r.out;
}

}  // namespace
