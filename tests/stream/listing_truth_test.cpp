// The listing tells the truth: members are named by their long-name and pax
// headers, also across stops and restores, and a compressed archive cut
// anywhere ends in failure after exactly the members it holds whole.
#include <gtest/gtest.h>

#include "lzw_encoder.h"
#include "stream_fixtures.h"

namespace taz::test {
namespace {

using std::string_literals::operator""s;

// A path of length bytes: directories of 40 characters and a file name.
std::string PathOf(size_t length, char letter) {
  std::string path;
  while (path.size() + 41 < length) path += std::string(40, letter) + "/";
  path += std::string(length - path.size(), static_cast<char>(letter + 1));
  return path;
}

// A member under a long name, as GNU tar writes it: a long-name header
// whose data is the name and a NUL, then the member's header with the name
// cut to 100 bytes.
std::vector<Member> Gnu(const std::string& name, size_t size, uint32_t seed, bool posix) {
  return {Entry("././@LongLink", 'L', posix, name + '\0'),
          Shown(File(name.substr(0, 100), size, seed, posix), name.substr(0, 255))};
}

// The same as a pax writer does it: an extended header holding a path.
std::vector<Member> Pax(const std::string& name, size_t size, uint32_t seed, bool posix,
                        const std::string& before = {}) {
  return {Entry("PaxHeader/member", 'x', posix,
                before + PaxRecord("mtime", "1700000000.25") + PaxRecord("path", name)),
          Shown(File("cut-" + std::to_string(seed), size, seed, posix), name.substr(0, 255))};
}

void Append(std::vector<Member>& to, const std::vector<Member>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

std::string ShownName(const Member& m) { return m.shown.empty() ? m.entry.name : m.shown; }

std::vector<std::string> Names(const std::vector<Record>& records) {
  std::vector<std::string> names;
  for (const Record& r : records) names.push_back(r.texts.at(0));
  return names;
}

// Every length through both kinds of extension header, with the cases
// around them: two names alike in their first 100 bytes, a later long name
// over an earlier one, a pax path over a long name, a name used up by a
// directory, a megabyte of attributes before a path, and malformed records.
std::vector<Member> LongNameMembers(bool posix) {
  std::vector<Member> m;
  uint32_t seed = 1;
  for (size_t length : {99, 100, 101, 255, 256, 300}) {
    Append(m, Gnu(PathOf(length, 'a'), 100 + length, seed++, posix));
    Append(m, Pax(PathOf(length, 'k'), 700 + length, seed++, posix));
  }
  const std::string shared = std::string(100, 's');
  Append(m, Gnu(shared + "/one", 10, seed++, posix));
  Append(m, Gnu(shared + "/two", 20, seed++, posix));
  // A long name then another: the second names the member.
  m.push_back(Entry("././@LongLink", 'L', posix, "first/long/name"s + '\0'));
  Append(m, Gnu("second/long/name", 30, seed++, posix));
  // Of two pax headers the later path wins; an empty path changes nothing.
  m.push_back(Entry("PaxHeader/1", 'x', posix, PaxRecord("path", "earlier/pax")));
  m.push_back(Entry("PaxHeader/2", 'x', posix, PaxRecord("path", "later/pax")));
  m.push_back(Entry("PaxHeader/3", 'x', posix, PaxRecord("path", "")));
  m.push_back(Shown(File("own-0", 35, seed++, posix), "later/pax"));
  // A pax path wins over a long name after it.
  m.push_back(Entry("PaxHeader/p", 'x', posix, PaxRecord("path", "pax/wins")));
  m.push_back(Entry("././@LongLink", 'L', posix, "gnu/loses"s + '\0'));
  m.push_back(Shown(File("own-name", 40, seed++, posix), "pax/wins"));
  // A long link name and a global header name nothing.
  m.push_back(Entry("././@LongLink", 'K', posix, "link/target"s + '\0'));
  m.push_back(Entry("pax_global_header", 'g', posix, PaxRecord("path", "global")));
  m.push_back(File("plain-after-K-and-g", 50, seed++, posix));
  // A directory uses up the name before it.
  Append(m, Gnu("a/long/directory/", 0, seed++, posix));
  m.back().entry.type = '5';
  m.push_back(File("after-the-directory", 60, seed++, posix));
  Append(m, Pax("after/a/megabyte", 70, seed++, posix,
                PaxRecord("SCHILY.xattr.user.big", std::string(1 << 20, 'v'))));
  // A record that does not parse ends the reading: the path before it
  // stands; with none before it the member keeps its own name.
  m.push_back(Entry("PaxHeader/bad", 'x', posix, PaxRecord("path", "read/before") + "9 bad\n"));
  m.push_back(Shown(File("own-1", 80, seed++, posix), "read/before"));
  m.push_back(Entry("PaxHeader/bad", 'x', posix, "99 path=past/the/data\n"));
  m.push_back(File("own-2", 90, seed++, posix));
  // A long name with nothing after it but the end of the archive.
  m.push_back(Entry("././@LongLink", 'L', posix, "names/nothing"s + '\0'));
  return m;
}

TEST(LongNames, NameTheMemberAfterThem) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.what);
    const std::vector<Member> members = LongNameMembers(v.posix);
    Bytes archive = Build(members);
    if (v.bits != 0) TAZ_COMPRESS_OR_SKIP(archive, Build(members), v.bits);
    Session s;
    ASSERT_EQ(0, s.Open(archive, TypeOf(archive)));
    EXPECT_EQ(0, s.Read());
    EXPECT_EQ(0u, s.recorder.Count(SO_ABORT));
    const std::vector<Member> listed = Listed(members);
    std::vector<std::string> want;
    for (const Member& m : listed) want.push_back(ShownName(m));
    EXPECT_EQ(want, Names(Records(s.recorder.events)));
    // The location table keeps where each member's headers begin: the
    // extraction by index reads them again and gives its bytes.
    for (uint32_t i = 0; i < listed.size(); ++i) {
      Session::Extraction x = s.Extract(i);
      EXPECT_EQ(0, x.result) << want[i];
      EXPECT_EQ(ToBytes(listed[i].data), x.bytes) << want[i];
    }
  }
}

// Lists in calls that stop at every k-th break 5 or 9, saving the position
// at each; returns the names and the saves (with the index each comes before).
std::vector<std::string> ListInSteps(Session& s, size_t k,
                                     std::vector<std::vector<uint8_t>>* saves) {
  size_t seen = 0;
  s.recorder.answer = [&](uint32_t type, size_t) {
    if (type == 5) saves->push_back(s.GetData());
    return ++seen % k == 0 ? 1u : 0u;
  };
  s.recorder.Clear();
  for (int calls = 0; calls < 1000; ++calls) {
    size_t before = s.recorder.events.size();
    EXPECT_EQ(0, s.Read());
    std::vector<Event> tail(s.recorder.events.begin() + static_cast<long>(before),
                            s.recorder.events.end());
    std::vector<uint32_t> breaks = Breaks(tail);
    if (breaks.empty() || breaks.back() == 2) break;
  }
  s.recorder.answer = nullptr;
  return Names(Records(s.recorder.events));
}

TEST(LongNames, SameNamesAfterAStopAtAnyBreakAndAnyRestore) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.what);
    std::vector<Member> members = LongNameMembers(v.posix);
    members.pop_back();  // no long name at the end: every call ends with 0
    // Enough data for save points in a compressed archive.
    for (uint32_t i = 0; i < 6; ++i) {
      Append(members, Gnu(PathOf(150 + i, 'w'), 30000, 100 + i, v.posix));
    }
    Bytes archive = Build(members);
    if (v.bits != 0) TAZ_COMPRESS_OR_SKIP(archive, Build(members), v.bits);
    Session whole;
    ASSERT_EQ(0, whole.Open(archive, TypeOf(archive)));
    ASSERT_EQ(0, whole.Read());
    const std::vector<std::string> all = Names(Records(whole.recorder.events));
    ASSERT_EQ(Listed(members).size(), all.size());

    for (size_t k : {1, 2, 3}) {
      Session s;
      ASSERT_EQ(0, s.Open(archive, TypeOf(archive)));
      std::vector<std::vector<uint8_t>> saves;
      EXPECT_EQ(all, ListInSteps(s, k, &saves)) << "stopping every " << k;
      if (k != 1) continue;
      // Restoring the position saved at each break lists the same names
      // from the member after it on.
      ASSERT_EQ(all.size(), saves.size());
      for (size_t from : {size_t{0}, size_t{1}, all.size() / 2, all.size() - 1, size_t{4}}) {
        s.SetData(saves[from]);
        s.recorder.Clear();
        EXPECT_EQ(0, s.Read());
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(from) + 1, all.end()),
                  Names(Records(s.recorder.events)))
            << "from the save after record " << from;
      }
    }
  }
}

// Five members of 30000 bytes, compressed and cut at every byte: the
// members whose data and padding the cut still holds are listed, then the
// listing fails with break 2 and result 1 unless the end-of-archive block
// came through whole; the members listed extract whole.
TEST(CutArchive, EveryCutOfAFiveMemberCompressedArchive) {
  std::vector<Member> members;
  for (uint32_t i = 0; i < 5; ++i) {
    std::string text;
    for (uint32_t line = 0; text.size() < 30000; ++line) {
      text += "member " + std::to_string(i) + " line " + std::to_string(line * 7919 % 10007) + "\n";
    }
    members.push_back(File(std::string("m").append(std::to_string(i)), 0, 0));
    members.back().data = text.substr(0, 30000);
  }
  const Bytes tar = Build(members);
  LzwOptions options;
  options.log_codes = true;
  options.max_width = 12;  // a full table and its clear codes within the archive
  options.clear_every = 3000;
  const LzwStream z = LzwCompress(tar, options);
  ASSERT_EQ(tar.size(), z.decoded_size);
  const size_t member_span = 512 + 30208;
  const size_t end_block = 5 * member_span;

  // The decoded bytes a cut after `bytes` bytes still gives: those of the
  // codes whose bits all arrived, and at most those of the one code cut.
  auto decoded = [&](size_t bytes, bool with_cut_code) {
    uint64_t out = 0;
    for (const CodeInfo& c : z.code_log) {
      const bool whole = c.start_bit + static_cast<uint64_t>(c.width) <= bytes * 8;
      if (!whole && !(with_cut_code && c.start_bit < bytes * 8)) break;
      if (c.decoded_end != 0) out = c.decoded_end;
      if (!whole) break;
    }
    return out;
  };
  auto listed = [&](uint64_t data) { return std::min<uint64_t>(5, data / member_span); };

  size_t checked = 0;
  for (size_t cut = kCompressHeaderSize + 1; cut < z.bytes.size(); ++cut) {
    const uint64_t low = decoded(cut, false), high = decoded(cut, true);
    // A cut inside the last code of a member's padding is left out: whether
    // that code counts is the decoder's reading of a cut code.
    if (listed(low) != listed(high) || (low < end_block + 512) != (high < end_block + 512)) {
      continue;
    }
    // Less than the first header makes a lone compressed file at open.
    if (low < 512) continue;
    const Bytes bytes(z.bytes.begin(), z.bytes.begin() + static_cast<long>(cut));
    Session s;
    ASSERT_EQ(0, s.Open(bytes, VW_TYPE_UNIX_COMPRESS)) << cut;
    const int32_t result = s.Read();
    const std::vector<Record> records = Records(s.recorder.events);
    const bool whole_end_block = low >= end_block + 512;
    ASSERT_EQ(whole_end_block ? 0 : 1, result) << "cut at " << cut << " of " << z.bytes.size();
    ASSERT_EQ(listed(low), records.size()) << "cut at " << cut;
    ASSERT_EQ(0u, s.recorder.Count(SO_ABORT)) << "cut at " << cut;
    std::vector<uint32_t> breaks = Breaks(s.recorder.events);
    ASSERT_EQ(2u, breaks.back()) << "cut at " << cut;
    // The last member listed extracts whole at every cut; all of them at
    // some.
    for (size_t i = 0; i < records.size(); ++i) {
      if (i + 1 != records.size() && cut % 101 != 0) continue;
      Session::Extraction x = s.Extract(static_cast<uint32_t>(i));
      ASSERT_EQ(0, x.result) << "cut at " << cut << " member " << i;
      ASSERT_EQ(ToBytes(members[i].data), x.bytes) << "cut at " << cut << " member " << i;
    }
    ++checked;
  }
  EXPECT_GT(checked, z.bytes.size() * 9 / 10);
}

}  // namespace
}  // namespace taz::test
