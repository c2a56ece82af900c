// What the archive says about a member wins over its header's fields: pax
// records, entries that carry no data, contiguous files, names cut to 255
// bytes, owner names by the header's kind, and compressed files that begin
// with zeros.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <span>

#include "stream_fixtures.h"

namespace taz::test {
namespace {

// The packed date of a civil date and time: time word, date word, each low
// byte first.
std::string Packed(uint32_t year, uint32_t month, uint32_t day, uint32_t hour = 0,
                   uint32_t minute = 0, uint32_t second = 0) {
  const uint32_t time = hour << 11 | minute << 5 | second / 2;
  const uint32_t date = (year - 1980) << 9 | month << 5 | day;
  return {static_cast<char>(time), static_cast<char>(time >> 8), static_cast<char>(date),
          static_cast<char>(date >> 8)};
}

struct Listing {
  int32_t result = -1;
  uint32_t aborts = 0;
  std::string format;
  std::vector<Record> records;
  std::vector<Session::Extraction> extracted;  // one per record
};

// Opens the archive (compressed first with -b bits unless bits is 0), lists
// it in one call and extracts every member listed. Nothing when compress is
// missing.
std::optional<Listing> ListAndExtract(const Bytes& archive, int bits) {
  Bytes file = archive;
  if (bits != 0) {
    std::optional<Bytes> z = CompressBytes(archive, bits);
    if (!z) return std::nullopt;
    file = std::move(*z);
  }
  Listing out;
  Session s;
  FilterInfo info{};
  if (s.Open(file, bits != 0 ? VW_TYPE_UNIX_COMPRESS : VW_TYPE_TAR, "archive", &info) != 0) {
    ADD_FAILURE() << "the open failed";
    return out;
  }
  out.format = info.name;
  out.result = s.Read();
  out.aborts = static_cast<uint32_t>(s.recorder.Count(SO_ABORT));
  out.records = Records(s.recorder.events);
  for (uint32_t i = 0; i < out.records.size(); ++i) out.extracted.push_back(s.Extract(i));
  return out;
}

std::vector<std::string> Names(const Listing& l) {
  std::vector<std::string> names;
  for (const Record& r : l.records) names.push_back(r.texts.at(0));
  return names;
}

#define LIST_OR_SKIP(listing, archive, bits)                             \
  std::optional<Listing> listing##_ = ListAndExtract((archive), (bits)); \
  if (!listing##_) GTEST_SKIP() << "compress(1) not in PATH";            \
  const Listing& listing = *listing##_

// A header's fields: the name, the type, and POSIX fields when posix.
TarEntry Header(std::string name, char type = '0', bool posix = false) {
  TarEntry e;
  e.name = std::move(name);
  e.type = type;
  if (posix) e.magic = kUstarMagic;
  return e;
}

// A header with GNU tar's own magic ("ustar", two spaces, NUL over the
// magic and version fields) and the owner name fields filled.
Block GnuHeader(TarEntry e) {
  e.magic = kUstarMagic;
  Block b = HeaderBlock(e);
  PutText(b, tar::kMagic, 8, std::string("ustar  \0", 8));
  Seal(b);
  return b;
}

TEST(PaxRecords, OverrideTheHeaderFields) {
  // The member's header: size field header_size, mtime 1000000000
  // (2001-09-09 01:46:40), uid 1750 and gid 100 (octal 3326 and 144),
  // names as given. Its pax header holds `records` (after `earlier`, a pax
  // header of its own when not empty).
  struct Case {
    const char* what;
    std::string earlier;
    std::string records;
    uint64_t header_size;
    size_t data_size;
    std::string owner, group;  // of the header
    std::string date;          // the record's packed date
    std::string posix_owner, posix_group, old_owner, old_group;
  };
  const std::string header_date = Packed(2001, 9, 9, 1, 46, 40);
  const std::string long_name(40, 'u');
  const Case cases[] = {
      {"a size where the header says 0", "", PaxRecord("size", "700"), 0, 700, "alice", "staff",
       header_date, "alice", "staff", "0003326", "0000144"},
      {"a size over a wrong header size", "", PaxRecord("size", "10"), 3000, 10, "alice", "staff",
       header_date, "alice", "staff", "0003326", "0000144"},
      {"a size of 0", "", PaxRecord("size", "0"), 1024, 0, "alice", "staff", header_date, "alice",
       "staff", "0003326", "0000144"},
      {"mtime: the fraction is dropped", "", PaxRecord("mtime", "1700000000.75"), 5, 5, "alice",
       "staff", Packed(2023, 11, 14, 22, 13, 20), "alice", "staff", "0003326", "0000144"},
      {"mtime without a fraction", "", PaxRecord("mtime", "1700000001"), 5, 5, "alice", "staff",
       Packed(2023, 11, 14, 22, 13, 20), "alice", "staff", "0003326", "0000144"},
      {"mtime before 1970", "", PaxRecord("mtime", "-5.5"), 5, 5, "alice", "staff",
       Packed(1980, 1, 1), "alice", "staff", "0003326", "0000144"},
      {"mtime past 2100", "", PaxRecord("mtime", "4107542400"), 5, 5, "alice", "staff",
       Packed(2100, 3, 1), "alice", "staff", "0003326", "0000144"},
      {"a malformed mtime leaves the header's", "", PaxRecord("mtime", "17x"), 5, 5, "alice",
       "staff", header_date, "alice", "staff", "0003326", "0000144"},
      {"owner names", "", PaxRecord("uname", "bob") + PaxRecord("gname", "wheel"), 5, 5, "alice",
       "staff", header_date, "bob", "wheel", "bob", "wheel"},
      {"an owner name is cut to 31 bytes", "", PaxRecord("uname", long_name), 5, 5, "alice",
       "staff", header_date, long_name.substr(0, 31), "staff", long_name.substr(0, 31), "0000144"},
      {"an empty owner name changes nothing", "", PaxRecord("uname", ""), 5, 5, "alice", "staff",
       header_date, "alice", "staff", "0003326", "0000144"},
      {"ids do not replace names", "", PaxRecord("uid", "4321") + PaxRecord("gid", "77"), 5, 5,
       "alice", "staff", header_date, "alice", "staff", "10341", "115"},
      {"ids where the header has no names", "", PaxRecord("uid", "4321") + PaxRecord("gid", "77"),
       5, 5, "", "", header_date, "4321", "77", "10341", "115"},
      {"no names and no pax ids: the header's ids", "", PaxRecord("comment", "x"), 5, 5, "", "",
       header_date, "1750", "100", "0003326", "0000144"},
      {"a later pax header wins, an earlier one's other fields stay",
       PaxRecord("size", "9") + PaxRecord("mtime", "1700000000"), PaxRecord("size", "20"), 9, 20,
       "alice", "staff", Packed(2023, 11, 14, 22, 13, 20), "alice", "staff", "0003326", "0000144"},
      {"records among others", "",
       PaxRecord("atime", "1.5") + PaxRecord("size", "600") + PaxRecord("SCHILY.xattr.a", "b") +
           PaxRecord("path", "renamed"),
       0, 600, "alice", "staff", header_date, "alice", "staff", "0003326", "0000144"},
  };
  for (const Variant& v : kVariants) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(v.what) + ": " + c.what);
      TarWriter w;
      TarEntry first = Header("before", '0', v.posix);
      w.Add(first, "first member");
      TarEntry pax = Header("PaxHeader/member", 'x', v.posix);
      if (!c.earlier.empty()) w.Add(pax, c.earlier);
      w.Add(pax, c.records);
      TarEntry member = Header("member", '0', v.posix);
      member.size = c.header_size;
      member.owner = c.owner;
      member.group = c.group;
      const std::string data = Filler(c.data_size, 7);
      w.AddRaw(HeaderBlock(member), data);
      w.Add(Header("after", '0', v.posix), "the member after");
      w.End();
      LIST_OR_SKIP(l, w.bytes(), v.bits);
      EXPECT_EQ(0, l.result);
      EXPECT_EQ(0u, l.aborts);
      const std::string name =
          c.records.find("renamed") != std::string::npos ? "renamed" : "member";
      ASSERT_EQ((std::vector<std::string>{"before", name, "after"}), Names(l));
      const Record& r = l.records[1];
      EXPECT_EQ(c.data_size, r.Size());
      EXPECT_EQ(c.date, r.values.at(1));
      EXPECT_EQ(v.posix ? c.posix_owner : c.old_owner, r.texts.at(1));
      EXPECT_EQ(v.posix ? c.posix_group : c.old_group, r.texts.at(2));
      EXPECT_EQ(0, l.extracted[1].result);
      EXPECT_EQ(ToBytes(data), l.extracted[1].bytes);
      EXPECT_EQ(ToBytes("the member after"), l.extracted[2].bytes);
    }
  }
}

TEST(PaxRecords, ASizeThatIsNoValidSizeEndsTheListing) {
  // As for a header whose own size field holds 2^32 or more: where the next
  // header lies is not known, so the listing ends as at a damaged block.
  for (const Variant& v : kVariants) {
    for (const char* size : {"4294967296", "99999999999999999999999", "12x", "", "-1", "1.5"}) {
      SCOPED_TRACE(std::string(v.what) + ": size=" + size);
      std::vector<Member> members = {
          File("before", 100, 1, v.posix),
          Entry("PaxHeader/m", 'x', v.posix, PaxRecord("size", size)),
          File("member", 100, 2, v.posix),
          File("after", 100, 3, v.posix),
      };
      LIST_OR_SKIP(l, Build(members), v.bits);
      EXPECT_EQ(1, l.result);
      EXPECT_EQ(0u, l.aborts);
      EXPECT_EQ((std::vector<std::string>{"before"}), Names(l));
    }
  }
}

TEST(PaxRecords, ALargeSizeIsListed) {
  // A size past 31 bits: the plain listing passes over its data by seeks,
  // lists it, and then finds the file's end.
  for (bool posix : {false, true}) {
    std::vector<Member> members = {
        Entry("PaxHeader/m", 'x', posix, PaxRecord("size", "3000000000")),
        File("huge", 0, 1, posix),
    };
    LIST_OR_SKIP(l, Build(members), 0);
    EXPECT_EQ(1, l.result);
    EXPECT_EQ(0u, l.aborts);
    ASSERT_EQ(1u, l.records.size());
    EXPECT_EQ(3000000000u, l.records[0].Size());
  }
}

TEST(PaxRecords, GlobalHeadersStayPassedOver) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.what);
    const std::string global = PaxRecord("size", "0") + PaxRecord("mtime", "1700000000") +
                               PaxRecord("uname", "global") + PaxRecord("path", "global");
    std::vector<Member> members = {
        Entry("pax_global_header", 'g', v.posix, global),
        File("member", 300, 1, v.posix),
    };
    LIST_OR_SKIP(l, Build(members), v.bits);
    EXPECT_EQ(0, l.result);
    ASSERT_EQ((std::vector<std::string>{"member"}), Names(l));
    EXPECT_EQ(300u, l.records[0].Size());
    EXPECT_EQ(Packed(2001, 9, 9, 1, 46, 40), l.records[0].values.at(1));
    EXPECT_EQ(v.posix ? "alice" : "0003326", l.records[0].texts.at(1));
    EXPECT_EQ(ToBytes(Filler(300, 1)), l.extracted[0].bytes);
  }
}

// The regular files a tar program lists (lines of `-tvf` that start with
// '-'), by their last field; nothing when the program is missing.
std::optional<std::vector<std::string>> PeerLists(const std::string& tool, const Bytes& archive,
                                                  const TempDir& dir) {
  const std::string path = FindTool(tool);
  if (path.empty()) return std::nullopt;
  WriteBytes(dir / "peer.tar", archive);
  const std::string out = (dir / "peer.out").string();
  RunShell(ShellQuote(path) + " -tvf " + ShellQuote((dir / "peer.tar").string()) + " > " +
           ShellQuote(out) + " 2>/dev/null");
  std::vector<std::string> names;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '-') continue;
    names.push_back(line.substr(line.rfind(' ') + 1));
  }
  return names;
}

TEST(EntriesWithoutData, PassOverNoDataWhateverTheirSizeSays) {
  // A link, device, directory or FIFO whose size field says 512, followed
  // by a block that is a valid header of a regular file "inner". GNU tar and
  // bsdtar both read data for such an entry only where a pax record gives
  // its size, and never for a directory; otherwise at least one of them
  // reads the next block as a header, and so does the listing.
  TempDir dir;
  for (const Variant& v : kVariants) {
    for (char type : {'1', '2', '3', '4', '5', '6'}) {
      for (bool pax_size : {false, true}) {
        SCOPED_TRACE(std::string(v.what) + ": type " + type + (pax_size ? ", pax size" : ""));
        TarWriter w;
        TarEntry first = Header("first", '0', v.posix);
        w.Add(first, "hello");
        if (pax_size) {
          w.Add(Header("PaxHeader/special", 'x', v.posix), PaxRecord("size", "512"));
        }
        TarEntry special = Header("special", type, v.posix);
        special.size = 512;
        special.link_name = "first";
        const Block inner = HeaderBlock(Header("inner", '0', v.posix));
        w.AddRaw(HeaderBlock(special), std::string(inner.begin(), inner.end()));
        w.Add(Header("last", '0', v.posix), "end");
        w.End();
        const bool data_read = pax_size && type != '5';
        const std::vector<std::string> want =
            data_read ? std::vector<std::string>{"first", "last"}
                      : std::vector<std::string>{"first", "inner", "last"};
        LIST_OR_SKIP(l, w.bytes(), v.bits);
        EXPECT_EQ(0, l.result);
        EXPECT_EQ(want, Names(l));
        EXPECT_EQ(ToBytes("end"), l.extracted.back().bytes);
        if (v.bits != 0) continue;
        // What the peers do with the same bytes.
        std::optional<std::vector<std::string>> gnu = PeerLists("tar", w.bytes(), dir);
        std::optional<std::vector<std::string>> bsd = PeerLists("bsdtar", w.bytes(), dir);
        if (!gnu || !bsd) continue;
        auto lists_inner = [](const std::vector<std::string>& names) {
          return std::find(names.begin(), names.end(), "inner") != names.end();
        };
        EXPECT_EQ(!lists_inner(*gnu) && !lists_inner(*bsd), data_read)
            << "both peers read data where the listing does, and only there";
      }
    }
  }
}

TEST(ContiguousFiles, AreListedAndExtractedAsRegularFiles) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.what);
    std::vector<Member> members = {
        Entry("contiguous", '7', v.posix, Filler(1500, 1)),
        File("regular", 20, 2, v.posix),
        Entry("contiguous/", '7', v.posix),  // a name ending in '/' is a directory
        Entry("also", '7', v.posix, Filler(10, 3)),
    };
    LIST_OR_SKIP(l, Build(members), v.bits);
    EXPECT_EQ(0, l.result);
    ASSERT_EQ((std::vector<std::string>{"contiguous", "regular", "also"}), Names(l));
    EXPECT_EQ(1500u, l.records[0].Size());
    EXPECT_EQ(ToBytes(Filler(1500, 1)), l.extracted[0].bytes);
    EXPECT_EQ(ToBytes(Filler(10, 3)), l.extracted[2].bytes);
  }
}

TEST(CutNames, DirectoryFromTheTypeAndTheWholeName) {
  // Names longer than 255 bytes are cut to 255; whether the member is a
  // directory comes from its type and the name before the cut.
  const std::string slash_at_cut = std::string(254, 'a') + "/" + std::string(45, 'b');
  const std::string dir_name = std::string(254, 'c') + "/" + std::string(44, 'd') + "/";
  // Prefix, '/' and a 100-byte name make 256 bytes; the cut drops the name's
  // last byte and leaves a '/' at the end.
  const std::string prefix(155, 'p');
  const std::string name_field = std::string(98, 'n') + "/x";
  struct Case {
    const char* what;
    std::vector<Member> members;  // the member under test, then "next"
    std::string listed;           // "": the member is not listed
    bool posix_only;
  };
  // A directory ('5') carries no data.
  auto data = [](char type) { return type == '5' ? std::string() : Filler(600, 4); };
  auto gnu = [&](const std::string& name, char type, bool posix) {
    return std::vector<Member>{Entry("././@LongLink", 'L', posix, name + '\0'),
                               Entry("cut", type, posix, data(type))};
  };
  auto pax = [&](const std::string& name, char type, bool posix) {
    return std::vector<Member>{Entry("PaxHeader/x", 'x', posix, PaxRecord("path", name)),
                               Entry("cut", type, posix, data(type))};
  };
  for (const Variant& v : kVariants) {
    Member prefixed = Entry(name_field, '0', v.posix, Filler(600, 4));
    prefixed.entry.prefix = prefix;
    const Case cases[] = {
        {"long name, '/' where the cut falls", gnu(slash_at_cut, '0', v.posix),
         slash_at_cut.substr(0, 255), false},
        {"pax path, '/' where the cut falls", pax(slash_at_cut, '0', v.posix),
         slash_at_cut.substr(0, 255), false},
        {"long name ending in '/' past the cut", gnu(dir_name, '0', v.posix), "", false},
        {"pax path ending in '/' past the cut", pax(dir_name, '0', v.posix), "", false},
        {"a contiguous file so named", gnu(dir_name, '7', v.posix), "", false},
        {"a directory by its type", gnu(slash_at_cut, '5', v.posix), "", false},
        {"prefix and name, '/' where the cut falls",
         {prefixed},
         (prefix + "/" + name_field).substr(0, 255),
         true},
    };
    for (const Case& c : cases) {
      if (c.posix_only && !v.posix) continue;
      SCOPED_TRACE(std::string(v.what) + ": " + c.what);
      std::vector<Member> members = c.members;
      members.push_back(File("next", 30, 5, v.posix));
      LIST_OR_SKIP(l, Build(members), v.bits);
      EXPECT_EQ(0, l.result);
      std::vector<std::string> want = {"next"};
      if (!c.listed.empty()) want.insert(want.begin(), c.listed);
      ASSERT_EQ(want, Names(l));
      if (!c.listed.empty()) {
        EXPECT_EQ(ToBytes(Filler(600, 4)), l.extracted[0].bytes);
      }
      EXPECT_EQ(ToBytes(Filler(30, 5)), l.extracted.back().bytes);
    }
  }
}

TEST(OwnerNames, ByTheHeadersKind) {
  // GNU tar's headers (the old kind of archive by the magic rule) carry
  // names: they are taken where the field is not empty. Headers without a
  // magic carry none. The ids are 1750 and 100 (octal 3326 and 144).
  struct Case {
    const char* what;
    Block header;
    std::string owner, group;
  };
  TarEntry e = Header("f");
  TarEntry no_names = e;
  no_names.owner = "";
  no_names.group = "";
  TarEntry owner_only = e;
  owner_only.group = "";
  TarEntry v7 = e;  // no magic: the name fields are not written
  const Case old_cases[] = {
      {"GNU header with names", GnuHeader(e), "alice", "staff"},
      {"GNU header with empty names", GnuHeader(no_names), "0003326", "0000144"},
      {"GNU header with an owner name only", GnuHeader(owner_only), "alice", "0000144"},
      {"header without a magic", HeaderBlock(v7), "0003326", "0000144"},
  };
  TarEntry posix = e;
  posix.magic = kUstarMagic;
  TarEntry posix_no_names = no_names;
  posix_no_names.magic = kUstarMagic;
  const Case posix_cases[] = {
      {"POSIX header with names", HeaderBlock(posix), "alice", "staff"},
      {"POSIX header with empty names", HeaderBlock(posix_no_names), "1750", "100"},
      {"GNU header in a POSIX archive", GnuHeader(e), "alice", "staff"},
  };
  for (int bits : {0, 16}) {
    for (bool in_posix : {false, true}) {
      // The first header decides the archive's kind.
      TarWriter w;
      if (in_posix) {
        w.AddRaw(HeaderBlock(posix));
      } else {
        w.AddRaw(GnuHeader(e));
      }
      std::vector<const Case*> used;
      for (const Case& c :
           in_posix ? std::span<const Case>(posix_cases) : std::span<const Case>(old_cases)) {
        w.AddRaw(c.header);
        used.push_back(&c);
      }
      w.End();
      LIST_OR_SKIP(l, w.bytes(), bits);
      EXPECT_EQ(in_posix ? "POSIX Tar" : "Tar", l.format);
      ASSERT_EQ(used.size() + 1, l.records.size());
      for (size_t i = 0; i < used.size(); ++i) {
        SCOPED_TRACE(used[i]->what);
        EXPECT_EQ(used[i]->owner, l.records[i + 1].texts.at(1));
        EXPECT_EQ(used[i]->group, l.records[i + 1].texts.at(2));
      }
    }
  }
}

TEST(CompressedZeros, AnEmptyArchiveOnlyWhenNothingButZerosFollow) {
  // A compressed file whose data begins with a zero block is an empty tar
  // archive only when all its data is zeros; otherwise, with no header at
  // its start, it is one lone compressed file of exactly its bytes.
  Bytes iso(32768, 0);
  const std::string descriptor =
      "\x01"
      "CD001" +
      Filler(5000, 9);
  iso.insert(iso.end(), descriptor.begin(), descriptor.end());
  Bytes zero_then_tar(512, 0);
  const Bytes tar = Build({File("member", 100, 1)});
  zero_then_tar.insert(zero_then_tar.end(), tar.begin(), tar.end());
  Bytes zeros_then_byte(100000, 0);
  zeros_then_byte.push_back(1);
  struct Case {
    const char* what;
    Bytes data;
    bool empty_tar;
  } cases[] = {
      {"one zero block", Bytes(512, 0), true},
      {"an empty archive of a 10240-byte record", Bytes(10240, 0), true},
      {"a megabyte of zeros", Bytes(1u << 20, 0), true},
      {"a disk image's zeros, then data", iso, false},
      {"a zero block, then an archive", zero_then_tar, false},
      {"zeros, then one byte", zeros_then_byte, false},
      {"more zeros than the open looks at", Bytes(4u << 20, 0), false},
  };
  for (const Case& c : cases) {
    for (int bits : {16, 12}) {
      SCOPED_TRACE(std::string(c.what) + " -b" + std::to_string(bits));
      std::optional<Bytes> z = CompressBytes(c.data, bits);
      if (!z) GTEST_SKIP() << "compress(1) not in PATH";
      Session s;
      FilterInfo info{};
      ASSERT_EQ(0, s.Open(*z, VW_TYPE_UNIX_COMPRESS, "image.Z", &info));
      EXPECT_STREQ(c.empty_tar ? "Tar" : "UNIX Compress", info.name);
      EXPECT_EQ(0, s.Read());
      const std::vector<Record> records = Records(s.recorder.events);
      if (c.empty_tar) {
        EXPECT_TRUE(records.empty());
        EXPECT_TRUE(s.Extract(0).aborted);
      } else {
        ASSERT_EQ(1u, records.size());
        Session::Extraction x = s.Extract(0);
        EXPECT_EQ(0, x.result);
        EXPECT_TRUE(x.bytes == c.data) << x.bytes.size() << " bytes of " << c.data.size();
      }
    }
  }
}

}  // namespace
}  // namespace taz::test
