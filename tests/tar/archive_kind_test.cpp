// The first block decides: no tar archive, old tar or POSIX tar.
#include <gtest/gtest.h>

#include <string>

#include "byte_source.h"
#include "linked_filter.h"
#include "tar_builder.h"
#include "tar_format.h"
#include "tool_runner.h"

namespace taz::test {
namespace {

using std::string_literals::operator""s;

// A 99 that remains shows a step that was not reached: result and kind keep it when ProbeKind
// returns early.
struct Probe {
  int32_t open = 99;
  int32_t result = 99;
  int16_t kind = 99;
};

// Opens the bytes, then probes the start of the data once more with
// SetTarType itself to see its result, which the open folds into -2.
Probe ProbeKind(const Bytes& bytes, int32_t type) {
  Probe out;
  Session s(LinkedFilter());
  out.open = s.Open(bytes, type);
  TazProc* p = ProcOf(s.proc);
  if (p->ReadBlock == nullptr) {
    ADD_FAILURE() << "the open released or never obtained its buffers";
    return out;
  }
  int16_t kind_at_open = p->ArchiveKind;
  LockBuffers(p);
  // Overwriting the kind first ensures that the value read below was set by this call and is not
  // left over from the open.
  p->ArchiveKind = -1;
  out.result = SetTarType(p->RestartPos, p->SkipCount, p);
  out.kind = p->ArchiveKind;
  UnLockBuffers(p);
  EXPECT_EQ(kind_at_open, out.kind) << "probing twice gives the same kind";
  return out;
}

// A one-member archive with an old-style header except for the magic text. An empty magic leaves
// the field as HeaderBlock made it, while the eight bytes of kUstarMagic + "00" start at 257 and
// run on into the version field at 263.
Bytes ArchiveWithMagic(const std::string& magic) {
  TarEntry e;
  e.name = "member.txt";
  Block b = HeaderBlock(e);
  PutText(b, tar::kMagic, magic.size(), magic);
  // The header was sealed before the magic changed its bytes, so the sum has to be stored again.
  Seal(b);
  TarWriter w;
  w.AddRaw(b, "data").End();
  return w.bytes();
}

// The cases pin the magic rule: the five letters in either case count as POSIX only with a NUL
// right after them, and a space or an x there gives kOldTar.
TEST(ArchiveKind, PlainFiles) {
  std::string text;
  while (text.size() < 2048) text += "Plain text is not a tar header, whatever its length.\n";
  Bytes short_file = ArchiveWithMagic(kUstarMagic);
  short_file.resize(100);
  struct Case {
    const char* what;
    Bytes bytes;
    int16_t kind;
    int32_t result;
  } cases[] = {
      {"ustar and NUL", ArchiveWithMagic(kUstarMagic + "00"), kPosixTar, 0},
      {"USTAR in capitals", ArchiveWithMagic("USTAR\0"s), kPosixTar, 0},
      {"mixed case", ArchiveWithMagic("uStAr\0"s), kPosixTar, 0},
      {"ustar and two spaces", ArchiveWithMagic("ustar  \0"s), kOldTar, 0},
      {"ustar and another letter", ArchiveWithMagic("ustarx\0"s), kOldTar, 0},
      {"empty magic", ArchiveWithMagic(""), kOldTar, 0},
      {"other magic", ArchiveWithMagic("tar\0"s), kOldTar, 0},
      {"only zero blocks", Bytes(1024, 0), kOldTar, 0},
      {"100 bytes of a header", short_file, kNoTar, 1},
      {"empty file", Bytes{}, kNoTar, 0},
      {"text", ToBytes(text), kNoTar, 0},
  };
  for (const Case& c : cases) {
    Probe p = ProbeKind(c.bytes, VW_TYPE_TAR);
    EXPECT_EQ(c.kind, p.kind) << c.what;
    EXPECT_EQ(c.result, p.result) << c.what;
    // For plain input, kNoTar fails the open even where SetTarType itself returned 0, as it does
    // for text and for the empty file.
    EXPECT_EQ(c.kind == kNoTar ? VW_OPEN_BAD_FILE : VW_OPEN_OK, p.open) << c.what;
  }
}

// Compressed data need not hold an archive, so here the open succeeds for kNoTar as well. A short
// start also gives result 0, where 100 plain bytes of a header give 1.
TEST(ArchiveKind, CompressedFiles) {
  std::string text;
  while (text.size() < 5000) text += "A compressed text file holds no archive.\n";
  Bytes short_header = ArchiveWithMagic("");
  // One byte short of a header block, the closest size that must still give kNoTar.
  short_header.resize(511);
  struct Case {
    const char* what;
    Bytes plain;
    int16_t kind;
  } cases[] = {
      {"text", ToBytes(text), kNoTar},
      {"100 bytes", ToBytes(text.substr(0, 100)), kNoTar},
      {"511 bytes of a header", short_header, kNoTar},
      {"old tar", ArchiveWithMagic(""), kOldTar},
      {"POSIX tar", ArchiveWithMagic(kUstarMagic + "00"), kPosixTar},
  };
  for (const Case& c : cases) {
    Bytes compressed;
    // The macro leaves the test through GTEST_SKIP, which returns no value, so it has to stay in a
    // function returning void.
    TAZ_COMPRESS_OR_SKIP(compressed, c.plain, 16);
    Probe p = ProbeKind(compressed, VW_TYPE_UNIX_COMPRESS);
    EXPECT_EQ(VW_OPEN_OK, p.open) << c.what;
    EXPECT_EQ(c.kind, p.kind) << c.what;
    EXPECT_EQ(0, p.result) << c.what;
  }
}

}  // namespace
}  // namespace taz::test
