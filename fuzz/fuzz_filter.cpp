// Drives the whole filter through its entry points, as a host would, on
// arbitrary bytes. Input layout:
//   byte 0   flags: bit 0 file type (1 compressed, 0 tar); bits 1+2 both set:
//            the host forbids decompression; bit 3 host reads deliver at most
//            a few bytes; bit 4 host reads fail from the k-th call; bit 5 a
//            file name longer than the filter keeps; bits 6+7 both set: a
//            type id taken from the script
//   byte 1   length L of the script
//   2..2+L   the script: host actions, see RunScript
//   rest     the file
// Besides the sanitizers, the harness checks what the filter promises the
// host: results from their documented sets, buffers unlocked between calls,
// a location table within its storage, progress that never goes back and
// ends with 100 on success, and the same bytes for the same member twice.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_host.h"
#include "taz_proc.h"
#include "vs_taz.h"

namespace taz::fuzz {
namespace {

constexpr uint32_t kProgressContext = 0x5A5A;

struct Extraction {
  uint16_t result = 0xBEEF;
  bool aborted = false;
  std::vector<uint8_t> bytes;
};

class Harness {
 public:
  Harness(const uint8_t* file, size_t size, uint8_t flags)
      : file_(file, size), flags_(flags), proc_(VwAllocProc()) {
    TAZ_FUZZ_CHECK(proc_ != nullptr);
    callbacks_.Attach(proc_);
    VwSetUser(proc_->SoUser[0], proc_->SoUser[1], proc_);
    memset(name_, 'n', sizeof(name_) - 1);
    name_[sizeof(name_) - 1] = '\0';
  }
  ~Harness() {
    if (opened_) VwStreamClose(file_.get(), proc_);
    VwFreeProc(proc_);
  }

  // Opens the file; true when the stream can be listed.
  bool Open(Script& script) {
    if (opened_) VwStreamClose(file_.get(), proc_);
    int32_t type = (flags_ & 1) ? VW_TYPE_UNIX_COMPRESS : VW_TYPE_TAR;
    if ((flags_ & 0xC0) == 0xC0) type = static_cast<int16_t>(script.Word());
    SetNoDecompressOption((flags_ & 0x06) == 0x06);
    file_.max_read = (flags_ & 0x08) ? 1 + script.Byte() % 16 : 0;
    file_.fail_reads_from = (flags_ & 0x10) ? 1 + script.Byte() : 0;
    file_.reads = 0;
    file_.pos = 0;
    const char* name = (flags_ & 0x20) ? name_ : "fuzz.tar";
    FilterInfo info;
    memset(&info, 0xCC, sizeof(info));
    int32_t result = 0;
    opened_ = true;
    if (!OpenGuarded(file_.get(), type, name, &info, proc_, &result)) {
      TAZ_FUZZ_CHECK((flags_ & 1) != 0);  // only a compressed open may bail out
      return false;
    }
    TAZ_FUZZ_CHECK(result == 0 || result == -2 || result == -6 || result == -7);
    CheckUnlocked();
    if (result != 0) return false;
    TAZ_FUZZ_CHECK(info.kind == 5 && info.flags == 0x00010100);
    TAZ_FUZZ_CHECK(memchr(info.name, 0, sizeof(info.name)) != nullptr);
    TAZ_FUZZ_CHECK(strlen(proc_->FileName) <= 255);
    return true;
  }

  void Read(uint32_t pattern) {
    callbacks_.break_pattern = pattern;
    callbacks_.breaks = 0;
    int32_t result = VwStreamRead(file_.get(), proc_);
    TAZ_FUZZ_CHECK(result == 0 || result == 1);
    CheckUnlocked();
  }

  void Section() {
    TAZ_FUZZ_CHECK(VwStreamSection(file_.get(), proc_) == 0);
    CheckUnlocked();
  }

  void GetData(uint8_t slot) { VwGetData(saves_[slot % 4], proc_); }
  void SetData(const uint8_t* save) { VwSetData(save, proc_); }
  const uint8_t* Saved(uint8_t slot) const { return saves_[slot % 4]; }

  Extraction Extract(uint32_t index, uint32_t short_write_at, uint32_t keep, uint32_t stop_at) {
    OutputObject output;
    output.short_write_at = short_write_at;
    output.short_write_keep = keep;
    ProgressState progress;
    progress.stop_at = stop_at;
    SetProgressState(&progress);
    SpecialRequest request;
    memset(&request, 0, sizeof(request));
    request.output = output.get();
    request.member_index = index;
    Extraction out;
    uint32_t aborts = callbacks_.aborts;
    std::vector<uint32_t> percents;
    percents_ = &percents;
    VwDoSpecial(file_.get(), &request, &RecordingProgress, kProgressContext, &out.result, 0, proc_);
    percents_ = nullptr;
    SetProgressState(nullptr);
    CheckUnlocked();
    out.aborted = callbacks_.aborts != aborts;
    out.bytes = std::move(output.bytes);
    if (out.aborted) {
      // Refused before any byte: nothing written, no progress.
      TAZ_FUZZ_CHECK(out.result == 0 && out.bytes.empty() && percents.empty());
    } else {
      TAZ_FUZZ_CHECK(out.result == 0 || out.result == 1);
    }
    for (size_t i = 1; i < percents.size(); ++i) TAZ_FUZZ_CHECK(percents[i - 1] <= percents[i]);
    if (!out.aborted && out.result == 0) {
      TAZ_FUZZ_CHECK(!percents.empty() && percents.back() == 100);
    }
    return out;
  }

  // A host may hand over a null request or a request without an output.
  void ExtractWithoutOutput(bool null_request, uint32_t index) {
    uint16_t result = 0xBEEF;
    uint32_t aborts = callbacks_.aborts;
    SpecialRequest request;
    memset(&request, 0, sizeof(request));
    request.member_index = index;
    VwDoSpecial(file_.get(), null_request ? nullptr : &request, &RecordingProgress,
                kProgressContext, &result, 0, proc_);
    CheckUnlocked();
    TAZ_FUZZ_CHECK(callbacks_.aborts == aborts + 1);
    TAZ_FUZZ_CHECK(result == (null_request ? 0xBEEF : 0));
  }

  uint16_t LocCount() const { return proc_->LocCount; }
  bool ReadsCanFail() const { return file_.fail_reads_from != 0; }

 private:
  static uint32_t RecordingProgress(uint32_t context, uint32_t percent) {
    if (percents_ != nullptr) percents_->push_back(percent);
    return FuzzProgress(context, percent);
  }

  void CheckUnlocked() const {
    TAZ_FUZZ_CHECK(proc_->ReadBuffer == nullptr && proc_->DecodeStack == nullptr &&
                   proc_->Dict == nullptr && proc_->Prefix == nullptr && proc_->Window == nullptr &&
                   proc_->InputBuffer == nullptr);
    TAZ_FUZZ_CHECK(proc_->StackTop <= kStackSize);
    if (proc_->LocTable != nullptr) {
      TAZ_FUZZ_CHECK(proc_->LocCount <= proc_->LocCapacity);
      uint32_t c = proc_->LocCapacity;
      TAZ_FUZZ_CHECK(c == kLocMaxCapacity || (c >= 64 && c <= 32768 && (c & (c - 1)) == 0));
    }
  }

  static std::vector<uint32_t>* percents_;
  MemoryFile file_;
  uint8_t flags_;
  TazProc* proc_;
  Callbacks callbacks_;
  bool opened_ = false;
  uint8_t saves_[4][TAZ_SAVE_SIZE] = {};
  char name_[300];
};

std::vector<uint32_t>* Harness::percents_ = nullptr;

// Returns false when a reopen failed: a host then has no stream to use.
bool RunScript(Harness& h, Script& script) {
  int steps = 0;
  bool invented_positions = false;  // save data from the input was restored
  while (!script.Done() && ++steps < 64) {
    switch (script.Byte() % 10) {
      case 0:
        h.Read(script.Dword());
        break;
      case 1:
        h.GetData(script.Byte());
        break;
      case 2:
        h.SetData(h.Saved(script.Byte()));
        break;
      case 3: {
        uint8_t save[TAZ_SAVE_SIZE];
        for (uint8_t& b : save) b = script.Byte();
        h.SetData(save);
        invented_positions = true;
        break;
      }
      case 4: {
        uint16_t index = script.Word();
        uint8_t short_at = script.Byte();
        uint16_t keep = script.Word() % 8193;
        uint8_t stop_at = script.Byte();
        h.Extract(index, short_at == 0xFF ? UINT32_MAX : short_at % 4, keep,
                  stop_at == 0xFF ? UINT32_MAX : stop_at % 8);
        break;
      }
      case 5:
        h.Section();
        break;
      case 6:
        if (!h.Open(script)) return false;
        break;
      case 7: {
        uint8_t how = script.Byte();
        h.ExtractWithoutOutput(how & 1, script.Word());
        break;
      }
      case 8: {
        // The same member twice, with a host that behaves the same: the
        // same answer and the same bytes. Positions the stream never
        // reported are exempt: a restart point past the end of the data
        // counts as reached once (the decoder stops before its first code)
        // and as unreachable from there on.
        uint16_t count = h.LocCount();
        if (count == 0 || h.ReadsCanFail() || invented_positions) break;
        uint32_t index = script.Word() % count;
        Extraction first = h.Extract(index, UINT32_MAX, 0, UINT32_MAX);
        Extraction again = h.Extract(index, UINT32_MAX, 0, UINT32_MAX);
        TAZ_FUZZ_CHECK(first.result == again.result && first.aborted == again.aborted);
        TAZ_FUZZ_CHECK(first.bytes == again.bytes);
        break;
      }
      case 9:
        for (int i = 0; i < 3; ++i) h.Read(0);
        break;
    }
  }
  return true;
}

}  // namespace
}  // namespace taz::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace taz::fuzz;
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  size_t script_size = data[1];
  if (script_size > size - 2) script_size = size - 2;
  Script script(data + 2, script_size);
  const uint8_t* file = data + 2 + script_size;
  const size_t file_size = size - 2 - script_size;

  Harness h(file, file_size, flags);
  if (!h.Open(script)) return 0;
  h.Section();
  if (!RunScript(h, script)) return 0;
  // Whatever the script did, a host lists on and extracts what was listed.
  h.Read(0);
  h.Read(0);
  uint16_t count = h.LocCount();
  for (uint32_t i = 0; i < count && i < 4; ++i) h.Extract(i, UINT32_MAX, 0, UINT32_MAX);
  h.Extract(count, UINT32_MAX, 0, UINT32_MAX);
  return 0;
}
