// The filter's instance record: all state of one open file lives here.
//
// The record has three parts in this order: the stream part (cleared by
// every open), the host's callback table and the two user words. The stream
// part begins with the 10 bytes of save data the host may copy out and put
// back to resume a listing. Field order is part of the design: the save data
// must come first and the stream part must end right before the callbacks.
#ifndef TAZ_FILTERS_TAZ_TAZ_PROC_H
#define TAZ_FILTERS_TAZ_TAZ_PROC_H

#include <stddef.h>
#include <stdint.h>

#include "host_interface.h"

namespace taz {

// A position in the archive data: a restart point (file offset) and the
// number of archive bytes after it.
struct StreamPos {
  uint32_t RestartPos;
  uint32_t SkipCount;
};

inline bool SamePos(const StreamPos& a, const StreamPos& b) {
  return a.RestartPos == b.RestartPos && a.SkipCount == b.SkipCount;
}

// One decoded tar header.
struct EntryInfo {
  char Name[256];
  uint32_t Size;
  // Seconds since 1970 as the header gives them: an octal field holds up to
  // 2^36 - 1, a base-256 one also times before 1970.
  int64_t MTime;
  char Kind;
  char Type;  // the header's type byte as it stands
  char Owner[32];
  char Group[32];
  // 1 when Owner (Group) holds an id as text rather than a name: a later
  // pax id replaces it, a pax name any owner.
  uint8_t OwnerIsId;
  uint8_t GroupIsId;
};

enum ArchiveKindValue : int16_t { kNoTar = 0, kOldTar = 1, kPosixTar = 2 };

// Why the byte source or a call reading through it stopped. A stream keeps
// one (StopReason), set where the stop is found (StopStream); the
// interface's two flags are derived from it:
//   EndOfInput: kEndOfData, kCut (no more input was found);
//   ErrorFlag: everything but kGoing and kEndOfData.
// The first reason given stands, except that a failure found once the data
// has ended (the member or request it ended inside) replaces kEndOfData.
// Only a restart of the byte source (read_comp_init) starts it afresh.
enum class StopReason : uint16_t {
  kGoing = 0,  // bytes may follow
  kEndOfData,  // the data ended where it may end
  kCut,        // the data ended inside a code, or before what was asked for
  kShortRead,  // a plain read delivered some bytes but fewer than asked
  kDamaged,    // a code or chain the table cannot hold, or no header where one was listed
  kHostIo,     // a read, seek or tell of the archive, or a write of the output, failed
  kHostStop,   // the host's progress routine asked to stop
  kPastLimit,  // a position past the largest that 32 bits can name
};

// Work buffer geometry.
constexpr uint32_t kReadBufferSize = 8192;
// A plain stream's read block is larger: an extraction reads a run of up to
// kPlainReadsPerRun host reads of kPlainRunSize bytes (seven chunks, within
// a host read's 16-bit count) at once, straight into the block, and writes
// the chunks out from there.
constexpr uint32_t kPlainRunSize = 7 * kReadBufferSize;
static_assert(kPlainRunSize <= 0xFFFF, "one host read of a run");
constexpr uint32_t kPlainReadsPerRun = 4;
constexpr uint32_t kPlainBlockSize = kPlainReadsPerRun * kPlainRunSize;
// One dictionary entry per code 0 to 65535. Beside the prefix code (a table
// of its own, read only when a string's bytes must be found by walking its
// chain) each code knows where in the decoded output its string lies and
// its length, so that a string is one copy from earlier output. The entry
// made after a code is the previous string one byte longer, at the previous
// string's place: the byte after it is the current string's first byte.
struct DictEntry {
  uint32_t pos;     // decoded offset (since the restart point) of the string
  uint16_t length;  // 0: not known (a damaged chain); read only below NextCode
  uint8_t suffix;   // the string's last byte
  uint8_t spare;
};
static_assert(sizeof(DictEntry) == 8, "dictionary entries are packed in 8 bytes");
constexpr uint32_t kDictEntries = 65536;
constexpr uint32_t kDictBlockSize = kDictEntries * (sizeof(DictEntry) + sizeof(uint16_t));
// The output window: the decoded bytes of the current restart segment that
// later strings are copied from, and the bytes not yet delivered. A round of
// decoding stops kWindowMargin bytes before its end, which holds the longest
// strings of one group (eight of up to 65535 bytes) and the 16 bytes a copy
// may write past a string. When the window is full, its last kWindowKeep
// bytes are kept as history and the rest is dropped; strings that lie before
// it are walked from their chains. The block is allocated zeroed and not
// touched beyond what a stream decodes, so a small file uses few pages.
constexpr uint32_t kWindowSize = 4u << 20;
constexpr uint32_t kWindowKeep = 1u << 20;
constexpr uint32_t kCopySlack = 16;
constexpr uint32_t kWindowMargin = 8 * 65536 + kCopySlack;
// The decode stack of the careful step holds any string of a well-formed
// stream (at most 65281 bytes); a longer prefix chain is damage and ends
// decoding with an error.
constexpr uint32_t kStackSize = 65536;
// Compressed input is read from the host in blocks of this size and cut
// into groups here, rather than one host read per group. The fast loops
// read codes straight from the block with 4-byte loads, which reach up to 3
// bytes past a group that ends at the block's end: AllocBuffers makes the
// block kGroupBufSize bytes longer than this, zeroed, for those loads.
constexpr uint32_t kInputBlockSize = 4096;
constexpr uint16_t kLocInitialCapacity = 64;
constexpr uint16_t kLocMaxCapacity = 65535;
constexpr uint32_t kGroupBufSize = 16;
// Bytes past a group that stay zero so that a code can be read with one
// 4-byte load at any bit offset of the group.
constexpr uint32_t kGroupPad = 8;

// The fields of the instance record, TazProc below.
struct TazProcFields {
  // --- save data (the first 10 bytes, copied by VwGetData/VwSetData)
  uint32_t RestartPos;
  uint32_t SkipCount;
  uint16_t EntryIndex;

  // --- LZW working pointers into the dictionary and the stack, set only
  // while the buffers are locked
  DictEntry* Dict;
  uint16_t* Prefix;  // 0xFFFF: not defined
  uint8_t* DecodeStack;
  uint8_t* Window;
  uint8_t* InputBuffer;

  // --- owned blocks
  void* DictBlock;
  void* StackBlock;
  void* WindowBlock;
  void* InputBlock;
  void* ReadBlock;

  // --- location table
  StreamPos* LocTable;
  uint16_t LocCapacity;
  uint16_t LocCount;

  // --- byte source position
  StreamPos CurPos;

  // --- current member of the listing
  EntryInfo Entry;

  // --- listing continuation
  StreamPos HeaderPos;
  uint16_t HeaderRead;

  // --- code reader input: the current group of codes as read from the file
  uint8_t GroupBuf[kGroupBufSize + kGroupPad];
  uint16_t GroupCodes;  // codes the group holds (8, fewer in a short last group)
  uint16_t GroupUsed;   // codes already taken from the group
  uint16_t GroupCut;    // 1 when a short last group ends inside a code: the data was cut
  uint32_t GroupEnd;    // file offset just past the group: where the next group begins
  uint16_t InputUsed;   // bytes of InputBuffer already cut into groups
  uint16_t InputHeld;   // bytes InputBuffer holds from the file, from GroupEnd - InputUsed on

  // --- output window: Window[0] is the decoded offset WindowBase; bytes up
  // to WindowFill are written, those from WindowOut on not yet delivered
  uint32_t WindowBase;
  uint32_t WindowFill;
  uint32_t WindowOut;
  uint32_t PrevPos;     // decoded offset of the previous code's string
  uint32_t PrevLength;  // its length; 0xFFFF when not known

  // --- extraction output count
  uint16_t PendingCount;

  // --- read buffer
  uint8_t* ReadBuffer;
  uint16_t ChunkSize;

  // --- extraction output object
  HostIo* OutIo;

  // --- archive file
  HostIo* Io;

  uint16_t EndOfInput;  // derived from Stop
  uint16_t Compressed;
  uint16_t Opened;  // 1 once the open succeeded: the stream calls need it
  char FileName[256];
  int16_t ArchiveKind;

  // --- LZW decoder state
  int16_t CodeWidth;
  int32_t FirstChar;
  int32_t WidthLimit;
  int32_t TableLimit;
  int32_t NextCode;
  uint16_t FirstFreeCode;
  int16_t BlockMode;
  int16_t MaxWidth;
  uint32_t StackTop;  // index of the first undelivered stack byte; kStackSize when empty
  uint16_t PrevCode;

  // --- extraction progress
  VwProgressFn ProgressRtn;
  uint32_t ProgressCtx;

  // --- why the stream stopped, and the two flags derived from it
  StopReason Stop;
  uint16_t ErrorFlag;

  // --- host callbacks and user words (not part of the stream part)
  VwRoutine SoTable[SO_SLOT_COUNT];
  uint32_t SoUser[2];
};

}  // namespace taz

// The instance record is the interface's VwInstance, which the host holds as
// an opaque pointer: so the entry points are defined with exactly the types
// the host calls them through.
struct VwInstance : taz::TazProcFields {};

namespace taz {

using TazProc = ::VwInstance;

static_assert(offsetof(TazProc, RestartPos) == 0 && offsetof(TazProc, SkipCount) == 4 &&
                  offsetof(TazProc, EntryIndex) == 8,
              "save data is the record's first 10 bytes, without gaps");
constexpr size_t kStreamPartSize = offsetof(TazProc, SoTable);
static_assert(kStreamPartSize < 65536, "the stream part's size is reported as a 16-bit word");

// The routine registered under a callback id.
VwRoutine SoRoutine(const TazProc* proc, uint32_t id);
// A slot the host left empty holds SODummy, which takes no arguments: it is
// called as what it is, never through the slot's own type.
bool IsDefaultRoutine(VwRoutine routine);
uint32_t CallDefaultRoutine();

// Calls the host routine registered under a callback id, appending the two
// user words.
template <typename Fn, typename... Args>
inline uint32_t CallHost(const TazProc* proc, uint32_t id, Args... args) {
  const VwRoutine routine = SoRoutine(proc, id);
  if (IsDefaultRoutine(routine)) return CallDefaultRoutine();
  Fn fn = reinterpret_cast<Fn>(routine);
  return fn(args..., proc->SoUser[0], proc->SoUser[1]);
}

}  // namespace taz

#endif  // TAZ_FILTERS_TAZ_TAZ_PROC_H
