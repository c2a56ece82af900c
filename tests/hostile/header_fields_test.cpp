// Headers with hostile field contents: garbage in every octal field, sizes
// at the 32-bit limit, and zero blocks where members should be.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>

#include "archive_builder.h"
#include "hostile_support.h"
#include "process.h"
#include "raw_host.h"
#include "temp_dir.h"
#include "tool_runner.h"

namespace taz::hostile {
namespace {

using test::Session;

// Characters that make an octal field invalid, and a NUL and a space that do not.
const std::string kGarbage[] = {"8", "9", "x", "-", "+", "\x80", "\xFF", "\x7F", "1e"};

Bytes TwoMembersSecondWith(const HeaderField& field, const std::string& garbage) {
  Header bad("second.txt", 3);
  bad.Set(field.offset + 2, garbage);
  if (std::string(field.name) != "checksum") bad.Seal();
  TarWriter w;
  w.Add(PosixFile("first.txt"), ToBytes("one"));
  w.AddRaw(bad.block(), ToBytes("two"));
  w.End();
  return w.bytes();
}

TEST(HeaderFields, GarbageInAnyOctalFieldMakesTheHeaderInvalid) {
  for (const HeaderField& field : kOctalFields) {
    for (const std::string& garbage : kGarbage) {
      SCOPED_TRACE(std::string(field.name) + " holding \"" + garbage + "\"");
      for (bool compressed : {false, true}) {
        Bytes tar = TwoMembersSecondWith(field, garbage);
        Session s;
        ASSERT_EQ(s.Open(compressed ? Compress(tar) : tar,
                         compressed ? VW_TYPE_UNIX_COMPRESS : VW_TYPE_TAR),
                  0);
        // The first member is listed, then the listing ends as for any
        // block that is no header: break 2 and result 1, no abort.
        EXPECT_EQ(s.Read(), 1);
        auto records = test::Records(s.recorder.events);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].texts[0], "first.txt");
        EXPECT_EQ(s.recorder.Count(SO_ABORT), 0u);
        EXPECT_EQ(s.recorder.break_count[SO_BREAK_END_OF_LISTING], 1u);
        EXPECT_EQ(s.Extract(0).bytes, ToBytes("one"));
      }
    }
  }
}

TEST(HeaderFields, GarbageInTheFirstHeaderIsNoTarArchive) {
  for (const HeaderField& field : kOctalFields) {
    SCOPED_TRACE(field.name);
    Header bad("only.txt", 0);
    bad.Set(field.offset, "9");
    if (std::string(field.name) != "checksum") bad.Seal();
    TarWriter w;
    w.AddRaw(bad.block()).End();
    Session plain;
    EXPECT_EQ(plain.Open(w.bytes(), VW_TYPE_TAR), -2);
    // Compressed, the same bytes are a lone compressed file.
    Session compressed;
    FilterInfo info{};
    ASSERT_EQ(compressed.Open(Compress(w.bytes()), VW_TYPE_UNIX_COMPRESS, "x.Z", &info), 0);
    EXPECT_STREQ(info.name, "UNIX Compress");
    EXPECT_EQ(compressed.Extract(0).bytes.size(), 0u);  // nothing listed yet
    EXPECT_EQ(compressed.Read(), 0);
    EXPECT_EQ(compressed.Extract(0).bytes, w.bytes());
  }
}

// --- NULs, blanks and other bytes around the digits of a numeric field

// How a reader takes a field's text: the value of its digits, zero, or no
// value at all (the header is refused, or the reader complains that the
// field holds no number).
enum Reading { kDigits, kZero, kRefused };

std::string ReadingName(Reading r) {
  return r == kDigits ? "the digits" : r == kZero ? "zero" : "refused";
}

// A field's text: D stands for the field's digits, _ for a NUL; the rest of
// the field is NULs. "=" alone: the digits zero-padded to the whole width.
struct FieldText {
  const char* what;
  const char* pattern;
  Reading gnu, bsd, taz;  // numeric fields (mode, ids, size, time)
  // The checksum field: kDigits when the header is accepted, else kRefused.
  Reading gnu_sum, bsd_sum, taz_sum;
};

// What GNU tar 1.34 and bsdtar 3.6 were seen to do with each text, in the
// second header of an archive, and what taz does. Where the two agree taz
// reads the same; where they differ taz takes no digits past a NUL or past
// white space before them (so a field that starts with a NUL is empty), and
// no value from a field whose digits run into another byte.
const FieldText kFieldTexts[] = {
    {"zero padded, NUL", "=_", kDigits, kDigits, kDigits, kDigits, kDigits, kDigits},
    {"one leading NUL", "_D", kDigits, kZero, kZero, kDigits, kRefused, kRefused},
    {"several leading NULs", "__D", kZero, kZero, kZero, kRefused, kRefused, kRefused},
    {"leading spaces", "  D", kDigits, kDigits, kDigits, kDigits, kDigits, kDigits},
    {"spaces both sides", " D ", kDigits, kDigits, kDigits, kDigits, kDigits, kDigits},
    {"NUL, space, digits", "_ D", kDigits, kZero, kZero, kDigits, kRefused, kRefused},
    {"space, NUL, digits", " _D", kZero, kZero, kZero, kRefused, kRefused, kRefused},
    {"digits, NUL, digits", "0_D", kZero, kZero, kZero, kRefused, kRefused, kRefused},
    {"digits, space, digits", "0 D", kZero, kZero, kZero, kRefused, kRefused, kRefused},
    {"digits, tab, digits", "0\tD", kZero, kZero, kZero, kRefused, kRefused, kRefused},
    {"trailing NUL", "D_", kDigits, kDigits, kDigits, kDigits, kDigits, kDigits},
    {"trailing space", "D ", kDigits, kDigits, kDigits, kDigits, kDigits, kDigits},
    {"two trailing spaces", "D  ", kDigits, kDigits, kDigits, kDigits, kDigits, kDigits},
    {"all NUL", "", kZero, kZero, kZero, kRefused, kRefused, kRefused},
    {"all spaces", "S", kRefused, kZero, kZero, kRefused, kRefused, kRefused},
    {"spaces then NUL", "  _", kZero, kZero, kZero, kRefused, kRefused, kRefused},
    {"digits to the end, no terminator", "=", kDigits, kDigits, kDigits, kDigits, kDigits, kDigits},
    {"garbage after a NUL", "D_x", kDigits, kDigits, kDigits, kDigits, kRefused, kDigits},
    {"garbage after a space", "D x", kDigits, kDigits, kDigits, kDigits, kRefused, kDigits},
    {"garbage right after the digits", "Dx", kRefused, kDigits, kRefused, kRefused, kRefused,
     kRefused},
    {"garbage before the digits", "xD", kRefused, kZero, kRefused, kRefused, kRefused, kRefused},
    {"garbage after a leading NUL", "_xD", kRefused, kZero, kZero, kRefused, kRefused, kRefused},
    {"leading tab", "\tD", kDigits, kDigits, kDigits, kDigits, kRefused, kDigits},
    {"trailing tab", "D\t", kDigits, kDigits, kDigits, kDigits, kRefused, kDigits},
    {"leading newline", "\nD", kDigits, kZero, kZero, kDigits, kRefused, kRefused},
    {"trailing carriage return", "D\r", kDigits, kDigits, kDigits, kDigits, kRefused, kDigits},
};

// The numeric fields with digits that fit every pattern above, and the
// value the digits stand for.
struct NumericCase {
  const char* name;
  uint32_t offset, width;
  const char* digits;
  int64_t value;
};
const NumericCase kNumericFields[] = {
    {"mode", 100, 8, "644", 0644},
    {"uid", 108, 8, "1750", 1000},
    {"gid", 116, 8, "144", 100},
    {"size", 124, 12, "16", 14},
    {"mtime", 136, 12, "7346545000", 1000000000},  // 2001-09-09 01:46:40
};

std::string FieldBytes(const char* pattern, uint32_t width, const std::string& digits) {
  std::string p = pattern;
  if (p == "=" || p == "=_") {
    const size_t n = p == "=" ? width : width - 1;
    return std::string(n - digits.size(), '0') + digits + std::string(width - n, '\0');
  }
  if (p == "S") return std::string(width, ' ');
  std::string out;
  for (char c : p) {
    if (c == 'D') {
      out += digits;
    } else {
      out += c == '_' ? '\0' : c;
    }
  }
  EXPECT_LE(out.size(), width) << pattern;
  out.resize(width, '\0');
  return out;
}

const Bytes kData = ToBytes("ABCDEFGHIJKLMN");  // 14 bytes, 016

// first.txt, then file.txt whose field at offset holds text (or whose
// checksum field is written as the pattern when offset is the checksum's),
// then third.txt: a size read as zero makes file.txt's data the next header.
Bytes ArchiveWithField(uint32_t offset, const char* pattern, const NumericCase* field) {
  Header h("file.txt", 14);
  h.Set(265, std::string(32, '\0')).Set(297, std::string(32, '\0'));  // ids, not names
  if (field != nullptr) {
    h.Set(offset, FieldBytes(pattern, field->width, field->digits)).Seal();
  } else {
    h.Set(148, std::string(8, ' '));
    uint32_t sum = 0;
    for (uint8_t b : h.block()) sum += b;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%o", sum);
    h.Set(148, FieldBytes(pattern, 8, digits));
  }
  TarWriter w;
  w.Add(PosixFile("first.txt"), ToBytes("one"));
  w.AddRaw(h.block(), kData);
  w.Add(PosixFile("third.txt"), ToBytes("two"));
  w.End();
  return w.bytes();
}

// A peer's reading of file.txt's field, from the values it prints.
struct PeerTools {
  std::string gnu, bsd;
};

PeerTools FindPeers() {
  PeerTools t;
  t.gnu = test::FindTool("tar");
  if (!t.gnu.empty()) {
    test::ProcessSetup version;
    version.program = t.gnu;
    version.args = {"--version"};
    if (test::RunProcess(version).out.find("GNU tar") == std::string::npos) t.gnu.clear();
  }
  t.bsd = test::FindTool("bsdtar");
  return t;
}

// "key=value" or "KEY value" fields of file.txt's line in out; nothing when
// the line is missing.
std::optional<std::string> LineOf(const std::string& out, const std::string& start) {
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    if (line.rfind(start, 0) == 0) return line;
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<int64_t> ValueAfter(const std::string& line, const std::string& key, int base) {
  size_t at = line.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtoll(line.c_str() + at + key.size(), nullptr, base);
}

Reading AsReading(std::optional<int64_t> value, int64_t digits) {
  if (!value) return kRefused;
  if (*value == digits) return kDigits;
  return *value == 0 ? kZero : kRefused;
}

// GNU tar: the values it hands a command per member; a complaint that the
// field holds no number counts as refused.
Reading GnuReading(const std::string& tar, const std::string& file, const NumericCase* field) {
  test::ProcessSetup run;
  run.program = tar;
  run.args = {"-xf", file,
              "--to-command=echo \"$TAR_FILENAME mode=$TAR_MODE uid=$TAR_UID gid=$TAR_GID "
              "size=$TAR_SIZE mtime=$TAR_MTIME\""};
  test::ProcessOutcome o = test::RunProcess(run);
  std::optional<std::string> line = LineOf(o.out, "file.txt ");
  if (!line || o.err.find("numeric") != std::string::npos) return kRefused;
  if (field == nullptr) return kDigits;
  const std::string key = std::string(" ") + field->name + "=";
  return AsReading(ValueAfter(*line, key, field->offset == 100 ? 8 : 10), field->value);
}

// bsdtar: the member's line in an mtree listing of the archive.
Reading BsdReading(const std::string& bsdtar, const std::string& file, const NumericCase* field) {
  test::ProcessSetup run;
  run.program = bsdtar;
  run.args = {"-cf", "-", "--format=mtree", "--options=!all,uid,gid,mode,size,time", "@" + file};
  test::ProcessOutcome o = test::RunProcess(run);
  std::optional<std::string> line = LineOf(o.out, "./file.txt ");
  if (!line) return kRefused;
  if (field == nullptr) return kDigits;
  const std::string key = std::string(" ") + (field->offset == 136 ? "time" : field->name) + "=";
  return AsReading(ValueAfter(*line, key, field->offset == 100 ? 8 : 10), field->value);
}

// The packed date (time word, date word, low bytes first) of a UTC time.
std::string Packed(int year, int month, int day, int hour, int minute, int second) {
  const uint32_t time = static_cast<uint32_t>(hour << 11 | minute << 5 | second / 2);
  const uint32_t date = static_cast<uint32_t>((year - 1980) << 9 | month << 5 | day);
  return std::string{static_cast<char>(time & 0xFF), static_cast<char>(time >> 8),
                     static_cast<char>(date & 0xFF), static_cast<char>(date >> 8)};
}

// taz's reading of file.txt's field, from its listing and extraction.
Reading TazReading(const Bytes& archive, const NumericCase* field) {
  Session s;
  EXPECT_EQ(s.Open(archive, VW_TYPE_TAR), 0);
  const int32_t result = s.Read();
  auto records = test::Records(s.recorder.events);
  EXPECT_EQ(s.recorder.Count(SO_ABORT), 0u);
  if (records.size() < 2) {
    EXPECT_EQ(result, 1);
    EXPECT_EQ(records.size(), 1u);
    return kRefused;
  }
  const test::Record& r = records[1];
  EXPECT_EQ(r.texts.at(0), "file.txt");
  if (field == nullptr) return kDigits;
  const std::string name = field->name;
  // A size read as zero leaves file.txt's data to be read as a header,
  // which it is not: the listing ends there.
  const bool zero_size = name == "size" && r.Size() == 0;
  EXPECT_EQ(records.size(), zero_size ? 2u : 3u);
  EXPECT_EQ(result, zero_size ? 1 : 0);
  if (name == "mode") return kDigits;  // read for validity only
  if (name == "uid") return AsReading(std::stoll(r.texts.at(1)), field->value);
  if (name == "gid") return AsReading(std::stoll(r.texts.at(2)), field->value);
  if (name == "size") {
    EXPECT_EQ(s.Extract(1).bytes, zero_size ? Bytes{} : kData);
    return AsReading(r.Size(), field->value);
  }
  const std::string& date = r.values.at(1);
  if (date == Packed(2001, 9, 9, 1, 46, 40)) return kDigits;
  return date == Packed(1980, 1, 1, 0, 0, 0) ? kZero : kRefused;
}

TEST(HeaderFields, TextAroundTheDigitsAsThePeersReadIt) {
  const PeerTools peers = FindPeers();
  test::TempDir dir;
  size_t peer_checks = 0;
  for (const FieldText& c : kFieldTexts) {
    // Where the peers agree, taz reads as they do.
    if (c.gnu == c.bsd) {
      EXPECT_EQ(c.taz, c.gnu) << c.what;
    }
    if (c.gnu_sum == c.bsd_sum) {
      EXPECT_EQ(c.taz_sum, c.gnu_sum) << c.what;
    }
    for (size_t f = 0; f <= std::size(kNumericFields); ++f) {
      const NumericCase* field = f < std::size(kNumericFields) ? &kNumericFields[f] : nullptr;
      const std::string name = field != nullptr ? field->name : "checksum";
      SCOPED_TRACE(name + ": " + c.what);
      const Bytes archive =
          ArchiveWithField(field != nullptr ? field->offset : 148, c.pattern, field);
      Reading taz = field != nullptr ? c.taz : c.taz_sum;
      if (name == "mode" && taz == kZero) taz = kDigits;  // taz reads the mode for validity only
      EXPECT_EQ(ReadingName(TazReading(archive, field)), ReadingName(taz));
      const std::string file = (dir / "case.tar").string();
      test::WriteBytes(file, archive);
      if (!peers.gnu.empty()) {
        EXPECT_EQ(ReadingName(GnuReading(peers.gnu, file, field)),
                  ReadingName(field != nullptr ? c.gnu : c.gnu_sum))
            << "GNU tar";
        ++peer_checks;
      }
      if (!peers.bsd.empty()) {
        EXPECT_EQ(ReadingName(BsdReading(peers.bsd, file, field)),
                  ReadingName(field != nullptr ? c.bsd : c.bsd_sum))
            << "bsdtar";
        ++peer_checks;
      }
      // What a listing shows of the size and an extraction writes agree.
      if (field != nullptr && name == "size" && !peers.gnu.empty()) {
        test::ProcessSetup x;
        x.program = peers.gnu;
        x.args = {"-xOf", file, "file.txt"};
        const size_t written = test::RunProcess(x).out.size();
        const Reading gnu = c.gnu;
        if (gnu != kRefused) {
          EXPECT_EQ(written, gnu == kDigits ? kData.size() : 0u);
        }
      }
    }
  }
  if (peer_checks == 0)
    GTEST_SKIP() << "neither GNU tar nor bsdtar in PATH: taz's readings checked";
}

// A member at offset 1024 whose size lies near the 32-bit limit, with
// 5000 bytes of data really there. Its data starts at 1536, so the next
// header of a size up to 2^32 - 2048 can still be named.
struct HugeSize {
  const char* name;
  uint64_t size;
  bool valid_header;  // false: a size the 32-bit fields cannot hold
  bool listed;        // listed (its end can be named as a position)
};

const HugeSize kHugeSizes[] = {
    {"largest_32_bit_size", 0xFFFFFFFFull, true, false},
    {"size_2_to_32_minus_512", 0xFFFFFE00ull, true, false},
    {"size_2_to_32_minus_1024", 0xFFFFFC00ull, true, false},
    {"size_ending_just_below_2_to_32", 0xFFFFF800ull, true, true},
    {"size_2_to_32", 0x100000000ull, false, false},
    {"size_2_to_33_minus_1", 0x1FFFFFFFFull, false, false},
    {"eleven_digit_maximum", 077777777777ull, false, false},
};

class HugeSizes : public ::testing::TestWithParam<HugeSize> {};

Bytes ArchiveWithHugeMember(uint64_t size) {
  Header first("first.txt", 3);
  Header huge("huge.bin", 0);
  huge.SetOctal(124, 12, size).Seal();
  TarWriter w;
  w.AddRaw(first.block(), ToBytes("one"));
  w.AddRaw(huge.block(), Noise(5000));  // the data the file really holds
  w.End();
  return w.bytes();
}

TEST_P(HugeSizes, PlainArchiveNeverWrapsAPosition) {
  const HugeSize& c = GetParam();
  Session s;
  ASSERT_EQ(s.Open(ArchiveWithHugeMember(c.size), VW_TYPE_TAR), 0);
  int32_t result = s.Read();
  EXPECT_EQ(result, 1);
  auto records = test::Records(s.recorder.events);
  ASSERT_EQ(records.size(), c.listed ? 2u : 1u);
  if (!c.valid_header) {
    // Not a header: the listing ends as at any invalid block.
    EXPECT_EQ(s.recorder.Count(SO_ABORT), 0u);
  } else if (!c.listed) {
    // The next header would lie at 2^32 or beyond: the listing fails
    // rather than name a position that wrapped around to the file's start.
    EXPECT_EQ(s.recorder.Count(SO_ABORT), 1u);
  } else {
    EXPECT_EQ(records[1].Size(), c.size);
    // Its data ends long before its size: the first chunk comes up short,
    // which is a failure of the byte source; the rest of the file (its
    // data, padding and end blocks) is written, no progress reported.
    Session::Extraction x = s.Extract(1);
    EXPECT_EQ(x.result, 1);
    Bytes rest = Noise(5000);
    rest.resize(5120 + 1024, 0);
    EXPECT_EQ(x.bytes, rest);
    EXPECT_TRUE(x.percents.empty());
  }
  // The save data never names a position before the last listed member.
  std::vector<uint8_t> save = s.GetData();
  uint32_t restart;
  std::memcpy(&restart, save.data(), 4);
  EXPECT_GE(restart, c.listed ? 2048u : 1024u);
  EXPECT_EQ(s.Extract(0).bytes, ToBytes("one"));
}

TEST_P(HugeSizes, CompressedArchiveEndsAtTheEndOfItsData) {
  const HugeSize& c = GetParam();
  Session s;
  ASSERT_EQ(s.Open(Compress(ArchiveWithHugeMember(c.size)), VW_TYPE_UNIX_COMPRESS), 0);
  // Passing over the data finds the end of the input first: the member is
  // not listed and the listing ends with 1, the archive being cut short
  // (or the block being no header).
  EXPECT_EQ(s.Read(), 1);
  EXPECT_EQ(s.recorder.break_count[SO_BREAK_END_OF_LISTING], 1u);
  auto records = test::Records(s.recorder.events);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(s.recorder.Count(SO_ABORT), 0u);
  EXPECT_EQ(s.Extract(0).bytes, ToBytes("one"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, HugeSizes, ::testing::ValuesIn(kHugeSizes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HeaderFields, ZeroBlockInTheMiddleEndsTheArchive) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    TarWriter w;
    w.Add(PosixFile("before.txt"), ToBytes("before"));
    w.ZeroBlock();
    w.Add(PosixFile("after.txt"), ToBytes("after"));
    w.End();
    Session s;
    ASSERT_EQ(s.Open(compressed ? Compress(w.bytes()) : w.bytes(),
                     compressed ? VW_TYPE_UNIX_COMPRESS : VW_TYPE_TAR),
              0);
    EXPECT_EQ(s.Read(), 0);
    auto records = test::Records(s.recorder.events);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].texts[0], "before.txt");
    // A further call reads the same zero block again and ends the same way.
    EXPECT_EQ(s.Read(), 0);
    EXPECT_EQ(test::Records(s.recorder.events).size(), 1u);
    EXPECT_TRUE(s.Extract(1).aborted);
    EXPECT_EQ(s.Extract(0).bytes, ToBytes("before"));
  }
}

}  // namespace
}  // namespace taz::hostile
