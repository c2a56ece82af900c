// How a listing call ends, as the filter tells the host: the word of the end
// break for an archive that ends, the code of SOAbort for a call that fails.
#include <gtest/gtest.h>

#include "lzw_encoder.h"
#include "stream_fixtures.h"

namespace taz::test {
namespace {

// The word the end break (2) came with, or -1 without one.
int64_t EndWord(const std::vector<Event>& events) {
  for (const Event& e : events) {
    if (e.id == SO_EMIT_BREAK && !e.args.empty() && e.args[0] == SO_BREAK_END_OF_LISTING) {
      return e.args.size() > 1 ? e.args[1] : 0;
    }
  }
  return -1;
}

// The code SOAbort came with, or -1 without one.
int64_t AbortCode(const std::vector<Event>& events) {
  for (const Event& e : events) {
    if (e.id == SO_ABORT) return e.args.empty() ? 0 : e.args[0];
  }
  return -1;
}

Bytes Compressed(const Bytes& tar) {
  LzwOptions options;
  options.max_width = 12;
  return LzwCompress(tar, options).bytes;
}

TEST(ListingEnd, TheEndBreakSaysHowTheArchiveEnded) {
  const std::vector<Member> members = {File("a", 700, 1), File("b", 3000, 2), File("c", 512, 3)};
  const Bytes whole = Build(members);
  const Bytes no_end = Build(members, false);
  const size_t second = 512 + 1024;  // where member b's header begins
  const size_t third = second + 512 + 3072;
  auto cut = [](const Bytes& bytes, size_t size) {
    return Bytes(bytes.begin(), bytes.begin() + size);
  };
  Bytes bad_header = whole;
  bad_header[third + 148] ^= 1;  // c's checksum
  struct Case {
    const char* what;
    Bytes file;
    int32_t type;
    int32_t result;
    size_t records;
    int64_t end_word;    // -1: no end break
    int64_t abort_code;  // -1: no abort
  } cases[] = {
      {"plain, whole", whole, VW_TYPE_TAR, 0, 3, SO_END_COMPLETE, -1},
      {"plain, no end block", no_end, VW_TYPE_TAR, 1, 3, SO_END_NO_END_BLOCK, -1},
      {"plain, bad header", bad_header, VW_TYPE_TAR, 1, 2, SO_END_NOT_HEADER, -1},
      // Seeking over data, the filter cannot tell a cut inside it from the end.
      {"plain, cut inside c's data", cut(whole, third + 600), VW_TYPE_TAR, 1, 3,
       SO_END_NO_END_BLOCK, -1},
      {"plain, cut inside c's header", cut(whole, third + 100), VW_TYPE_TAR, 1, 2, -1,
       SO_ABORT_SHORT_READ},
      {"compressed, whole", Compressed(whole), VW_TYPE_UNIX_COMPRESS, 0, 3, SO_END_COMPLETE, -1},
      {"compressed, no end block", Compressed(no_end), VW_TYPE_UNIX_COMPRESS, 1, 3,
       SO_END_NO_END_BLOCK, -1},
      {"compressed, one end block", Compressed(cut(whole, whole.size() - 512)),
       VW_TYPE_UNIX_COMPRESS, 0, 3, SO_END_COMPLETE, -1},
      {"compressed, bad header", Compressed(bad_header), VW_TYPE_UNIX_COMPRESS, 1, 2,
       SO_END_NOT_HEADER, -1},
      {"compressed, cut inside b's data", Compressed(cut(whole, second + 512 + 100)),
       VW_TYPE_UNIX_COMPRESS, 1, 1, SO_END_CUT, -1},
      {"compressed, cut inside c's header", Compressed(cut(whole, third + 100)),
       VW_TYPE_UNIX_COMPRESS, 1, 2, SO_END_CUT, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s;
    ASSERT_EQ(s.Open(c.file, c.type), 0);
    s.Section();
    s.recorder.Clear();
    EXPECT_EQ(s.Read(), c.result);
    EXPECT_EQ(Records(s.recorder.events).size(), c.records);
    EXPECT_EQ(EndWord(s.recorder.events), c.end_word);
    EXPECT_EQ(AbortCode(s.recorder.events), c.abort_code);
  }
}

// A compressed file cut anywhere: an end of the data without the end block
// only where every member before it is whole.
TEST(ListingEnd, ACompressedFileCutAnywhereLosesNoMemberSilently) {
  const std::vector<Member> members = {File("a", 700, 1), File("b", 3000, 2)};
  const Bytes z = Compressed(Build(members, false));
  size_t cut_ends = 0;
  for (size_t size = kCompressHeaderSize + 1; size < z.size(); ++size) {
    Session s;
    FilterInfo info{};
    const Bytes part(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(size));
    // Too short to show a tar header: a lone compressed file.
    if (s.Open(part, VW_TYPE_UNIX_COMPRESS, "archive", &info) != 0 ||
        std::string(info.name) == "UNIX Compress") {
      continue;
    }
    s.Section();
    s.recorder.Clear();
    ASSERT_EQ(s.Read(), 1) << size;
    const int64_t word = EndWord(s.recorder.events);
    // A cut at the end of a group of codes is a stream that ends there; when
    // its data also ends where an entry ends, the archive is whole as far as
    // its bytes go (compress -dc and tar read it so too). Every member listed
    // is then whole.
    if (word == SO_END_NO_END_BLOCK) {
      const size_t listed = Records(s.recorder.events).size();
      ASSERT_GT(listed, 0u);
      for (uint32_t i = 0; i < listed; ++i) {
        EXPECT_EQ(s.Extract(i).result, 0) << "cut at " << size << ", member " << i;
      }
    }
    if (word == SO_END_CUT) ++cut_ends;
  }
  EXPECT_GT(cut_ends, 0u);
}

// The abort codes of a listing the host's reads or the member table stop.
TEST(ListingEnd, AbortCodesSayWhyTheCallFailed) {
  const Bytes tar = Build({File("a", 700, 1), File("b", 30000, 2)});
  {
    Session s;
    ASSERT_EQ(s.Open(tar, VW_TYPE_TAR), 0);
    s.Section();
    s.recorder.Clear();
    s.file.fail_once = true;
    s.file.fail_reads_from = s.file.reads + 1;  // the listing's first read
    EXPECT_EQ(s.Read(), 1);
    EXPECT_EQ(AbortCode(s.recorder.events), SO_ABORT_HOST_IO);
  }
  {
    // Save data of another stream names an entry past the table.
    Session s;
    ASSERT_EQ(s.Open(tar, VW_TYPE_TAR), 0);
    s.Section();
    std::vector<uint8_t> save = s.GetData();
    save[8] = 9;  // the entry index, little end first
    s.SetData(save);
    s.recorder.Clear();
    EXPECT_EQ(s.Read(), 1);
    EXPECT_EQ(AbortCode(s.recorder.events), SO_ABORT_REFUSED);
  }
}

}  // namespace
}  // namespace taz::test
