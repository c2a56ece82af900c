// GNU sparse members: the map readers on their own, and hand-made archives
// in each form, sound and damaged, through the listing and the extraction.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "linked_filter.h"
#include "sparse_map.h"
#include "tar_builder.h"

namespace taz::test {
namespace {

using Map = std::vector<std::pair<uint64_t, uint64_t>>;

// Feeds a whole map, in the order given, into a fresh sink. With the default arguments there is no
// cache to fill, so such a call exercises the running checks and totals alone.
SparseSink Taken(const Map& entries, SparseExtent* cache = nullptr, uint32_t capacity = 0,
                 uint32_t skip = 0) {
  SparseSink sink;
  BeginSparseSink(&sink, cache, capacity, skip);
  for (auto [offset, length] : entries) AddSparseEntry(&sink, offset, length);
  return sink;
}

// A map fits when no entry starts before the end of the one before it, no entry ends past the real
// size, the lengths add up to exactly the stored byte count, and the real size is below 2^32.
// Zero-length entries are allowed as markers, but their offsets must still lie within the real
// size.
TEST(SparseSink, EntriesInOrderWithinTheRealSizeHoldingTheStoredBytes) {
  struct Case {
    const char* what;
    Map map;
    // The real size counts the expanded file, holes included; stored counts the data bytes held in
    // the archive. For {10, 5}, {100, 7}, {200, 0} the lengths give 5 + 7 + 0 = 12 stored bytes in
    // a file of 200. For {100, 50}, {120, 5} the sum of 55 is right, but the first entry runs to
    // 150 and so covers offset 120.
    uint64_t real, stored;
    bool fits;
  } cases[] = {
      {"two stretches and the end marker", {{10, 5}, {100, 7}, {200, 0}}, 200, 12, true},
      {"adjacent stretches", {{0, 5}, {5, 5}}, 10, 10, true},
      {"all hole: no entries", {}, 4096, 0, true},
      {"all hole: a marker at the start and at the end", {{0, 0}, {4096, 0}}, 4096, 0, true},
      {"a stretch ending exactly at the real size", {{4000, 96}}, 4096, 96, true},
      {"offsets going back", {{100, 5}, {50, 5}}, 200, 10, false},
      {"overlapping the stretch before", {{100, 50}, {120, 5}}, 200, 55, false},
      {"past the real size", {{4000, 97}}, 4096, 97, false},
      {"an offset past the real size", {{5000, 0}}, 4096, 0, false},
      {"fewer bytes than stored", {{0, 5}}, 10, 6, false},
      {"more bytes than stored", {{0, 7}}, 10, 6, false},
      {"a real size of 2^32", {{0, 1}}, uint64_t{1} << 32, 1, false},
      {"a real size of 2^32 - 1", {{0xFFFFFFFEu, 1}}, 0xFFFFFFFFu, 1, true},
      {"an end past 2^32", {{0xFFFFFFFFu, 2}}, uint64_t{1} << 40, 2, false},
  };
  for (const Case& c : cases) {
    SparseSink sink = Taken(c.map);
    EXPECT_EQ(c.fits, SparseMapFits(&sink, c.real, c.stored)) << c.what;
  }
}

TEST(SparseSink, CacheKeepsTheEntriesAfterTheSkippedOnesAndNotesTheRest) {
  Map map;
  // Ten entries of 3 bytes at offsets 0, 10, ... 90: the lengths sum to 30 and the last one ends
  // at 93, which is why the map fits a real size of 100 with 30 bytes stored.
  for (uint64_t i = 0; i < 10; ++i) map.push_back({i * 10, 3});
  SparseExtent cache[4];
  // With nothing skipped, the four slots take offsets 0, 10, 20 and 30, and Full records that more
  // entries came than the cache could hold.
  SparseSink first = Taken(map, cache, 4, 0);
  EXPECT_EQ(4u, first.Held);
  EXPECT_EQ(1, first.Full);
  EXPECT_EQ(30u, cache[3].Offset);
  // All ten are checked and counted whatever the cache holds.
  EXPECT_EQ(10u, first.Entries);
  EXPECT_TRUE(SparseMapFits(&first, 100, 30));
  // Skipping 8 of the ten leaves the entries at 80 and 90, so two slots are used and Full stays 0.
  // This call writes over the same array, so the checks on the first filling have to stand above
  // it.
  SparseSink last = Taken(map, cache, 4, 8);
  EXPECT_EQ(2u, last.Held);
  EXPECT_EQ(0, last.Full);
  EXPECT_EQ(80u, cache[0].Offset);
  EXPECT_EQ(90u, cache[1].Offset);
  EXPECT_EQ(3u, cache[1].Length);
}

// A decimal list fed in pieces of every size: the entries, or nothing when
// the list is bad.
std::optional<Map> ListEntries(const std::string& text, bool counted, size_t piece,
                               uint32_t* taken = nullptr) {
  // Sixteen slots are more than the longest list in these tests needs, so Held covers the whole
  // map and the comparison misses no entry.
  SparseExtent cache[16];
  SparseSink sink;
  BeginSparseSink(&sink, cache, 16, 0);
  DecimalList list;
  // The counted form starts with a line giving the number of entries and puts a newline after
  // every number; the other form has no count and separates its numbers with commas.
  BeginDecimalList(&list, counted ? 1 : 0);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.data());
  uint32_t total = 0;
  // An empty text never enters this loop. For the comma form the result then rests on
  // EndDecimalList alone, which accepts it as a map with no entries.
  for (size_t at = 0; at < text.size(); at += piece) {
    uint32_t n = static_cast<uint32_t>(std::min(piece, text.size() - at));
    // The feed returns how many bytes it used, which can be fewer than n once the counted list is
    // complete. The sum over the pieces is therefore the length of the map text, whatever the
    // piece size.
    total += FeedDecimalList(&list, &sink, counted ? '\n' : ',', bytes + at, n);
    // A finished list must not be fed again: what follows the last number belongs to the padding
    // or the data, not to the map.
    if (list.Done != 0) break;
  }
  // No comma follows the last number of a comma list, so only this call can complete it. It is
  // also where a dangling offset such as "7" or a trailing comma as in "1,2," comes to light.
  if (!counted) EndDecimalList(&list, &sink);
  if (taken != nullptr) *taken = total;
  // A counted list can also fail without a bad character: "2\n0\n4096\n" promises two entries and
  // runs out after one, so Done is never set.
  if (sink.Bad != 0 || (counted && list.Done == 0)) return std::nullopt;
  Map out;
  for (uint32_t i = 0; i < sink.Held; ++i) out.push_back({cache[i].Offset, cache[i].Length});
  return out;
}

TEST(DecimalList, CommaSeparatedPairs) {
  struct Case {
    const char* text;
    // An empty Map and nullopt are different answers: the first is a sound list without entries,
    // the second a rejected one.
    std::optional<Map> want;
  } cases[] = {
      {"299008,4096,696320,4096,1048576,0", Map{{299008, 4096}, {696320, 4096}, {1048576, 0}}},
      {"", Map{}},
      {"0,0", Map{{0, 0}}},
      {"7", std::nullopt},                          // an offset without its length
      {"1,2,3", std::nullopt},                      // the same, later
      {"1,2,", std::nullopt},                       // a number with no digit
      {",1,2", std::nullopt},                       //
      {"1,,2", std::nullopt},                       //
      {"1, 2", std::nullopt},                       // not a digit
      {"1,-2", std::nullopt},                       //
      {"1,0x10", std::nullopt},                     //
      {"99999999999999999999999,1", std::nullopt},  // saturated: past any real size
  };
  for (const Case& c : cases) {
    // Pieces of 1, 2 and 3 bytes cut numbers and separators apart at different places, so a
    // half-read number has to survive from one feed to the next; 1000 hands over the whole text at
    // once.
    for (size_t piece : {1, 2, 3, 1000}) {
      EXPECT_EQ(c.want, ListEntries(c.text, false, piece)) << c.text << ", piece " << piece;
    }
  }
}

TEST(DecimalList, CountedLinesStopAfterTheLastEntry) {
  struct Case {
    std::string text;
    std::optional<Map> want;
    // In the first case the lines "2", "0", "4096", "20000" and "0" with their newlines take 2 + 2
    // + 5 + 6 + 2 = 17 bytes, and the 20 zero bytes after them stay untaken.
    uint32_t taken;  // bytes up to the newline after the last number
  } cases[] = {
      {"2\n0\n4096\n20000\n0\n" + std::string(20, '\0'), Map{{0, 4096}, {20000, 0}}, 17},
      {"0\nanything after", Map{}, 2},
      {"1\n5\n6\n7\n", Map{{5, 6}}, 6},
      {"2\n0\n4096\n", std::nullopt, 9},  // the map ends early
      {"1\n5\n6", std::nullopt, 5},       // its last number has no newline
      {"1\n5 \n6\n", std::nullopt, 4},    // not a digit
      {"#!gnu-sparse-format\n", std::nullopt, 1},
      {"\n", std::nullopt, 1},
  };
  for (const Case& c : cases) {
    for (size_t piece : {1, 4, 1000}) {
      uint32_t taken = 0;
      EXPECT_EQ(c.want, ListEntries(c.text, true, piece, &taken)) << c.text << ", piece " << piece;
      // The count is compared for sound lists, where it tells a reader where the map text stops; a
      // rejected list has no such point.
      if (c.want) {
        EXPECT_EQ(c.taken, taken) << c.text;
      }
    }
  }
}

// The text comes with an explicit length. Blanks, signs and letters are refused rather than
// skipped, and the result is 64 bits wide, so 2^32 parses here and is left for the size check to
// reject.
TEST(ParseDecimal, DigitsOnlyAtLeastOne) {
  uint64_t v = 0;
  EXPECT_TRUE(ParseDecimal("1048576", 7, &v));
  EXPECT_EQ(1048576u, v);
  EXPECT_TRUE(ParseDecimal("0", 1, &v));
  EXPECT_EQ(0u, v);
  EXPECT_FALSE(ParseDecimal("", 0, &v));
  EXPECT_FALSE(ParseDecimal("12a", 3, &v));
  EXPECT_FALSE(ParseDecimal(" 12", 3, &v));
  EXPECT_FALSE(ParseDecimal("+12", 3, &v));
  EXPECT_TRUE(ParseDecimal("4294967296", 10, &v));
  EXPECT_EQ(uint64_t{1} << 32, v);
}

// --- hand-made archives

std::string Octal(uint64_t v, size_t width = 12) {
  // One character less than the field width, which leaves the field's last byte free: 11 digits
  // for a 12-byte field. They hold values up to 2^33 - 1, enough for the 2^32 cases below; higher
  // bits would be dropped.
  std::string digits(width - 1, '0');
  // Fills from the right, three bits to a digit: 20000 becomes "00000047040".
  for (size_t i = width - 1; i-- > 0; v >>= 3) digits[i] = static_cast<char>('0' + (v & 7));
  return digits;
}

// Texts instead of numbers, so that a damaged case can put something like "0000000008x" into the
// field.
struct OldEntry {
  std::string offset, length;  // field texts; empty length: an empty slot
};
OldEntry E(uint64_t offset, uint64_t length) { return {Octal(offset), Octal(length)}; }

// An entry takes 24 bytes, a 12-byte offset followed by a 12-byte length. There is no check
// against the end of the block: the caller passes at most 4 entries for a header and 21 for an
// extension block.
void PutEntries(Block& b, size_t at, const std::vector<OldEntry>& entries) {
  for (size_t i = 0; i < entries.size(); ++i) {
    PutText(b, at + 24 * i, 12, entries[i].offset);
    PutText(b, at + 24 * i + 12, 12, entries[i].length);
  }
}

// An old GNU sparse member: up to 4 entries in its header, the rest in
// extension blocks of 21, then the stored bytes.
Bytes OldSparseMember(const std::string& name, const std::string& real_size_field,
                      std::vector<OldEntry> entries, const std::string& stored) {
  TarEntry e;
  e.name = name;
  e.type = 'S';
  // The ordinary size field counts the stored bytes, without the holes and without the extension
  // blocks; the expanded size has its own field at 483.
  e.size = stored.size();
  Block h = HeaderBlock(e);
  // The explicit length of 8 keeps the final zero byte in the string. The sixth character is a
  // blank, where the POSIX magic has a zero byte, and ListBetweenRegulars tells the two kinds
  // apart by it.
  PutText(h, tar::kMagic, 8, std::string("ustar  \0", 8));
  std::vector<OldEntry> in_header(
      entries.begin(), entries.begin() + static_cast<long>(std::min<size_t>(4, entries.size())));
  // Four entries of 24 bytes fill 386 to 481, directly before the flag at 482 that says whether an
  // extension block follows.
  PutEntries(h, 386, in_header);
  entries.erase(entries.begin(), entries.begin() + static_cast<long>(in_header.size()));
  h[482] = entries.empty() ? 0 : 1;
  PutText(h, 483, 12, real_size_field);
  // The tar checksum covers the whole header, so the block is sealed after its last field is
  // written; a later change would leave the sum stale.
  Seal(h);
  Bytes out(h.begin(), h.end());
  // Runs zero times when the header held every entry. Thirty entries split into 4 in the header,
  // then blocks of 21 and 5.
  while (!entries.empty()) {
    Block x{};
    size_t n = std::min<size_t>(21, entries.size());
    PutEntries(x, 0,
               std::vector<OldEntry>(entries.begin(), entries.begin() + static_cast<long>(n)));
    entries.erase(entries.begin(), entries.begin() + static_cast<long>(n));
    // 21 entries of 24 bytes end at 504, where this block's own flag announces another block. A
    // wrong flag would make a reader take data for map, or map for data.
    x[504] = entries.empty() ? 0 : 1;
    out.insert(out.end(), x.begin(), x.end());
  }
  out.insert(out.end(), stored.begin(), stored.end());
  // Rounds up to a whole number of 512-byte blocks with zeros, so that the next header starts on a
  // block boundary.
  out.resize((out.size() + 511) / 512 * 512, 0);
  return out;
}

std::string PaxRecord(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  // The length at the front of a record counts its own digits, so it is raised until it agrees
  // with itself. For GNU.sparse.size=20000 the body has 23 characters: the first try, 24, needs
  // two digits and gives 25, and 25 then holds.
  size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

// A pax header with these records, then a regular member.
Bytes PaxMember(const std::string& records, const std::string& name, const std::string& data) {
  TarWriter w;
  TarEntry x;
  x.name = "./PaxHeaders/" + name;
  // Type 'x' makes the records apply to the member that follows, so the two must stay next to each
  // other in this order.
  x.type = 'x';
  x.magic = kUstarMagic;
  w.Add(x, records);
  TarEntry m;
  m.name = name;
  m.magic = kUstarMagic;
  w.Add(m, data);
  return w.bytes();
}

Bytes Regular(const std::string& name, const std::string& data, bool posix) {
  TarEntry e;
  e.name = name;
  // Gives the neighbours the same magic as the member under test, so that an archive does not mix
  // the two kinds.
  if (posix) e.magic = kUstarMagic;
  TarWriter w;
  w.Add(e, data);
  return w.bytes();
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  // Two zero blocks mark the end of a tar archive.
  out.resize(out.size() + 1024, 0);
  return out;
}

// The real content of a map and its stored bytes.
Bytes Content(const Map& map, uint64_t real, const std::string& stored) {
  // Starts as all zeros, which is what the holes read as; the stretches are then laid over it. The
  // map must be sound, as neither copy range is checked here.
  Bytes out(real, 0);
  size_t from = 0;
  for (auto [offset, length] : map) {
    std::memcpy(out.data() + offset, stored.data() + from, length);
    // Stretches are stored back to back without their holes. With {100, 400}, {2000, 500} the
    // stored bytes 0 to 399 go to offset 100 and bytes 400 to 899 to offset 2000.
    from += length;
  }
  return out;
}

struct Listed {
  int32_t result = -1;
  std::vector<Record> records;
};

Listed ListArchive(Session& s, const Bytes& archive) {
  Listed out;
  EXPECT_EQ(0, s.Open(archive, VW_TYPE_TAR, "x"));
  // One listing may need several Read calls, as a call can return 0 before the end. The limit of
  // 100 keeps a listing that never reports its end from hanging the test.
  for (int call = 0; call < 100; ++call) {
    out.result = s.Read();
    // Stops on an abort or a nonzero result, and records emitted before that are still returned.
    // The damaged-map test relies on this to see the member listed ahead of the failure.
    if (s.recorder.Count(SO_ABORT) != 0 || out.result != 0) break;
    bool ended = false;
    for (const Event& e : s.recorder.events) {
      ended |= e.id == SO_EMIT_BREAK && e.args.at(0) == SO_BREAK_END_OF_LISTING;
    }
    if (ended) break;
  }
  out.records = Records(s.recorder.events);
  return out;
}

// The member between two regular files of its archive's kind, listed: what
// comes after a sparse member shows whether its data was passed over right.
Listed ListBetweenRegulars(Session& s, const Bytes& member) {
  // The first block decides: for a pax member that is its 'x' header, which carries the POSIX
  // magic with a zero byte here.
  const bool posix = member[tar::kMagic + 5] == 0;
  return ListArchive(
      s, Join({Regular("before", "12345", posix), member, Regular("after", "abcdef", posix)}));
}

TEST(SparseArchives, EachFormListsItsRealNameAndSizeAndExtractsItsContent) {
  const std::string stored = Filler(5000, 3) + Filler(600, 4);
  // 5600 stored bytes expand to 20000, with holes from 5000 to 9000 and from 9600 to the end. The
  // closing {20000, 0} holds no data and marks the end of the trailing hole.
  const Map map{{0, 5000}, {9000, 600}, {20000, 0}};
  const Bytes content = Content(map, 20000, stored);
  std::vector<OldEntry> old_entries;
  for (auto [o, l] : map) old_entries.push_back(E(o, l));
  // A map of 30 entries, most of them in extension blocks.
  Map long_map;
  std::string long_stored;
  for (uint64_t i = 0; i < 30; ++i) {
    // The last stretch ends at 29600 while the real size is 30000, so this map leaves its trailing
    // hole without an end marker.
    long_map.push_back({i * 1000 + 500, 100});
    long_stored += Filler(100, static_cast<uint32_t>(i));
  }
  std::vector<OldEntry> long_entries;
  for (auto [o, l] : long_map) long_entries.push_back(E(o, l));
  std::string map_text = "3\n0\n5000\n9000\n600\n20000\n0\n";
  // In form 1.0 the map is part of the member's data and is padded to a full block; the stored
  // bytes start right behind it, so the member's size is 512 + 5600.
  map_text.resize(512, '\0');

  struct Case {
    const char* what;
    Bytes member;
    // The name the listing should show. Where a GNU.sparse.name record is present it differs from
    // the name in the member's own header.
    std::string name;
    Bytes content;
  } cases[] = {
      {"old GNU, map in the header", OldSparseMember("old", Octal(20000), old_entries, stored),
       "old", content},
      {"old GNU, map in two extension blocks",
       OldSparseMember("long", Octal(30000), long_entries, long_stored), "long",
       Content(long_map, 30000, long_stored)},
      {"old GNU, real size in base-256",
       OldSparseMember("b256", std::string("\x80\0\0\0\0\0\0\0\0\0\x4E\x20", 12), old_entries,
                       stored),
       "b256", content},
      {"pax 0.0",
       PaxMember(
           PaxRecord("GNU.sparse.size", "20000") + PaxRecord("GNU.sparse.numblocks", "3") +
               PaxRecord("GNU.sparse.offset", "0") + PaxRecord("GNU.sparse.numbytes", "5000") +
               PaxRecord("GNU.sparse.offset", "9000") + PaxRecord("GNU.sparse.numbytes", "600") +
               PaxRecord("GNU.sparse.offset", "20000") + PaxRecord("GNU.sparse.numbytes", "0"),
           "p00", stored),
       "p00", content},
      {"pax 0.1, the sparse name wins over the path",
       PaxMember(PaxRecord("path", "not/this") + PaxRecord("GNU.sparse.size", "20000") +
                     PaxRecord("GNU.sparse.name", "dir/p01") +
                     PaxRecord("GNU.sparse.map", "0,5000,9000,600,20000,0") +
                     PaxRecord("path", "nor/this"),
                 "GNUSparseFile.1/p01", stored),
       "dir/p01", content},
      {"pax 1.0",
       PaxMember(PaxRecord("GNU.sparse.major", "1") + PaxRecord("GNU.sparse.minor", "0") +
                     PaxRecord("GNU.sparse.name", "p10") +
                     PaxRecord("GNU.sparse.realsize", "20000"),
                 "GNUSparseFile.1/p10", map_text + stored),
       "p10", content},
      {"pax 1.0, all hole",
       PaxMember(PaxRecord("GNU.sparse.major", "1") + PaxRecord("GNU.sparse.minor", "0") +
                     PaxRecord("GNU.sparse.realsize", "70000"),
                 "hole", std::string("1\n70000\n0\n").append(502, '\0')),
       "hole", Bytes(70000, 0)},
  };
  for (const Case& c : cases) {
    Session s(LinkedFilter());
    Listed l = ListBetweenRegulars(s, c.member);
    EXPECT_EQ(0, l.result) << c.what;
    // An assertion, because the lines below index three records.
    ASSERT_EQ(3u, l.records.size()) << c.what;
    EXPECT_EQ("before", l.records[0].texts.at(0)) << c.what;
    EXPECT_EQ(c.name, l.records[1].texts.at(0)) << c.what;
    EXPECT_EQ(c.content.size(), l.records[1].Size()) << c.what;
    EXPECT_EQ("after", l.records[2].texts.at(0)) << c.what;
    // Extracting 1, then 2, then 0 goes forward and back, so an extraction cannot lean on where
    // the previous one left off.
    Session::Extraction x = s.Extract(1);
    EXPECT_EQ(0, x.result) << c.what;
    EXPECT_TRUE(x.bytes == c.content) << c.what << ": " << x.bytes.size() << " bytes";
    EXPECT_TRUE(s.Extract(2).bytes == ToBytes("abcdef")) << c.what;
    EXPECT_TRUE(s.Extract(0).bytes == ToBytes("12345")) << c.what;
  }
}

// A listing that stops after every record, saves its position after the
// sparse member, extracts it and goes on from the saved position: the
// member after it is the next record, whichever form the member has.
TEST(SparseArchives, ListingStoppedAndRestoredAroundASparseMember) {
  const std::string stored = Filler(900, 5);
  std::string map_text = "2\n100\n400\n2000\n500\n";
  map_text.resize(512, '\0');
  // The same map and content in three forms, so one expected result serves for all of them.
  const Bytes members[] = {
      OldSparseMember("s", Octal(3000), {E(100, 400), E(2000, 500)}, stored),
      PaxMember(PaxRecord("GNU.sparse.size", "3000") + PaxRecord("GNU.sparse.name", "s") +
                    PaxRecord("GNU.sparse.map", "100,400,2000,500"),
                "GNUSparseFile.7/s", stored),
      PaxMember(PaxRecord("GNU.sparse.major", "1") + PaxRecord("GNU.sparse.minor", "0") +
                    PaxRecord("GNU.sparse.name", "s") + PaxRecord("GNU.sparse.realsize", "3000"),
                "GNUSparseFile.7/s", map_text + stored),
  };
  const Bytes content = Content({{100, 400}, {2000, 500}}, 3000, stored);
  for (const Bytes& member : members) {
    const bool posix = member[tar::kMagic + 5] == 0;
    Session s(LinkedFilter());
    s.recorder.answer = [](uint32_t, size_t) { return 1u; };
    ASSERT_EQ(0, s.Open(Join({Regular("before", "1", posix), member, Regular("after", "2", posix)}),
                        VW_TYPE_TAR));
    ASSERT_EQ(0, s.Read());
    ASSERT_EQ(0, s.Read());
    // Taken between the second and third Read. The third then moves the listing on, so going back
    // to this point later is a real change of position.
    const std::vector<uint8_t> after_sparse = s.GetData();
    ASSERT_EQ(0, s.Read());
    std::vector<Record> records = Records(s.recorder.events);
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ("s", records[1].texts.at(0));
    EXPECT_EQ(3000u, records[1].Size());
    EXPECT_TRUE(s.Extract(1).bytes == content);
    s.SetData(after_sparse);
    // Drops the three earlier records, so that exactly one afterwards proves the restored listing
    // neither repeats the sparse member nor skips the next one.
    s.recorder.Clear();
    ASSERT_EQ(0, s.Read());
    records = Records(s.recorder.events);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("after", records[0].texts.at(0));
    // Index 2 still counts from the start of the archive, although the restored listing emitted
    // just one record.
    EXPECT_TRUE(s.Extract(2).bytes == ToBytes("2"));
  }
}

TEST(SparseArchives, ADamagedMapEndsTheListingAtItsMember) {
  const std::string stored = Filler(700, 9);
  auto pax00 = [&](const std::string& records) { return PaxMember(records, "p", stored); };
  const std::string size = PaxRecord("GNU.sparse.size", "1000");
  // A single stretch from 100 to 800 holds all 700 stored bytes within a real size of 1000. This
  // pair is sound in itself, so the cases can add or leave out something around it.
  const std::string pair =
      PaxRecord("GNU.sparse.offset", "100") + PaxRecord("GNU.sparse.numbytes", "700");
  auto pax10 = [&](const std::string& map, const std::string& realsize = "1000") {
    return PaxMember(PaxRecord("GNU.sparse.major", "1") + PaxRecord("GNU.sparse.minor", "0") +
                         PaxRecord("GNU.sparse.realsize", realsize),
                     "p", map + stored);
  };
  std::string good_map = "1\n100\n700\n";
  good_map.resize(512, '\0');
  // The faults are arithmetic as well as textual. In the case of offsets going back, 350 + 350
  // matches the 700 stored bytes, so the order alone is wrong; a stretch at 400 of length 700 ends
  // at 1100, past the real size of 1000.
  struct Case {
    const char* what;
    Bytes member;
  } cases[] = {
      {"old: offsets going back",
       OldSparseMember("s", Octal(1000), {E(500, 350), E(100, 350)}, stored)},
      {"old: overlapping stretches",
       OldSparseMember("s", Octal(1000), {E(0, 400), E(300, 300)}, stored)},
      {"old: a stretch past the real size",
       OldSparseMember("s", Octal(1000), {E(400, 700)}, stored)},
      {"old: fewer bytes than stored", OldSparseMember("s", Octal(1000), {E(0, 699)}, stored)},
      {"old: an offset that is no number",
       OldSparseMember("s", Octal(1000), {{"0000000008x", Octal(700)}}, stored)},
      {"old: a real size that is no number",
       OldSparseMember("s", "00000001z00", {E(0, 700)}, stored)},
      {"old: a real size of 2^32",
       OldSparseMember("s", Octal(uint64_t{1} << 32), {E(0, 700)}, stored)},
      {"old: an extension block past 2^32",
       OldSparseMember(
           "s", Octal(1000),
           {E(0, 100), E(100, 100), E(200, 100), E(300, 100), E(400, 300), E(0xFFFFFFFFull, 2)},
           stored)},
      {"0.0: no real size", pax00(pair)},
      {"0.0: a real size of 2^32", pax00(PaxRecord("GNU.sparse.size", "4294967296") + pair)},
      {"0.0: a numbytes without its offset", pax00(size + PaxRecord("GNU.sparse.numbytes", "700"))},
      {"0.0: an offset without its numbytes",
       pax00(size + pair + PaxRecord("GNU.sparse.offset", "900"))},
      {"0.0: a number with a sign", pax00(size + PaxRecord("GNU.sparse.offset", "+100") +
                                          PaxRecord("GNU.sparse.numbytes", "700"))},
      {"0.0: numblocks says two", pax00(size + PaxRecord("GNU.sparse.numblocks", "2") + pair)},
      {"0.0: a broken record after the map", pax00(size + pair + "9 x=1\n")},
      {"0.1: an odd count of numbers", pax00(size + PaxRecord("GNU.sparse.map", "100,700,900"))},
      {"0.1: not a number", pax00(size + PaxRecord("GNU.sparse.map", "100,7e2"))},
      {"1.0: not a number in the map", pax10(std::string("1\n100\n7o0\n").append(501, '\0'))},
      {"1.0: the map runs past the data", pax10(std::string("2\n100\n700\n"))},
      {"1.0: a map of more bytes than stored",
       pax10(std::string("1\n100\n800\n").append(501, '\0'))},
      {"1.0: a real size of 2^32", pax10(good_map, "4294967296")},
      {"1.0: a major of 2",
       PaxMember(PaxRecord("GNU.sparse.major", "2") + PaxRecord("GNU.sparse.minor", "0") +
                     PaxRecord("GNU.sparse.realsize", "1000"),
                 "p", good_map + stored)},
      {"1.0 and a 0.x map", PaxMember(PaxRecord("GNU.sparse.major", "1") +
                                          PaxRecord("GNU.sparse.minor", "0") + size + pair,
                                      "p", good_map + stored)},
  };
  for (const Case& c : cases) {
    Session s(LinkedFilter());
    Listed l = ListBetweenRegulars(s, c.member);
    // A bad map is reported as a failed Read, not as an abort, and neither the damaged member nor
    // the file after it is listed.
    EXPECT_EQ(1, l.result) << c.what;
    EXPECT_EQ(0u, s.recorder.Count(SO_ABORT)) << c.what;
    ASSERT_EQ(1u, l.records.size()) << c.what;
    EXPECT_EQ("before", l.records[0].texts.at(0)) << c.what;
    // The failure does not spoil what came before: the file already listed can still be extracted.
    EXPECT_TRUE(s.Extract(0).bytes == ToBytes("12345")) << c.what;
    EXPECT_TRUE(s.Extract(1).aborted) << c.what << ": nothing listed at index 1";
  }
}

// A sparse member of a plain archive cut inside its stored bytes: the
// bytes before the cut are the real ones, and the extraction fails.
TEST(SparseArchives, DataCutInsideAStretchFailsAfterTheTrueBytes) {
  const std::string stored = Filler(3000, 7);
  const Map map{{1000, 1000}, {5000, 2000}};
  Bytes archive = OldSparseMember("cut", Octal(8000), {E(1000, 1000), E(5000, 2000)}, stored);
  // The cut leaves 2048 of the 3000 stored bytes: all 1000 of the first stretch and 1048 of the
  // second, so true content is known up to offset 5000 + 1048 = 6048.
  archive.resize(512 + 2048);  // the header and four of the six blocks
  Session s(LinkedFilter());
  Listed l = ListArchive(s, archive);
  ASSERT_EQ(1u, l.records.size());
  EXPECT_EQ(8000u, l.records[0].Size());
  Session::Extraction x = s.Extract(0);
  EXPECT_EQ(1, x.result);
  const Bytes whole = Content(map, 8000, stored);
  // Must hold before the comparison below, which walks the whole of x.bytes and would run past the
  // end of a shorter expected buffer.
  ASSERT_LT(x.bytes.size(), whole.size());
  // The first stretch and both holes before offset 5000 need no missing data, so they have to be
  // written; how much of the broken stretch follows is left open.
  EXPECT_GE(x.bytes.size(), 5000u);
  EXPECT_TRUE(std::equal(x.bytes.begin(), x.bytes.end(), whole.begin()));
}

TEST(SparseArchives, ProgressRisesToTheEndAndAStopIsHeard) {
  const std::string stored = Filler(100, 2);
  // Just 100 of the 100000 bytes are stored, between holes of 50000 and 49900, so progress has to
  // advance while zeros are written and not merely as archive data is read.
  Bytes archive =
      Join({OldSparseMember("h", Octal(100000), {E(50000, 100), E(100000, 0)}, stored)});
  Session s(LinkedFilter());
  ASSERT_EQ(1u, ListArchive(s, archive).records.size());
  Session::Extraction x = s.Extract(0);
  EXPECT_EQ(0, x.result);
  EXPECT_EQ(100000u, x.bytes.size());
  ASSERT_GE(x.percents.size(), 3u);
  EXPECT_EQ(0u, x.percents.front());
  EXPECT_EQ(100u, x.percents.back());
  EXPECT_TRUE(std::is_sorted(x.percents.begin(), x.percents.end()));
  // Stopped at the third progress call: three writes, then the final 100.
  Session::Extraction stopped = s.Extract(0, 2);
  // The stop index counts from 0, so 2 is the third call. A stop gives result 1, like a failed
  // extraction, and still closes with 100 percent.
  EXPECT_EQ(1, stopped.result);
  EXPECT_EQ(3u, stopped.writes.size());
  EXPECT_EQ(100u, stopped.percents.back());
  // A write that takes less than offered fails the extraction at once.
  Session::Extraction refused = s.Extract(
      0, -1, [](size_t index, uint32_t offered) { return index == 1 ? offered - 1 : offered; });
  EXPECT_EQ(1, refused.result);
  // The second write, index 1, takes one byte too few, and no third write is offered after it.
  EXPECT_EQ(2u, refused.writes.size());
}

}  // namespace
}  // namespace taz::test
