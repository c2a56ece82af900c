// Octal fields, the header validity test and the decoding of one header.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "byte_source.h"
#include "linked_filter.h"
#include "tar_builder.h"
#include "tar_format.h"

namespace taz::test {
namespace {

using std::string_literals::operator""s;

// --- octal text fields

TEST(OctalField, BlanksBeforeDigitsThenAnEnd) {
  struct Case {
    std::string field;
    int32_t length;
    int32_t result;
    uint32_t value;
  } cases[] = {
      {"00000001750\0"s, 12, 0, 1000},
      {"     1750   "s, 12, 0, 1000},
      {"\t 1750\t"s, 8, 0, 1000},     // tabs are blanks too
      {"1750\r\n\v\f"s, 8, 0, 1000},  // any white space ends the digits
      // Nothing is read past the end of the digits.
      {"0 0 1 7 5 0\0"s, 12, 0, 0},
      {"1\0"s
       "2",
       3, 0, 1},
      {"1750\0xyz"s, 8, 0, 1000},
      {"1750 \xff"s, 6, 0, 1000},
      // A field that starts with a NUL is empty, whatever follows.
      {"\0\0\0001750\0\0\0"s, 11, 0, 0},
      {"\0"
       "1750"s,
       5, 0, 0},
      {"\0x"s, 2, 0, 0},
      {" \0"
       "1750"s,
       6, 0, 0},
      {"\n1750"s, 5, 0, 0},  // white space other than a blank ends it too
      {"        ", 8, 0, 0},
      {"17777777777", 11, 0, 017777777777u},
      {"37777777777", 11, 0, 0xFFFFFFFFu},
      {"77777777777", 11, 0, 0xFFFFFFFFu},  // 2^33 - 1, modulo 2^32
      {"40000000000", 11, 0, 0},            // 2^32, modulo 2^32
      {"100000000001", 12, 0, 1},           // 2^33 + 1
      {"", 0, 0, 0},
      {"8", 0, 0, 0},  // length 0 reads nothing
      {"8", -1, 0, 0},
      {"178", 3, 1, 017},  // the value decoded up to the bad character stays
      {"8", 1, 1, 0},
      {"9", 1, 1, 0},
      {"1\x80", 2, 1, 1},
      {"\xff"
       "1",
       2, 1, 0},
      {"x1", 2, 1, 0},
      {"  x", 3, 1, 0},
      {"-1", 2, 1, 0},
      {"+1", 2, 1, 0},
      {"12x", 2, 0, 012},  // characters past the length are not read
  };
  for (const Case& c : cases) {
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(c.result, OctalASCIItoDWORD(c.field.data(), c.length, &value))
        << "field '" << c.field << "' length " << c.length;
    EXPECT_EQ(c.value, value) << "field '" << c.field << "' length " << c.length;
  }
}

// --- the validity test

Block PlainHeader() {
  TarEntry e;
  e.name = "file.txt";
  e.size = 1000;
  return HeaderBlock(e);
}

// Sets two bytes of the last 12 (not read by anything else) so that the
// block's 16-bit word sum of signed bytes becomes 0 modulo 65536.
void ZeroWordSum(Block& b) {
  b[508] = b[509] = 0;
  uint32_t sum = 0;
  for (size_t i = 0; i < 512; i += 2) {
    sum += static_cast<uint32_t>(static_cast<int8_t>(b[i]) * 256 + static_cast<int8_t>(b[i + 1]));
  }
  uint32_t missing = (0x10000 - (sum & 0xFFFF)) & 0xFFFF;
  // The word at 508..509 must contribute `missing`.
  uint8_t low = static_cast<uint8_t>(missing);
  uint8_t high =
      static_cast<uint8_t>((missing - static_cast<uint32_t>(static_cast<int8_t>(low))) >> 8);
  b[508] = high;
  b[509] = low;
}

TEST(HeaderValidity, StoredSumMayBeUnsignedOrSigned) {
  Block b = PlainHeader();
  // Bytes of 128 and more make the two sums differ.
  PutText(b, tar::kName, tar::kNameWidth, "caf\xe9\xe9.txt");
  ASSERT_NE(UnsignedSum(b), static_cast<uint32_t>(SignedSum(b)));

  PutChecksum(b, UnsignedSum(b));
  EXPECT_EQ(0, BadTarChecksum(b.data())) << "unsigned sum";
  PutChecksum(b, static_cast<uint32_t>(SignedSum(b)));
  EXPECT_EQ(0, BadTarChecksum(b.data())) << "signed sum";
  PutChecksum(b, UnsignedSum(b) + 1);
  EXPECT_EQ(1, BadTarChecksum(b.data())) << "neither sum";
  PutChecksum(b, static_cast<uint32_t>(SignedSum(b)) - 1);
  EXPECT_EQ(1, BadTarChecksum(b.data())) << "neither sum";
}

TEST(HeaderValidity, ChecksumFieldCountsAsEightSpaces) {
  // The same value written three ways: the field's own bytes do not enter
  // the sum, so each form passes.
  Block b = PlainHeader();
  uint32_t sum = UnsignedSum(b);
  char text[16];
  for (const char* format : {"%06o\0 ", "%07o\0", "  %05o "}) {
    std::memset(b.data() + tar::kChecksum, 0, 8);
    std::snprintf(text, sizeof text, format, sum);
    std::memcpy(b.data() + tar::kChecksum, text, std::strlen(text));
    EXPECT_EQ(0, BadTarChecksum(b.data())) << format;
  }
}

TEST(HeaderValidity, WordSumRuleAloneAcceptsBlock) {
  Block b = PlainHeader();
  PutChecksum(b, UnsignedSum(b) + 7);  // valid octal, wrong sum
  ASSERT_EQ(1, BadTarChecksum(b.data()));
  ZeroWordSum(b);
  EXPECT_EQ(0, BadTarChecksum(b.data())) << "wrong checksum, word sum 0";

  PutText(b, tar::kChecksum, 8, "bad sum!");  // not octal at all
  ZeroWordSum(b);
  EXPECT_EQ(0, BadTarChecksum(b.data())) << "invalid checksum text, word sum 0";
  b[tar::kName] ^= 1;
  EXPECT_EQ(1, BadTarChecksum(b.data())) << "invalid checksum text, word sum not 0";
}

TEST(HeaderValidity, ZeroBlockPassesByWordSum) {
  Block zero{};
  EXPECT_EQ(0, BadTarChecksum(zero.data()));
  for (size_t at : {size_t{0}, size_t{99}, size_t{148}, size_t{257}, size_t{511}}) {
    Block b{};
    b[at] = 'a';
    EXPECT_EQ(1, BadTarChecksum(b.data())) << "non-zero byte at " << at;
  }
}

TEST(HeaderValidity, NumericFieldsMustBeOctalEvenWithGoodChecksum) {
  struct Case {
    size_t offset;
    const char* text;
  } cases[] = {
      // A first byte of 0x80 or 0xFF marks a base-256 id; 0x81 is neither form.
      {tar::kMode, "0000648"}, {tar::kUid, "00017x0"},         {tar::kGid, "\x81"},
      {tar::kMode, "\x80"},    {tar::kSize, "0000000175\xb0"}, {tar::kMtime, "-1"},
  };
  for (const Case& c : cases) {
    Block b = PlainHeader();
    PutText(b, c.offset, std::strlen(c.text), c.text);
    Seal(b);
    EXPECT_EQ(1, BadTarChecksum(b.data())) << "field at " << c.offset;
    ZeroWordSum(b);  // the word sum does not rescue a bad numeric field
    EXPECT_EQ(1, BadTarChecksum(b.data())) << "field at " << c.offset;
  }
  // Link name, version and device fields are only summed.
  Block b = PlainHeader();
  PutText(b, tar::kLinkName, 4, "\xff\xfe?!");
  PutText(b, 329, 16, "not octal at all");
  Seal(b);
  EXPECT_EQ(0, BadTarChecksum(b.data()));
}

// --- reading one header

struct HeaderRead {
  int32_t result = -1;
  EntryInfo info{};
  uint16_t error_flag = 0;
};

// Opens archive (its first block sets the archive kind) and reads the block
// at offset with ReadTarHeader.
HeaderRead ReadHeaderAt(const Bytes& archive, uint32_t offset) {
  HeaderRead out;
  Session s(LinkedFilter());
  int32_t opened = s.Open(archive, VW_TYPE_TAR);
  EXPECT_EQ(0, opened);
  if (opened != 0) return out;
  TazProc* p = ProcOf(s.proc);
  LockBuffers(p);
  EXPECT_EQ(0, read_comp_init(offset, 0, 512, p));
  std::memset(&out.info, 0x5A, sizeof out.info);
  out.result = ReadTarHeader(&out.info, p);
  out.error_flag = p->ErrorFlag;
  UnLockBuffers(p);
  return out;
}

Bytes Concat(std::initializer_list<Block> blocks) {
  Bytes out;
  for (const Block& b : blocks) out.insert(out.end(), b.begin(), b.end());
  return out;
}

TarEntry PosixEntry(std::string prefix, std::string name) {
  TarEntry e;
  e.magic = kUstarMagic;
  e.prefix = std::move(prefix);
  e.name = std::move(name);
  e.owner = "alice";
  e.group = "staff";
  e.uid = 01750;
  e.gid = 0144;
  return e;
}

TEST(ReadTarHeader, PrefixAndOwnerNamesOnlyInPosixArchive) {
  Block posix_first = HeaderBlock(PosixEntry("", "first"));
  TarEntry old;
  old.name = "first";
  Block old_first = HeaderBlock(old);
  Block member = HeaderBlock(PosixEntry("dir/sub", "file.txt"));

  HeaderRead in_posix = ReadHeaderAt(Concat({posix_first, member}), 512);
  ASSERT_EQ(0, in_posix.result);
  EXPECT_STREQ("dir/sub/file.txt", in_posix.info.Name);
  EXPECT_STREQ("alice", in_posix.info.Owner);
  EXPECT_STREQ("staff", in_posix.info.Group);

  // The same block in an archive whose first header is old-style.
  HeaderRead in_old = ReadHeaderAt(Concat({old_first, member}), 512);
  ASSERT_EQ(0, in_old.result);
  EXPECT_STREQ("file.txt", in_old.info.Name);
  EXPECT_STREQ("0001750", in_old.info.Owner);
  EXPECT_STREQ("0000144", in_old.info.Group);
}

TEST(ReadTarHeader, OldArchiveKeepsIdTextsAsWritten) {
  struct Case {
    std::string field;  // the 8 bytes of the id field
    const char* text;
  } cases[] = {
      {"0001750\0"s, "0001750"},
      {"   1750 "s, "   1750 "},  // no NUL: all 8 characters
      {"01750  \0"s, "01750  "},
      {"\0"
       "0001750"s,
       ""},  // the text ends at the first NUL
      {"       \0"s, "       "},
  };
  for (const Case& c : cases) {
    TarEntry e;
    e.name = "member";
    Block b = HeaderBlock(e);
    PutText(b, tar::kUid, 8, c.field);
    PutText(b, tar::kGid, 8, c.field);
    Seal(b);
    HeaderRead r = ReadHeaderAt(Concat({b}), 0);
    ASSERT_EQ(0, r.result);
    EXPECT_STREQ(c.text, r.info.Owner);
    EXPECT_STREQ(c.text, r.info.Group);
  }
}

TEST(ReadTarHeader, PosixOwnerAndGroupAtMost31Characters) {
  TarEntry e = PosixEntry("", "member");
  e.owner = std::string(32, 'o');  // fills the field, no NUL
  e.group = "grp";
  HeaderRead r = ReadHeaderAt(Concat({HeaderBlock(e)}), 0);
  ASSERT_EQ(0, r.result);
  EXPECT_EQ(std::string(31, 'o'), r.info.Owner);
  EXPECT_STREQ("grp", r.info.Group);
}

TEST(ReadTarHeader, NameFieldOf100CharactersWithoutNul) {
  for (bool posix : {false, true}) {
    TarEntry e = PosixEntry("", std::string(100, 'n'));
    if (!posix) e.magic.clear();
    HeaderRead r = ReadHeaderAt(Concat({HeaderBlock(e)}), 0);
    ASSERT_EQ(0, r.result);
    EXPECT_EQ(std::string(100, 'n'), r.info.Name) << "posix " << posix;
  }
}

TEST(ReadTarHeader, LongPrefixAndNameCutTo255) {
  TarEntry e = PosixEntry(std::string(155, 'p'), std::string(99, 'n') + "Z");
  HeaderRead r = ReadHeaderAt(Concat({HeaderBlock(e)}), 0);
  ASSERT_EQ(0, r.result);
  EXPECT_EQ(std::string(155, 'p') + "/" + std::string(99, 'n'), r.info.Name);
  EXPECT_EQ('0', r.info.Kind);

  // 154 + 1 + 100 fits exactly.
  e.prefix = std::string(154, 'p');
  r = ReadHeaderAt(Concat({HeaderBlock(e)}), 0);
  ASSERT_EQ(0, r.result);
  EXPECT_EQ(std::string(154, 'p') + "/" + std::string(99, 'n') + "Z", r.info.Name);
}

TEST(ReadTarHeader, KindFromTypeByteAndName) {
  struct Case {
    std::string prefix;
    std::string name;
    char type;
    char kind;
  } cases[] = {
      {"", "docs/", '5', '?'}, {"", "a/b", '\0', '0'}, {"", "a/b", '0', '0'},
      {"", "a/b", '2', '2'},   {"", "a/b", 'L', 'L'},  {"", "a/b", 'x', 'x'},
      {"", "", '0', '?'},      {"", "dir/", '0', '?'}, {"pre", "", '0', '?'},  // "pre/"
      {"pre", "f", '\0', '0'},
  };
  for (const Case& c : cases) {
    TarEntry e = PosixEntry(c.prefix, c.name);
    e.type = c.type;
    TarEntry first = PosixEntry("", "first");
    HeaderRead r = ReadHeaderAt(Concat({HeaderBlock(first), HeaderBlock(e)}), 512);
    ASSERT_EQ(0, r.result) << c.name;
    EXPECT_EQ(c.kind, r.info.Kind) << "'" << c.prefix << "' '" << c.name << "' type " << c.type;
  }
}

TEST(ReadTarHeader, SizeAndTimeFields) {
  struct Case {
    std::string size_field;  // 12 bytes
    int32_t result;
    uint32_t size;
  } cases[] = {
      {"00000001750\0"s, 0, 1000},
      {"   00001750 "s, 0, 1000},
      {"0 0 0 1 7 5 "s, 0, 0},  // the digits end at the first space
      {"\0\0\0\0\0\0\0"
       "0016\0"s,
       0, 0},  // a leading NUL: the field is empty
      {"37777777777\0"s, 0, 0xFFFFFFFFu},
      // 2^32 and more cannot be followed with 32-bit positions.
      {"40000000000\0"s, 1, 0},
      {"77777777777\0"s, 1, 0},
      {"000000000008"s, 1, 0},
  };
  for (const Case& c : cases) {
    TarEntry e;
    e.name = "member";
    Block b = HeaderBlock(e);
    PutText(b, tar::kSize, 12, c.size_field);
    Seal(b);
    HeaderRead r = ReadHeaderAt(Concat({HeaderBlock(e), b}), 512);
    EXPECT_EQ(c.result, r.result) << c.size_field;
    EXPECT_EQ(0, r.error_flag);
    if (c.result == 0) {
      EXPECT_EQ(c.size, r.info.Size) << c.size_field;
    }
  }
  // The time field is read whole: eleven digits hold up to 2^33 - 1, and
  // twelve without a NUL up to 2^36 - 1.
  TarEntry e;
  e.name = "member";
  e.mtime = 077777777777ull;
  HeaderRead r = ReadHeaderAt(Concat({HeaderBlock(e)}), 0);
  ASSERT_EQ(0, r.result);
  EXPECT_EQ(int64_t{077777777777}, r.info.MTime);
  Block b = HeaderBlock(e);
  PutText(b, tar::kMtime, 12, "777777777777");
  Seal(b);
  r = ReadHeaderAt(Concat({b}), 0);
  ASSERT_EQ(0, r.result);
  EXPECT_EQ(int64_t{0777777777777}, r.info.MTime);
}

TEST(ReadTarHeader, EndBlockBadBlockAndEndOfInput) {
  TarEntry e;
  e.name = "member";
  Block first = HeaderBlock(e);
  Block bad = first;
  bad[tar::kName] = 'M';  // checksum no longer matches
  Block nearly_zero{};
  nearly_zero[10] = 'x';

  EXPECT_EQ(2, ReadHeaderAt(Concat({first, Block{}}), 512).result);
  HeaderRead r = ReadHeaderAt(Concat({first, bad}), 512);
  EXPECT_EQ(1, r.result);
  EXPECT_EQ(0, r.error_flag);
  r = ReadHeaderAt(Concat({first, nearly_zero}), 512);
  EXPECT_EQ(1, r.result);
  EXPECT_EQ(0, r.error_flag);

  // The input ends exactly where a header would start: no error, just the end.
  r = ReadHeaderAt(Concat({first}), 512);
  EXPECT_EQ(1, r.result);
  EXPECT_EQ(0, r.error_flag);

  // The input ends inside a header block of a plain file: a failed read.
  Bytes cut = Concat({first, first});
  cut.resize(512 + 100);
  r = ReadHeaderAt(cut, 512);
  EXPECT_EQ(1, r.result);
  EXPECT_EQ(1, r.error_flag);
}

TEST(ReadTarHeader, EndBlockLeavesInfoUntouched) {
  TarEntry e;
  e.name = "member";
  HeaderRead r = ReadHeaderAt(Concat({HeaderBlock(e), Block{}}), 512);
  ASSERT_EQ(2, r.result);
  EntryInfo untouched;
  std::memset(&untouched, 0x5A, sizeof untouched);
  EXPECT_EQ(0, std::memcmp(&untouched, &r.info, sizeof untouched));
}

// --- base-256 numeric fields

// A field of width bytes in base-256 form: 0x80 and a positive value, or
// 0xFF and a negative one in two's complement.
std::string Base256(int64_t value, size_t width) {
  std::string field(width, '\0');
  uint64_t bits = static_cast<uint64_t>(value);
  for (size_t i = width; i-- > 1;) {
    field[i] = static_cast<char>(bits & 0xFF);
    bits = value < 0 ? (bits >> 8) | 0xFF00000000000000ull : bits >> 8;
  }
  field[0] = value < 0 ? '\xFF' : '\x80';
  return field;
}

TEST(ReadTarHeader, Base256FieldsInTheFirstAndALaterHeader) {
  struct Case {
    const char* what;
    size_t offset;
    std::string field;
    int32_t result;
    uint32_t size;
    int64_t mtime;
    const char* id_text;  // the owner or group text of an old archive
  } cases[] = {
      {"uid above the octal digits", tar::kUid, Base256(2097152, 8), 0, 0, 1000000000, "10000000"},
      {"uid of 2^32 - 1", tar::kUid, Base256(0xFFFFFFFFll, 8), 0, 0, 1000000000, "37777777777"},
      {"uid past 32 bits", tar::kUid, Base256(0x123456789ll, 8), 0, 0, 1000000000, "37777777777"},
      {"negative uid", tar::kUid, Base256(-5, 8), 0, 0, 1000000000, "0"},
      {"gid of 0", tar::kGid, Base256(0, 8), 0, 0, 1000000000, "0"},
      {"gid above the octal digits", tar::kGid, Base256(3000000000ll, 8), 0, 0, 1000000000,
       "26264057000"},
      {"size", tar::kSize, Base256(1000, 12), 0, 1000, 1000000000, nullptr},
      {"size of 2^32 - 1", tar::kSize, Base256(0xFFFFFFFFll, 12), 0, 0xFFFFFFFFu, 1000000000,
       nullptr},
      {"size of 2^32", tar::kSize, Base256(0x100000000ll, 12), 1, 0, 0, nullptr},
      {"negative size", tar::kSize, Base256(-1, 12), 1, 0, 0, nullptr},
      {"size past 64 bits", tar::kSize, "\x80\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"s, 1, 0,
       0, nullptr},
      {"time before 1970", tar::kMtime, Base256(-86400, 12), 0, 0, -86400, nullptr},
      {"time past 2242", tar::kMtime, Base256(8700000000ll, 12), 0, 0, 8700000000ll, nullptr},
      {"time past 64 bits", tar::kMtime, "\x80\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"s, 0, 0,
       INT64_MAX, nullptr},
      {"time far before 1970", tar::kMtime, "\xFF\x80\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01"s, 0,
       0, INT64_MIN, nullptr},
  };
  for (const Case& c : cases) {
    for (bool first : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (first ? ", first header" : ", later header"));
      TarEntry e;
      e.name = "member";
      Block b = HeaderBlock(e);
      PutText(b, c.offset, c.field.size(), c.field);
      Seal(b);
      ASSERT_EQ(0, BadTarChecksum(b.data())) << "base-256 passes the validity test";
      Bytes archive = first ? Concat({b}) : Concat({HeaderBlock(e), b});
      HeaderRead r = ReadHeaderAt(archive, first ? 0 : 512);
      EXPECT_EQ(c.result, r.result);
      if (r.result != 0) continue;
      EXPECT_EQ(c.offset == tar::kSize ? c.size : 0u, r.info.Size);
      EXPECT_EQ(c.mtime, r.info.MTime);
      if (c.id_text != nullptr) {
        EXPECT_STREQ(c.id_text, c.offset == tar::kUid ? r.info.Owner : r.info.Group);
        EXPECT_STREQ(c.offset == tar::kUid ? "0000144" : "0003326",
                     c.offset == tar::kUid ? r.info.Group : r.info.Owner);
      }
    }
  }
  // Only 0x80 and 0xFF mark the form, and never in the mode field.
  for (const std::string& field : {"\x81\0\0\0\0\0\0\1"s, "\xFE\0\0\0\0\0\0\1"s}) {
    TarEntry e;
    e.name = "member";
    Block b = HeaderBlock(e);
    PutText(b, tar::kUid, 8, field);
    Seal(b);
    EXPECT_EQ(1, BadTarChecksum(b.data()));
  }
  TarEntry e;
  e.name = "member";
  Block b = HeaderBlock(e);
  PutText(b, tar::kMode, 8, Base256(0644, 8));
  Seal(b);
  EXPECT_EQ(1, BadTarChecksum(b.data()));
}

// --- extension headers

// Feeds data to a reader in pieces of the given size (0: all at once) and
// returns the name it hands on, given what was pending before.
std::string NameAfter(char type, const std::string& data, size_t piece, LongName pending) {
  ExtensionReader reader;
  BeginExtension(&reader, type, static_cast<uint32_t>(data.size()));
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data.data());
  size_t step = piece == 0 ? data.size() : piece;
  for (size_t at = 0; at < data.size(); at += step) {
    size_t n = std::min(step, data.size() - at);
    if (!FeedExtension(&reader, bytes + at, static_cast<uint32_t>(n))) break;
  }
  EndExtension(&reader, &pending);
  return std::string(pending.Text, pending.Length);
}

LongName Pending(const std::string& name, bool pax) {
  LongName p{};
  std::memcpy(p.Text, name.data(), name.size());
  p.Text[name.size()] = '\0';
  p.Length = static_cast<uint16_t>(name.size());
  p.FromPax = pax ? 1 : 0;
  return p;
}

TEST(ExtensionHeaders, LongNamesOfEveryLength) {
  for (size_t length : {1, 99, 100, 101, 255, 256, 300, 5000}) {
    const std::string name = Filler(length, static_cast<uint32_t>(length)).substr(0, length);
    std::string clean = name;
    for (char& c : clean) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
    const std::string want = clean.substr(0, 255);
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{512}}) {
      SCOPED_TRACE("length " + std::to_string(length) + " piece " + std::to_string(piece));
      // GNU: the data up to its NUL, or all of it without one.
      EXPECT_EQ(want, NameAfter('L', clean + '\0' + "after the NUL", piece, LongName{}));
      EXPECT_EQ(want, NameAfter('L', clean, piece, LongName{}));
      // pax: the path record among others.
      const std::string pax = PaxRecord("mtime", "1700000000.5") + PaxRecord("path", clean) +
                              PaxRecord("uname", "alice");
      EXPECT_EQ(want, NameAfter('x', pax, piece, LongName{}));
    }
  }
}

TEST(ExtensionHeaders, WhichNameWins) {
  const LongName none{};
  // A later GNU name replaces an earlier one; a pax path wins over either
  // order of GNU names; an empty name changes nothing.
  EXPECT_EQ("second", NameAfter('L', "second", 0, Pending("first", false)));
  EXPECT_EQ("from pax", NameAfter('L', "gnu", 0, Pending("from pax", true)));
  EXPECT_EQ("pax", NameAfter('x', PaxRecord("path", "pax"), 0, Pending("gnu", false)));
  EXPECT_EQ("pax2", NameAfter('x', PaxRecord("path", "pax2"), 0, Pending("pax1", true)));
  EXPECT_EQ("kept", NameAfter('L', std::string(1, '\0') + "x", 0, Pending("kept", false)));
  EXPECT_EQ("kept", NameAfter('L', "", 0, Pending("kept", false)));
  EXPECT_EQ("kept", NameAfter('x', PaxRecord("path", ""), 0, Pending("kept", false)));
  EXPECT_EQ("kept", NameAfter('x', PaxRecord("linkpath", "other"), 0, Pending("kept", false)));
  // Within one pax header the last path record wins.
  EXPECT_EQ("b", NameAfter('x', PaxRecord("path", "a") + PaxRecord("path", "b"), 0, none));
  // Long link names and global headers carry no member name.
  EXPECT_EQ("", NameAfter('K', "link", 0, none));
  EXPECT_EQ("", NameAfter('g', PaxRecord("path", "global"), 0, none));
  // A path cut at a NUL inside its value, as the record's text field is.
  EXPECT_EQ("ab", NameAfter('x', PaxRecord("path", "ab"s + '\0' + "cd"), 0, none));
  // Keys that only start like "path" are other keys.
  EXPECT_EQ("", NameAfter('x', PaxRecord("paths", "x") + PaxRecord("pat", "y"), 0, none));
}

TEST(ExtensionHeaders, MalformedPaxRecordsEndTheReading) {
  const std::string good = PaxRecord("path", "good/name");
  struct Case {
    const char* what;
    std::string data;
    const char* name;
  } cases[] = {
      {"a path before a bad length stands", good + "x1 path=late\n", "good/name"},
      {"no digits", " path=x\n", ""},
      {"no space after the digits", "12path=x\n", ""},
      {"length past the data", "99 path=x\n", ""},
      {"length 0", "0 path=x\n", ""},
      {"length too short for '=' and newline", "3 a", ""},
      {"no '='", "10 pathxx\n", ""},
      {"no closing newline", "12 path=abc.", ""},
      {"a bad record after a good one", good + "12 path=abc.", "good/name"},
      {"the data ends inside a record", good + PaxRecord("path", "cut").substr(0, 8), "good/name"},
      {"padding NULs after the records", good + std::string(20, '\0'), "good/name"},
      {"a record after a bad one is not read", "5 a=b\n" + good, ""},
      {"a huge length", "99999999999999999999 path=x\n", ""},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
      EXPECT_EQ(c.name, NameAfter('x', c.data, piece, LongName{})) << c.what << ", piece " << piece;
    }
  }
}

// What a reader fed the data in pieces of the given size hands on.
struct Attrs {
  LongName Name;
  PaxFields Pax;
};
Attrs AttrsAfter(char type, const std::string& data, size_t piece) {
  ExtensionReader reader;
  BeginExtension(&reader, type, static_cast<uint32_t>(data.size()));
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t at = 0; at < data.size(); at += piece) {
    size_t n = std::min(piece, data.size() - at);
    if (!FeedExtension(&reader, bytes + at, static_cast<uint32_t>(n))) break;
  }
  Attrs pending{};
  EndExtension(&reader, &pending.Name);
  EndPaxFields(&reader, &pending.Pax);
  return pending;
}

TEST(ExtensionHeaders, PaxFieldsInAnyPieces) {
  const std::string owner40(40, 'o');
  struct Case {
    const char* what;
    std::string data;
    uint16_t have;
    uint32_t size;
    int64_t mtime, uid, gid;
    std::string uname, gname;
  } cases[] = {
      {"size", PaxRecord("size", "123456"), kPaxSize, 123456, 0, 0, 0, "", ""},
      {"the largest size", PaxRecord("size", "4294967295"), kPaxSize, 4294967295u, 0, 0, 0, "", ""},
      {"2^32 is no size", PaxRecord("size", "4294967296"), kPaxBadSize, 0, 0, 0, 0, "", ""},
      {"a size with a sign", PaxRecord("size", "+5"), kPaxBadSize, 0, 0, 0, 0, "", ""},
      {"a bad size then a good one", PaxRecord("size", "x") + PaxRecord("size", "7"), kPaxSize, 7,
       0, 0, 0, "", ""},
      {"a good size then a bad one", PaxRecord("size", "7") + PaxRecord("size", "x"), kPaxBadSize,
       0, 0, 0, 0, "", ""},
      {"mtime with a fraction", PaxRecord("mtime", "1700000000.123456789"), kPaxMtime, 0,
       1700000000, 0, 0, "", ""},
      {"a negative mtime", PaxRecord("mtime", "-86400.5"), kPaxMtime, 0, -86400, 0, 0, "", ""},
      {"mtime: two points", PaxRecord("mtime", "1.2.3"), 0, 0, 0, 0, 0, "", ""},
      {"mtime: nothing before the point", PaxRecord("mtime", ".5"), 0, 0, 0, 0, 0, "", ""},
      {"ids", PaxRecord("uid", "3000000") + PaxRecord("gid", "0"), kPaxUid | kPaxGid, 0, 0, 3000000,
       0, "", ""},
      {"a negative id", PaxRecord("uid", "-1"), 0, 0, 0, 0, 0, "", ""},
      {"names, cut to 31 bytes", PaxRecord("uname", owner40) + PaxRecord("gname", "g"),
       kPaxUname | kPaxGname, 0, 0, 0, 0, owner40.substr(0, 31), "g"},
      {"a value longer than the reader keeps", PaxRecord("size", std::string(300, '0') + "5"),
       kPaxBadSize, 0, 0, 0, 0, "", ""},
      {"keys that only start like known ones", PaxRecord("sizes", "5") + PaxRecord("uid2", "5"), 0,
       0, 0, 0, 0, "", ""},
      {"a record that does not parse ends the reading",
       PaxRecord("size", "5") + "9 bad\n" + PaxRecord("uid", "5"), kPaxSize, 5, 0, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{3}, size_t{512}}) {
      SCOPED_TRACE(std::string(c.what) + ", piece " + std::to_string(piece));
      const Attrs a = AttrsAfter('x', c.data, piece);
      const PaxFields& f = a.Pax;
      EXPECT_EQ(c.have, f.Have);
      if (f.Have & kPaxSize) {
        EXPECT_EQ(c.size, f.Size);
      }
      if (f.Have & kPaxMtime) {
        EXPECT_EQ(c.mtime, f.MTime);
      }
      if (f.Have & kPaxUid) {
        EXPECT_EQ(c.uid, f.Uid);
      }
      if (f.Have & kPaxGid) {
        EXPECT_EQ(c.gid, f.Gid);
      }
      if (f.Have & kPaxUname) {
        EXPECT_EQ(c.uname, std::string(f.Uname));
      }
      if (f.Have & kPaxGname) {
        EXPECT_EQ(c.gname, std::string(f.Gname));
      }
    }
  }
  // A GNU long name and a global header carry no pax fields.
  EXPECT_EQ(0, AttrsAfter('L', PaxRecord("size", "5"), 512).Pax.Have);
  EXPECT_EQ(0, AttrsAfter('g', PaxRecord("size", "5"), 512).Pax.Have);
}

TEST(ExtensionHeaders, WhetherTheWholeNameEndsInASlash) {
  const std::string dir = std::string(300, 'd') + "/";
  const std::string file = std::string(254, 'f') + "/" + std::string(50, 'f');
  struct Case {
    const char* what;
    char type;
    std::string data;
    bool slash;
  } cases[] = {
      {"long name ending in '/' past 255 bytes", 'L', dir + '\0', true},
      {"long name without its NUL", 'L', dir, true},
      {"long name with '/' at the cut only", 'L', file + '\0', false},
      {"long name ending at its NUL", 'L', "a/"s + '\0' + "b", true},
      {"pax path ending in '/' past 255 bytes", 'x', PaxRecord("path", dir), true},
      {"pax path with '/' at the cut only", 'x', PaxRecord("path", file), false},
      {"pax path: '/' after a NUL does not count", 'x', PaxRecord("path", "a"s + '\0' + "/"),
       false},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{512}}) {
      SCOPED_TRACE(std::string(c.what) + ", piece " + std::to_string(piece));
      const Attrs a = AttrsAfter(c.type, c.data, piece);
      ASSERT_NE(0, a.Name.Length);
      EXPECT_LE(a.Name.Length, 255);
      EXPECT_EQ(c.slash ? 1 : 0, a.Name.EndsInSlash);
    }
  }
}

TEST(ExtensionHeaders, PathAfterAMegabyteOfAttributes) {
  const std::string big = PaxRecord("SCHILY.xattr.user.blob", std::string(1 << 20, 'v'));
  const std::string data = big + PaxRecord("path", "after/the/blob") + big;
  // The reader keeps no more than the name, whatever the data's size.
  static_assert(sizeof(ExtensionReader) < 1024);
  for (size_t piece : {size_t{0}, size_t{512}, size_t{4099}}) {
    EXPECT_EQ("after/the/blob", NameAfter('x', data, piece, LongName{})) << piece;
  }
}

TEST(ExtensionHeaders, ApplyingTheNameSetsTheKindAgain) {
  struct Case {
    std::string own;
    char type;
    std::string pending;
    std::string name;
    char kind;
  } cases[] = {
      {std::string(99, 'a') + "/", '0', std::string(99, 'a') + "/file", "", '0'},
      {"file", '0', "dir/", "dir/", '?'},
      {"x", '\0', "", "x", 'Z'},  // nothing pending: nothing changes
      {"dir/", '5', "long/dir", "long/dir", '5'},
  };
  for (const Case& c : cases) {
    EntryInfo info{};
    std::strcpy(info.Name, c.own.c_str());
    info.Type = c.type;
    info.Kind = 'Z';
    LongName pending = Pending(c.pending, false);
    pending.EndsInSlash = !c.pending.empty() && c.pending.back() == '/';
    ApplyLongName(&pending, &info);
    EXPECT_EQ(c.name.empty() ? c.pending : c.name, std::string(info.Name)) << c.own;
    EXPECT_EQ(c.kind, info.Kind) << c.own;
    EXPECT_EQ(0u, pending.Length) << "the name is used once";
  }
}

}  // namespace
}  // namespace taz::test
