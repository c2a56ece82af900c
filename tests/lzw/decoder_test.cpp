// The decoder seen through read_comp: what it delivers and what state it is
// left in, for long strings and for damaged streams.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "linked_stream.h"
#include "lzw_decoder.h"
#include "lzw_encoder.h"
#include "lzw_test_support.h"

namespace taz::test {
namespace {

constexpr uint32_t kDataStart = 3;

std::vector<uint32_t> Concat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A well-formed stream whose last strings are longer than 32768 bytes. A
// string of n bytes needs a chain of n - 1 entries, each of which was sent
// as a code itself, so the data decodes to about n * n / 2 bytes: a run of a
// few MB holds no string above a few thousand bytes. The chain here grows by
// one byte per code (the code of the next entry: the string so far plus its
// first byte), and every 1000th step by a 'b' (a byte code, then the new
// entry's code), so the long strings are not uniform.
struct LongChain {
  std::vector<uint32_t> codes;
  std::vector<uint8_t> last;  // the longest string; every string sent is a prefix of it or "b"
  std::vector<int32_t> sent;  // per code: length of the prefix of `last` it sends, -1 for "b"
  uint64_t decoded = 0;
};

LongChain MakeLongChain(size_t longest) {
  LongChain c;
  c.codes.push_back('a');
  c.last.push_back('a');
  c.sent.push_back(1);
  uint32_t next = 257;
  for (size_t step = 1; c.last.size() < longest; ++step) {
    if (step % 1000 == 0) {
      c.codes.push_back('b');  // makes entry `next`: the string so far and 'b'
      c.sent.push_back(-1);
      c.last.push_back('b');
      c.codes.push_back(next);  // sends it; makes the entry "b" + 'a'
      c.sent.push_back(static_cast<int32_t>(c.last.size()));
      next += 2;
    } else {
      c.codes.push_back(next++);  // not yet in the table: the string so far and its first byte
      c.last.push_back('a');
      c.sent.push_back(static_cast<int32_t>(c.last.size()));
    }
  }
  for (int32_t n : c.sent) c.decoded += n < 0 ? 1 : static_cast<uint64_t>(n);
  return c;
}

// Compares a stream of chunks with the chain's strings, one after another.
class ChainChecker {
 public:
  explicit ChainChecker(const LongChain& chain) : chain_(chain) {}
  bool Take(const uint8_t* bytes, size_t n) {
    while (n > 0) {
      if (code_ >= chain_.sent.size()) return false;
      int32_t sent = chain_.sent[code_];
      const uint8_t* want = sent < 0 ? reinterpret_cast<const uint8_t*>("b") : chain_.last.data();
      size_t length = sent < 0 ? 1 : static_cast<size_t>(sent);
      size_t take = std::min(n, length - within_);
      if (std::memcmp(bytes, want + within_, take) != 0) return false;
      bytes += take;
      n -= take;
      within_ += take;
      if (within_ == length) {
        within_ = 0;
        ++code_;
      }
    }
    return true;
  }
  void SkipTo(uint64_t offset) {
    uint64_t at = 0;
    for (code_ = 0; code_ < chain_.sent.size(); ++code_) {
      uint64_t length = chain_.sent[code_] < 0 ? 1 : static_cast<uint64_t>(chain_.sent[code_]);
      if (at + length > offset) break;
      at += length;
    }
    within_ = static_cast<size_t>(offset - at);
  }
  bool AtEnd() const { return code_ == chain_.sent.size(); }

 private:
  const LongChain& chain_;
  size_t code_ = 0;
  size_t within_ = 0;
};

TEST(LongStrings, AboveHalfTheStackDecodeExactly) {
  const LongChain chain = MakeLongChain(32768 + 200);
  ASSERT_GT(chain.last.size(), 32768u);
  LzwStream stream = PackCodes(chain.codes);
  ASSERT_GT(stream.codes_of_width[16], 0u);
  LinkedStream s(stream.bytes);
  ASSERT_EQ(s.open, VW_OPEN_OK);

  // Delivered in read-size pieces: long strings wait on the stack.
  ASSERT_EQ(s.Init(kDataStart, 0, 8192), 0);
  ChainChecker checker(chain);
  uint64_t total = 0;
  for (;;) {
    uint16_t got = read_comp(8192, s.p);
    ASSERT_TRUE(checker.Take(s.p->ReadBuffer, got)) << "after " << total << " bytes";
    total += got;
    if (got < 8192) break;
  }
  EXPECT_EQ(s.p->ErrorFlag, 0);
  EXPECT_EQ(s.p->EndOfInput, 1);
  EXPECT_EQ(total, chain.decoded);
  EXPECT_TRUE(checker.AtEnd());

  // Passed over, then read: the last long strings.
  const uint32_t skip = static_cast<uint32_t>(chain.decoded - 200000);
  ASSERT_EQ(s.Init(kDataStart, skip, 8192), 0);
  checker.SkipTo(skip);
  std::vector<uint8_t> rest = s.ReadToEnd();
  EXPECT_EQ(rest.size(), 200000u);
  EXPECT_TRUE(checker.Take(rest.data(), rest.size()));
  EXPECT_TRUE(checker.AtEnd());
}

// An invalid code: the bytes decoded before it are delivered, it pushes
// nothing, and the byte source stops.
TEST(InvalidCode, DeliversTheBytesBeforeItAndPushesNothing) {
  // Behind a clear code, where the probe at the open does not look; read
  // from the clear code's restart point.
  for (size_t good : {1u, 37u, 600u, 9000u}) {
    const uint32_t next_entry = 257 + static_cast<uint32_t>(good) - 1;
    std::vector<uint32_t> codes = Concat(LiteralCodes(600), {kClear});
    codes = Concat(Concat(codes, LiteralCodes(good)), {next_entry + 2});
    codes = Concat(codes, LiteralCodes(50));
    LzwStream stream = PackCodes(codes);
    LinkedStream s(stream.bytes);
    ASSERT_EQ(s.open, VW_OPEN_OK);
    ASSERT_EQ(s.Init(static_cast<uint32_t>(stream.clears[0].restart_offset), 0, 8192), 0);
    std::vector<uint8_t> got = s.ReadToEnd();
    EXPECT_EQ(got, LiteralBytes(good)) << good;
    EXPECT_EQ(s.p->ErrorFlag, 1) << good;
    EXPECT_EQ(s.p->EndOfInput, 0) << good;
    EXPECT_EQ(s.p->StackTop, kStackSize) << good;
    EXPECT_TRUE(s.Read(100).empty());
  }
}

// The groups of a block-mode stream from its last restart point: 32 groups
// of 9 bytes, 64 of 10, ... up to the maximum width (10 after a full table
// of maximum width 9), then groups of that width to the end. Returns the
// start and width of the group that holds file offset `at`.
std::pair<size_t, int> GroupAt(size_t restart, int max_width, size_t at) {
  size_t start = restart;
  for (int width = 9;; ++width) {
    const bool last = width >= max_width && width >= 10;
    const size_t groups = 32u << (width - 9);
    if (last || at < start + groups * width) {
      return {start + (at - start) / width * width, width};
    }
    start += groups * width;
  }
}

// Files written by compress, cut at every byte of their last three groups: the
// bytes delivered are always the start of what compress -dc gives for the
// whole file, and the extraction fails exactly when 8 or more bits of a code
// arrived without the rest.
TEST(AgainstCompress, CutInTheLastGroupsAtEveryWidth) {
  const std::string compress = FindTool("compress");
  if (compress.empty()) GTEST_SKIP() << "compress (ncompress) not found in PATH";
  TempDir dir;
  std::vector<uint8_t> data = TextInput(300000, 11);
  std::vector<uint8_t> random = RandomInput(100000, 12);
  data.insert(data.end(), random.begin(), random.end());
  const auto original = dir.path() / "cut";
  WriteBytes(original, data);
  // compress -b9 writes streams that it cannot read back itself; the test
  // encoder's cuts at maximum width 9 are in the damaged-stream suite.
  for (int width = 10; width <= 16; ++width) {
    const std::string tag = "-b" + std::to_string(width);
    const auto z = dir / ("cut" + std::to_string(width) + ".Z");
    const int packed = RunShell(ShellQuote(compress) + " -f -c -b" + std::to_string(width) + " < " +
                                ShellQuote(original.string()) + " > " + ShellQuote(z.string()));
    ASSERT_TRUE(packed == 0 || packed == 2) << tag;
    const std::vector<uint8_t> file = ReadFileBytes(z.string());
    // The last restart point, where the groups are counted from.
    LinkedStream whole(file);
    ASSERT_EQ(whole.open, VW_OPEN_OK) << tag;
    ASSERT_EQ(whole.Init(kCompressHeaderSize, 0, 8192), 0) << tag;
    ASSERT_EQ(whole.ReadToEnd(), data) << tag;
    ASSERT_EQ(whole.p->ErrorFlag, 0) << tag;
    const size_t restart = whole.p->CurPos.RestartPos;
    size_t from = file.size() > 3u * width ? file.size() - 3u * width : 0;
    if (from < restart) from = restart;
    size_t before = 0, failures = 0;
    for (size_t length = from; length <= file.size(); ++length) {
      const std::string where = tag + ", cut at " + std::to_string(length);
      const auto [start, w] = GroupAt(restart, width, length);
      const size_t bits = 8 * (length - start);
      const bool cut = bits - bits / w * w >= 8;
      failures += cut ? 1 : 0;
      LoneExtraction x =
          ExtractLone(LinkedFilter(), std::vector<uint8_t>(file.begin(), file.begin() + length));
      ASSERT_EQ(x.open, VW_OPEN_OK) << where;
      EXPECT_EQ(x.result, cut ? 1 : 0) << where;
      ASSERT_TRUE(IsPrefix(x.bytes, data)) << where;
      ASSERT_GE(x.bytes.size(), before) << where;
      before = x.bytes.size();
    }
    EXPECT_EQ(before, data.size()) << tag;
    EXPECT_GT(failures, 0u) << tag;
  }
}

}  // namespace
}  // namespace taz::test
