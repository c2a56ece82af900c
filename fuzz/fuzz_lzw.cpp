// The byte source on an arbitrary file, opened through VwStreamOpen as a
// host opens it, so that the open's probe of the code stream and the byte
// source of a plain file are fuzzed too. Input layout:
//   byte 0   bit 5 set: a plain file (the rest of the input, opened as tar);
//            else the compress header's flag byte (block mode bit 7; a width
//            outside 9..16 is folded into that range and the reserved bits
//            5 and 6 are cleared, since the open refuses such headers before
//            the decoder runs)
//   byte 1   length L of the script
//   2..2+L   the script: 16 read sizes (16-bit each) for the first pass, then
//            moves: revisits of recorded positions and jumps to arbitrary ones
//   rest     the code stream after the 3-byte header (or the plain file)
// The first pass decodes the stream from its start and records CurPos before
// every read. Going back to a recorded position must then deliver the same
// bytes again, and end at the same recorded positions, whatever happened in
// between: the byte source promises that every position it reported stays
// valid for the life of the stream. The first pass's bytes must also be the
// ones the plain decoder of lzw_oracle.h finds.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

#include "byte_source.h"
#include "fuzz_host.h"
#include "lzw_decoder.h"
#include "lzw_oracle.h"
#include "taz_proc.h"
#include "vs_taz.h"

namespace taz::fuzz {
namespace {

// Enough to see every kind of string; more only costs time.
constexpr size_t kMaxDecoded = 4u << 20;

struct Mark {
  StreamPos pos;
  size_t offset;  // decoded bytes before pos
};

class Decoder {
 public:
  Decoder(const std::vector<uint8_t>& file, bool compressed) : file_(file.data(), file.size()) {
    proc_ = VwAllocProc();
    TAZ_FUZZ_CHECK(proc_ != nullptr);
    uint32_t ignored = 0;
    VwLocalUp(0, &ignored, proc_);
    FilterInfo info;
    const int32_t type = compressed ? VW_TYPE_UNIX_COMPRESS : VW_TYPE_TAR;
    opened_ = VwStreamOpen(file_.get(), type, "fuzz", &info, proc_) == VW_OPEN_OK;
    if (opened_) LockBuffers(proc_);
  }
  ~Decoder() {
    if (opened_) UnLockBuffers(proc_);
    VwStreamClose(file_.get(), proc_);
    VwFreeProc(proc_);
  }
  bool Opened() const { return opened_; }

  // A move after a failure restarts the stream.
  int MoveTo(StreamPos pos, uint16_t chunk) {
    return read_comp_init(pos.RestartPos, pos.SkipCount, chunk, proc_);
  }
  uint16_t Read(uint16_t count) {
    uint16_t got = read_comp(count, proc_);
    TAZ_FUZZ_CHECK(got <= count);
    TAZ_FUZZ_CHECK(proc_->StackTop <= kStackSize);
    return got;
  }
  const uint8_t* Bytes() const { return proc_->ReadBuffer; }
  StreamPos Pos() const { return proc_->CurPos; }
  bool Ended() const { return proc_->EndOfInput != 0 || proc_->ErrorFlag != 0; }
  bool Failed() const { return proc_->ErrorFlag != 0; }
  uint16_t ChunkSize() const { return proc_->ChunkSize; }

 private:
  MemoryFile file_;
  TazProc* proc_;
  bool opened_ = false;
};

}  // namespace
}  // namespace taz::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace taz;
  using namespace taz::fuzz;
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  size_t script_size = data[1];
  if (script_size > size - 2) script_size = size - 2;
  const bool compressed = (flags & 0x20) == 0;
  std::vector<uint8_t> file;
  if (compressed) {
    int width = flags & 0x1F;
    if (width < 9 || width > 16) width = 9 + width % 8;
    file = {0x1F, 0x9D, static_cast<uint8_t>((flags & 0x80) | width)};
  }
  file.insert(file.end(), data + 2 + script_size, data + size);

  Script sizes(data + 2, script_size < 32 ? script_size : 32);
  Script moves(data + 2 + (script_size < 32 ? script_size : 32),
               script_size < 32 ? 0 : script_size - 32);
  uint16_t read_sizes[16];
  for (uint16_t& n : read_sizes) {
    uint16_t w = sizes.Word();
    n = static_cast<uint16_t>(w == 0 ? 8192 : 1 + w % 8192);
  }

  const OracleResult oracle =
      compressed ? OracleDecode(file.data(), file.size(), kMaxDecoded) : OracleResult{};
  Decoder d(file, compressed);
  // Only a bad code refuses a stream at open: the probe of its first codes
  // or the first block meets it.
  TAZ_FUZZ_CHECK(d.Opened() || !compressed || oracle.end == OracleEnd::kBadCode);
  if (!d.Opened()) return 0;
  const StreamPos start{compressed ? 3u : 0u, 0};
  TAZ_FUZZ_CHECK(d.MoveTo(start, 512) == 0 || d.Failed());

  // First pass: decode from the start, marking the position before each read.
  std::vector<uint8_t> decoded;
  std::vector<Mark> marks;
  std::map<size_t, StreamPos> pos_at;  // decoded offset -> position reported there
  bool reached_end = false;
  for (size_t i = 0; decoded.size() < kMaxDecoded; ++i) {
    Mark m{d.Pos(), decoded.size()};
    marks.push_back(m);
    pos_at[m.offset] = m.pos;
    uint16_t want = read_sizes[i % 16];
    uint16_t got = d.Read(want);
    decoded.insert(decoded.end(), d.Bytes(), d.Bytes() + got);
    if (got < want) {
      TAZ_FUZZ_CHECK(d.Ended());
      reached_end = true;
      break;
    }
  }
  const bool first_pass_failed = d.Failed();
  if (compressed) {
    CheckAgainstOracle(oracle, decoded.data(), decoded.size(), reached_end, first_pass_failed);
  } else {
    // A plain file is its own bytes (a short read of the host ends it, and
    // counts as a failure unless nothing came).
    TAZ_FUZZ_CHECK(reached_end && decoded.size() == file.size());
    TAZ_FUZZ_CHECK(memcmp(decoded.data(), file.data(), decoded.size()) == 0);
  }
  bool clean = !first_pass_failed;  // no failure since the decoder last restarted

  int steps = 0;
  while (!moves.Done() && ++steps < 48) {
    uint8_t op = moves.Byte();
    uint16_t chunk = moves.Word();
    if (op & 1) {
      // A jump to a position the stream never reported: any outcome but a
      // crash is allowed.
      StreamPos pos{moves.Dword() % static_cast<uint32_t>(file.size() + 16), moves.Dword()};
      if (op & 2) pos.SkipCount %= 70000;
      d.MoveTo(pos, chunk % 8193);
      d.Read(static_cast<uint16_t>(1 + moves.Word() % 8192));
      clean = !d.Failed();
      continue;
    }
    // Back (or forward) to a recorded position.
    const Mark& m = marks[moves.Word() % marks.size()];
    const uint16_t count = static_cast<uint16_t>(1 + moves.Word() % 8192);
    StreamPos now = d.Pos();
    bool restarts = m.pos.RestartPos != now.RestartPos || m.pos.SkipCount < now.SkipCount;
    if (chunk > 8192) {
      uint16_t before = d.ChunkSize();
      TAZ_FUZZ_CHECK(d.MoveTo(m.pos, chunk) == 1 && d.ChunkSize() == before);
      continue;
    }
    int moved = d.MoveTo(m.pos, chunk);
    // Decoding that went on after a failure, without a restart, may deliver
    // what the first pass never saw; only a clean state is compared.
    bool compare = restarts || clean;
    if (compare) TAZ_FUZZ_CHECK(moved == 0);
    uint16_t got = d.Read(count);
    if (compare) {
      size_t available = decoded.size() - m.offset;
      size_t expected = count < available ? count : available;
      if (reached_end) {
        TAZ_FUZZ_CHECK(got == expected);
      } else {
        TAZ_FUZZ_CHECK(got >= expected);
      }
      size_t same = got < available ? got : available;
      TAZ_FUZZ_CHECK(same == 0 || memcmp(d.Bytes(), decoded.data() + m.offset, same) == 0);
      auto it = pos_at.find(m.offset + got);
      // A read that came up short looked past the end, and may have passed
      // a clear code there; only a full read stops where the first pass did.
      if (it != pos_at.end() && got == count) {
        TAZ_FUZZ_CHECK(SamePos(it->second, d.Pos()));
      }
    }
    clean = compare ? !d.Failed() : clean && !d.Failed();
  }
  return 0;
}
