// Drives the whole filter through its entry points, as a host would, on
// arbitrary bytes. Input layout:
//   byte 0   flags: bit 0 file type (1 compressed, 0 tar); bits 1+2 both set:
//            the host forbids decompression; bit 3 host reads deliver at most
//            a few bytes; bit 4 host reads fail from the k-th call; bit 5 a
//            file name longer than the filter keeps; bits 6+7 both set: a
//            type id taken from the script
//   byte 1   host faults, each from a call the script chooses: bit 0 seeks
//            are refused, bit 1 tells fail, bit 2 one read reports more
//            bytes than were asked for, bit 3 the host answers no global
//            option, bit 4 one of the filter's allocation requests fails
//   byte 2   length L of the script
//   3..3+L   the script: host actions, see RunScript
//   rest     the file
// Besides the sanitizers, the harness checks what the filter promises the
// host: results from their documented sets, buffers unlocked between calls,
// a location table within its storage, progress that never goes back and
// ends with 100 on success, the same bytes for the same member twice, and
// for a lone compressed file the bytes the plain decoder of lzw_oracle.h
// finds. After a failed open it goes on with the stream calls, as a careless
// host would, and every call must refuse.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_host.h"
#include "lzw_oracle.h"
#include "taz_proc.h"
#include "vs_taz.h"
#include "vsd_taz.h"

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
  Harness(const uint8_t* file, size_t size, uint8_t flags, uint8_t faults)
      : file_(file, size), flags_(flags), faults_(faults), proc_(VwAllocProc()) {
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
    file_.max_read = (flags_ & 0x08) ? 1 + script.Byte() % 16 : UINT32_MAX;
    file_.fail_reads_from = (flags_ & 0x10) ? 1 + script.Byte() : 0;
    file_.fail_seeks_from = (faults_ & 0x01) ? 1 + script.Byte() : 0;
    file_.fail_tells_from = (faults_ & 0x02) ? 1 + script.Byte() : 0;
    file_.over_report_at = (faults_ & 0x04) ? 1 + script.Byte() : 0;
    file_.over_report = (faults_ & 0x04) ? 1 + script.Byte() : 0;
    SetGlobalOptionsFail((faults_ & 0x08) != 0);
    FailAllocationAt((faults_ & 0x10) ? 1 + script.Byte() % 16 : 0);
    file_.reads = file_.seeks = file_.tells = 0;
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

  void GetData(uint8_t slot) {
    VwGetData(saves_[slot % 4], proc_);
    filled_[slot % 4] = true;
  }
  void SetData(const uint8_t* save) { VwSetData(save, proc_); }
  // A slot never filled holds zeros: a position the stream never reported.
  void Restore(uint8_t slot) {
    if (!filled_[slot % 4]) NoteInventedPositions();
    SetData(saves_[slot % 4]);
  }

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

  // Stream calls after a failed open (or a bail-out) find no stream: each
  // refuses with SOAbort, writes nothing and reports no progress.
  void CallsWithoutAStream() {
    Section();
    uint32_t aborts = callbacks_.aborts;
    TAZ_FUZZ_CHECK(VwStreamRead(file_.get(), proc_) == 1);
    TAZ_FUZZ_CHECK(callbacks_.aborts == aborts + 1);
    OutputObject output;
    SpecialRequest request;
    memset(&request, 0, sizeof(request));
    request.output = output.get();
    uint16_t result = 0xBEEF;
    std::vector<uint32_t> percents;
    percents_ = &percents;
    VwDoSpecial(file_.get(), &request, &RecordingProgress, kProgressContext, &result, 0, proc_);
    percents_ = nullptr;
    TAZ_FUZZ_CHECK(callbacks_.aborts == aborts + 2);
    TAZ_FUZZ_CHECK(output.writes == 0 && percents.empty());
    uint8_t save[TAZ_SAVE_SIZE];
    VwGetData(save, proc_);
    VwSetData(save, proc_);
    CheckUnlocked();
  }

  // The entry points that answer without a stream, called in the middle of
  // whatever the script does: none may change the listing position.
  void OtherEntryPoints(Script& script) {
    uint8_t before[TAZ_SAVE_SIZE], after[TAZ_SAVE_SIZE];
    VwGetData(before, proc_);
    // Every id around the known ones, and one from the script.
    const uint32_t scripted = script.Word() | (script.Byte() & 1u) << 16;
    TazProc* info_proc = (script.Byte() & 1) ? proc_ : nullptr;
    for (uint32_t id = 0; id <= 15; ++id) CheckInfo(id, info_proc);
    CheckInfo(scripted, info_proc);

    constexpr size_t kSlots = VW_RTNS_MAX_SLOTS + 8;
    VwRoutine table[kSlots];
    const VwRoutine sentinel = reinterpret_cast<VwRoutine>(&FuzzProgress);
    for (VwRoutine& slot : table) slot = sentinel;
    VwGetRtns(table, script.Word());
    TAZ_FUZZ_CHECK(table[VW_SLOT_STREAM_OPEN] == reinterpret_cast<VwRoutine>(&VwStreamOpen));
    TAZ_FUZZ_CHECK(table[15] == nullptr && table[16] == nullptr);
    for (size_t i = VW_RTNS_MAX_SLOTS; i < kSlots; ++i) TAZ_FUZZ_CHECK(table[i] == sentinel);

    const uint32_t value = script.Dword();
    uint32_t destination = ~value;
    VwLocalDown(value, &destination, proc_);
    TAZ_FUZZ_CHECK(destination == value);
    int marker = 0;
    TAZ_FUZZ_CHECK(VwStreamTell(&marker, proc_) == 0);
    TAZ_FUZZ_CHECK(VwStreamSeek(file_.get(), proc_) == 0);
    VwStreamReadRecord(&marker, &marker, proc_);
    VwGetSectionDataFunc(&marker, proc_);
    VwSetSectionDataFunc(&marker, proc_);
    VwSetUser(proc_->SoUser[0], proc_->SoUser[1], proc_);
    if (script.Byte() & 1) {
      // A host that resets its callbacks and registers them again.
      callbacks_.Attach(proc_);
    }
    VwGetData(after, proc_);
    TAZ_FUZZ_CHECK(memcmp(before, after, sizeof(before)) == 0);
    CheckUnlocked();
  }

  // VwGetInfo writes at most 12 bytes for a known id, nothing for another.
  static void CheckInfo(uint32_t id, TazProc* proc) {
    uint8_t info[24];
    memset(info, 0xA5, sizeof(info));
    const uint32_t known = VwGetInfo(info, id, proc);
    const uint16_t low = static_cast<uint16_t>(id);
    TAZ_FUZZ_CHECK(known == (low >= 1 && low <= 13 ? 1u : 0u));
    for (size_t i = 12; i < sizeof(info); ++i) TAZ_FUZZ_CHECK(info[i] == 0xA5);
    if (known == 0) {
      for (uint8_t b : info) TAZ_FUZZ_CHECK(b == 0xA5);
    }
  }

  // A lone compressed file extracted whole: the same bytes as the plain
  // decoder gives.
  void CompareLoneFileWithOracle() {
    if (proc_->Compressed == 0 || proc_->ArchiveKind != kNoTar || HostMisbehaves()) return;
    constexpr size_t kLimit = 4u << 20;
    const OracleResult oracle = OracleDecode(file_.bytes(), file_.size(), kLimit);
    Extraction e = Extract(0, UINT32_MAX, 0, UINT32_MAX);
    if (e.aborted) return;
    CheckAgainstOracle(oracle, e.bytes.data(), e.bytes.size(), e.result == 0, e.result != 0);
  }

  uint16_t LocCount() const { return proc_->LocCount; }
  // A host whose faults make the same request give different answers.
  bool HostMisbehaves() const {
    return file_.fail_reads_from != 0 || file_.fail_seeks_from != 0 || file_.fail_tells_from != 0 ||
           file_.over_report_at != 0 || (faults_ & 0x10) != 0 || invented_positions_;
  }
  void NoteInventedPositions() { invented_positions_ = true; }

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
  uint8_t faults_;
  TazProc* proc_;
  bool invented_positions_ = false;  // save data from the input was restored
  Callbacks callbacks_;
  bool opened_ = false;
  uint8_t saves_[4][TAZ_SAVE_SIZE] = {};
  bool filled_[4] = {};
  char name_[300];
};

std::vector<uint32_t>* Harness::percents_ = nullptr;

// Returns false when a reopen failed: a host then has no stream to use.
bool RunScript(Harness& h, Script& script) {
  int steps = 0;
  while (!script.Done() && ++steps < 64) {
    switch (script.Byte() % 11) {
      case 0:
        h.Read(script.Dword());
        break;
      case 1:
        h.GetData(script.Byte());
        break;
      case 2:
        h.Restore(script.Byte());
        break;
      case 3: {
        uint8_t save[TAZ_SAVE_SIZE];
        for (uint8_t& b : save) b = script.Byte();
        h.SetData(save);
        h.NoteInventedPositions();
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
        if (count == 0 || h.HostMisbehaves()) break;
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
      case 10:
        h.OtherEntryPoints(script);
        break;
    }
  }
  return true;
}

}  // namespace
}  // namespace taz::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace taz::fuzz;
  if (size < 3) return 0;
  const uint8_t flags = data[0];
  const uint8_t faults = data[1];
  size_t script_size = data[2];
  if (script_size > size - 3) script_size = size - 3;
  Script script(data + 3, script_size);
  const uint8_t* file = data + 3 + script_size;
  const size_t file_size = size - 3 - script_size;

  Harness h(file, file_size, flags, faults);
  if (!h.Open(script)) {
    h.CallsWithoutAStream();
    return 0;
  }
  h.Section();
  if (!RunScript(h, script)) {
    h.CallsWithoutAStream();
    return 0;
  }
  // Whatever the script did, a host lists on and extracts what was listed.
  h.Read(0);
  h.Read(0);
  uint16_t count = h.LocCount();
  for (uint32_t i = 0; i < count && i < 4; ++i) h.Extract(i, UINT32_MAX, 0, UINT32_MAX);
  h.Extract(count, UINT32_MAX, 0, UINT32_MAX);
  h.CompareLoneFileWithOracle();
  return 0;
}
