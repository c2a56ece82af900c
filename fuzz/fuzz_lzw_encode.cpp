// The decoder on streams this harness writes itself: the input is the
// content, given as a short recipe that can grow to megabytes, and the
// encoder's choices (maximum width, block mode, clear codes at chosen places
// and in a row, filler bits). A mutation of a few bytes thus changes a large,
// well-formed stream, and reaches what small inputs never do: members of
// many 8 KB chunks, save points, window slides, strings walked from the table
// once the window has dropped them, full tables and widths of every size.
// The content is the truth: the filter must deliver it exactly, without an
// error. Input layout:
//   byte 0   bits 0-2: maximum width - 9; bit 3: block mode; bits 4-5:
//            filler (zeros, ones, random); bit 6: a tar archive of members
//            (else a lone file read through the byte source); bit 7: every
//            clear code written twice in a row
//   byte 1   bits 0-3: how many "clear after" counts follow; bits 4-7: the
//            scale of the counts (a count is shifted left by it)
//   2, 3     clear_every (16-bit, shifted by the same scale; 0: none)
//   then     the clear-after counts (16-bit each)
//   then     the script (8 bytes): read sizes and the break answers
//   rest     the recipe: op bytes, each with its operands:
//            op & 3 == 0: (op >> 2) + 1 literal bytes follow
//                      1: a run: a byte value, a 16-bit length + 1, shifted
//                         left by (op >> 2) & 7
//                      2: a copy from earlier content: a 24-bit distance
//                         (+ 1, modulo the content so far) and a length as
//                         for a run
//                      3: the content so far once more
// For an archive, the content is split into members at lengths the recipe's
// first bytes give, each member named by its number.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "byte_source.h"
#include "fuzz_host.h"
#include "lzw_encoder.h"
#include "tar_builder.h"
#include "taz_proc.h"
#include "vs_taz.h"

namespace taz::fuzz {
namespace {

// Enough for the window to slide (it holds 4 MiB, less a round's margin)
// and for strings to leave it; more only costs time.
constexpr size_t kMaxContent = 6u << 20;
constexpr uint32_t kMaxMembers = 12;

std::vector<uint8_t> BuildContent(Script& recipe) {
  std::vector<uint8_t> out;
  auto room = [&out](uint64_t n) {
    return static_cast<size_t>(std::min<uint64_t>(n, kMaxContent - out.size()));
  };
  while (!recipe.Done() && out.size() < kMaxContent) {
    const uint8_t op = recipe.Byte();
    const uint32_t shift = (op >> 2) & 7;
    switch (op & 3) {
      case 0: {
        for (size_t n = room((op >> 2) + 1u); n > 0 && !recipe.Done(); --n) {
          out.push_back(recipe.Byte());
        }
        break;
      }
      case 1: {
        const uint8_t value = recipe.Byte();
        out.insert(out.end(), room((recipe.Word() + 1ull) << shift), value);
        break;
      }
      case 2: {
        const uint32_t distance = recipe.Word() | static_cast<uint32_t>(recipe.Byte()) << 16;
        const size_t length = room((recipe.Word() + 1ull) << shift);
        if (out.empty()) break;
        const size_t from = out.size() - 1 - distance % out.size();
        // Byte by byte: the copy may overlap what it writes.
        for (size_t i = 0; i < length; ++i) out.push_back(out[from + i]);
        break;
      }
      default: {
        const size_t n = room(out.size());
        out.insert(out.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(n));
        break;
      }
    }
  }
  return out;
}

// An instance opened on the file through VwStreamOpen, as a host opens it.
class Instance {
 public:
  explicit Instance(const std::vector<uint8_t>& file) : file_(file.data(), file.size()) {
    proc_ = VwAllocProc();
    TAZ_FUZZ_CHECK(proc_ != nullptr);
    callbacks_.Attach(proc_);
    FilterInfo info;
    open_ = VwStreamOpen(file_.get(), VW_TYPE_UNIX_COMPRESS, "fuzz", &info, proc_);
  }
  ~Instance() {
    VwStreamClose(file_.get(), proc_);
    VwFreeProc(proc_);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  int32_t open() const { return open_; }
  TazProc* proc() { return proc_; }
  HostIo* io() { return file_.get(); }
  Callbacks& callbacks() { return callbacks_; }

 private:
  MemoryFile file_;
  TazProc* proc_ = nullptr;
  Callbacks callbacks_;
  int32_t open_ = -1;
};

struct Mark {
  StreamPos pos;
  size_t offset;
};

// The byte source from the data's start to its end, in reads of the sizes
// the script gives, then again from positions it reported.
void CheckLoneFile(const std::vector<uint8_t>& file, const std::vector<uint8_t>& content,
                   Script& script) {
  Instance s(file);
  TAZ_FUZZ_CHECK(s.open() == VW_OPEN_OK);
  TazProc* p = s.proc();
  LockBuffers(p);
  uint16_t sizes[4];
  for (uint16_t& n : sizes) n = static_cast<uint16_t>(1 + script.Word() % kReadBufferSize);
  TAZ_FUZZ_CHECK(read_comp_init(p->RestartPos, 0, kReadBufferSize, p) == 0);
  std::vector<Mark> marks;
  size_t at = 0;
  for (size_t i = 0;; ++i) {
    if (i % 64 == 0) marks.push_back(Mark{p->CurPos, at});
    const uint16_t want = sizes[i % 4];
    const uint16_t got = read_comp(want, p);
    TAZ_FUZZ_CHECK(got <= want && at + got <= content.size());
    TAZ_FUZZ_CHECK(got == 0 || memcmp(p->ReadBuffer, content.data() + at, got) == 0);
    at += got;
    if (got < want) break;
  }
  TAZ_FUZZ_CHECK(at == content.size());
  TAZ_FUZZ_CHECK(p->ErrorFlag == 0 && p->EndOfInput == 1);
  // Back to some of the positions: the same bytes again.
  for (size_t i = 0; i < marks.size() && i < 8; ++i) {
    const Mark& m = marks[(i * 7919u + sizes[0]) % marks.size()];
    TAZ_FUZZ_CHECK(read_comp_init(m.pos.RestartPos, m.pos.SkipCount, sizes[1], p) == 0);
    const uint16_t got = read_comp(sizes[2], p);
    const size_t expected = std::min<size_t>(sizes[2], content.size() - m.offset);
    TAZ_FUZZ_CHECK(got == expected);
    TAZ_FUZZ_CHECK(got == 0 || memcmp(p->ReadBuffer, content.data() + m.offset, got) == 0);
  }
  UnLockBuffers(p);
}

// The content as the members of a tar archive: listed whole (stopping at
// the breaks the script picks, then going on), every member extracted to
// its bytes.
void CheckArchive(const std::vector<uint8_t>& tar, const std::vector<std::string>& names,
                  const std::vector<std::vector<uint8_t>>& members, const test::LzwOptions& options,
                  Script& script) {
  const std::vector<uint8_t> file = test::LzwCompress(tar, options).bytes;
  Instance s(file);
  TAZ_FUZZ_CHECK(s.open() == VW_OPEN_OK);
  TAZ_FUZZ_CHECK(s.proc()->ArchiveKind != kNoTar);
  Callbacks& c = s.callbacks();
  c.break_pattern = script.Dword();
  TAZ_FUZZ_CHECK(VwStreamSection(s.io(), s.proc()) == 0);
  for (int call = 0; !c.ended && call < 4 * static_cast<int>(kMaxMembers) + 8; ++call) {
    TAZ_FUZZ_CHECK(VwStreamRead(s.io(), s.proc()) == 0);
  }
  TAZ_FUZZ_CHECK(c.ended && c.aborts == 0 && c.records == names.size());
  for (uint32_t i = 0; i < members.size(); ++i) {
    OutputObject output;
    ProgressState progress;
    SetProgressState(&progress);
    SpecialRequest request;
    memset(&request, 0, sizeof(request));
    request.output = output.get();
    request.member_index = i;
    uint16_t result = 0xBEEF;
    VwDoSpecial(s.io(), &request, &FuzzProgress, 0x5A5A, &result, 0, s.proc());
    SetProgressState(nullptr);
    TAZ_FUZZ_CHECK(result == 0 && c.aborts == 0);
    TAZ_FUZZ_CHECK(output.bytes == members[i]);
  }
}

}  // namespace
}  // namespace taz::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace taz;
  using namespace taz::fuzz;
  Script head(data, size);
  const uint8_t choices = head.Byte();
  const uint8_t counts = head.Byte();
  test::LzwOptions options;
  options.max_width = 9 + (choices & 7);
  options.block_mode = (choices & 8) != 0;
  options.filler = static_cast<test::FillerBits>(((choices >> 4) & 3) % 3);
  options.seed = counts;
  options.clears_in_a_row = (choices & 0x80) != 0 ? 2 : 1;
  const bool archive = (choices & 0x40) != 0;
  const uint32_t scale = counts >> 4;
  options.clear_every = static_cast<uint32_t>(head.Word()) << scale;
  for (uint32_t i = 0; i < (counts & 15u); ++i) {
    options.clear_after.push_back(static_cast<uint32_t>(head.Word()) << scale);
  }
  const size_t used = std::min<size_t>(size, 4 + 2 * (counts & 15u));
  Script script(data + used, std::min<size_t>(size - used, 8));
  const size_t recipe_at = std::min<size_t>(size, used + 8);
  Script recipe(data + recipe_at, size - recipe_at);

  if (!archive) {
    const std::vector<uint8_t> content = BuildContent(recipe);
    CheckLoneFile(test::LzwCompress(content, options).bytes, content, script);
    return 0;
  }
  // Member sizes: the recipe's first bytes, each a number of 512-byte
  // blocks plus a remainder; the last member takes what is left.
  const uint32_t member_count = 1 + recipe.Byte() % kMaxMembers;
  std::vector<uint32_t> sizes;
  for (uint32_t i = 0; i + 1 < member_count; ++i) sizes.push_back(recipe.Word() * 37u);
  const std::vector<uint8_t> content = BuildContent(recipe);
  std::vector<std::vector<uint8_t>> members;
  std::vector<std::string> names;
  test::TarWriter writer;
  size_t at = 0;
  for (uint32_t i = 0; i < member_count; ++i) {
    const size_t n = i + 1 < member_count ? std::min<size_t>(sizes[i], content.size() - at)
                                          : content.size() - at;
    members.emplace_back(content.begin() + static_cast<ptrdiff_t>(at),
                         content.begin() + static_cast<ptrdiff_t>(at + n));
    at += n;
    test::TarEntry entry;
    entry.name = "m" + std::to_string(i);
    entry.magic = test::kUstarMagic;
    names.push_back(entry.name);
    writer.Add(entry, members.back());
  }
  writer.End();
  CheckArchive(writer.bytes(), names, members, options, script);
  return 0;
}
