// Reading a tar archive entry by entry: one function per kind of entry.
#include "tar_reader.h"

#include "byte_source.h"
#include "lzw_decoder.h"

namespace taz {

namespace {

// Forward seeks over plain member data stay within a signed 32-bit offset.
constexpr uint32_t kMaxSeekStep = 1u << 30;

uint32_t DataBlocks(uint32_t size) { return size / kTarBlockSize + (size % kTarBlockSize != 0); }

// Passes over a plain entry's data with forward seeks of bounded size.
// A next header at 2^32 or beyond cannot be named by a 32-bit position (the
// host's tell would wrap it to the file's start): that is a failure of the
// byte source, as for a decoded count that would pass 2^32 - 1.
void SeekPastData(HostIo* io, uint32_t blocks, TazProc* p) {
  uint64_t distance = static_cast<uint64_t>(blocks) * kTarBlockSize;
  if (p->CurPos.RestartPos + distance > UINT32_MAX) {
    StopStream(p, StopReason::kPastLimit);
    return;
  }
  while (distance > 0) {
    uint32_t step = distance > kMaxSeekStep ? kMaxSeekStep : static_cast<uint32_t>(distance);
    // A refused seek would leave member data to be read as the next header.
    if (VwBlockSeek(io, static_cast<int32_t>(step), HOST_IO_SEEK_CUR) != 0) {
      StopStream(p, StopReason::kHostIo);
      return;
    }
    distance -= step;
  }
  uint32_t position = 0;
  if (VwBlockTell(io, &position) != 0) {
    StopStream(p, StopReason::kHostIo);
    return;
  }
  p->CurPos.RestartPos = position;
  p->CurPos.SkipCount = 0;
}

// Passes over a compressed entry's data by decoding it. The distance can
// reach 2^32 bytes, one more than a 32-bit count holds.
void SkipDecodedData(uint32_t blocks, TazProc* p) {
  uint64_t distance = static_cast<uint64_t>(blocks) * kTarBlockSize;
  while (distance > 0 && !Stopped(p)) {
    uint32_t step = distance > kMaxSeekStep ? kMaxSeekStep : static_cast<uint32_t>(distance);
    skip_comp(step, p);
    distance -= step;
  }
}

// How the current entry's data ended: read or passed whole (kStepPassed),
// cut short, or failed. A compressed input cut inside a code is an input
// that ended there. Unless the byte source failed, the entry counts as read
// (HeaderRead): a call that ends here leaves the next one to go on after
// it.
EntryStep EndOfData(EntryWalk* w, TazProc* p) {
  if (FailedOtherThanCut(p)) return kStepFailed;
  p->HeaderRead = 1;
  if (p->Compressed != 0) CountBlocks(p->Entry.Size, &w->BlocksPassed);
  return AtEnd(p) ? kStepCut : kStepPassed;
}

// Passes over the last `blocks` blocks of the current entry's data, unread
// (plain archives) or decoded and dropped (compressed ones).
EntryStep PassBlocks(EntryWalk* w, uint32_t blocks, TazProc* p) {
  if (p->Compressed != 0) {
    SkipDecodedData(blocks, p);
  } else {
    SeekPastData(w->Io, blocks, p);
  }
  return EndOfData(w, p);
}

// --- one reader per kind of entry

// A GNU long name ('L') or a pax extended header ('x'): its data is read as
// far as it can change the name it gives the next member, the rest passed
// over. What it says goes to the pending attributes once its data is whole.
EntryStep ReadExtension(EntryWalk* w, TazProc* p) {
  ExtensionReader reader;
  BeginExtension(&reader, p->Entry.Type, p->Entry.Size);
  uint32_t blocks = DataBlocks(p->Entry.Size);
  bool wanted = true;
  while (wanted && blocks > 0) {
    const uint16_t got = read_comp(kTarBlockSize, p);
    if (Stopped(p)) return EndOfData(w, p);
    --blocks;
    wanted = FeedExtension(&reader, p->ReadBuffer, got);
  }
  const EntryStep step = PassBlocks(w, blocks, p);
  if (step == kStepPassed) EndExtension(&reader, &w->Pending.Name);
  return step;
}

// A long link name ('K') or a pax global header ('g'): nothing in it
// changes a member's record.
EntryStep PassExtension(EntryWalk* w, TazProc* p) {
  return PassBlocks(w, DataBlocks(p->Entry.Size), p);
}

// Any entry that is not listed: it takes the pending attributes (so they
// do not pass on to the member after it) and its data is passed over.
EntryStep ReadOther(EntryWalk* w, TazProc* p) {
  ApplyLongName(&w->Pending.Name, &p->Entry);
  return PassBlocks(w, DataBlocks(p->Entry.Size), p);
}

// A regular file ('0', or NUL in old archives): a member, once the pending
// attributes are applied, unless it is left without a name or its name
// makes it a directory.
EntryStep ReadRegular(EntryWalk* w, TazProc* p) {
  ApplyLongName(&w->Pending.Name, &p->Entry);
  if (p->Entry.Name[0] == '\0' || p->Entry.Kind != '0') {
    return PassBlocks(w, DataBlocks(p->Entry.Size), p);
  }
  return kStepMember;
}

// A GNU sparse member ('S'). Its map is not read: it is passed over with
// its data as stored, as an entry that is not listed.
EntryStep ReadSparse(EntryWalk* w, TazProc* p) { return ReadOther(w, p); }

using EntryReader = EntryStep (*)(EntryWalk*, TazProc*);

EntryReader ReaderFor(char type) {
  switch (type) {
    case 'L':
    case 'x':
      return ReadExtension;
    case 'K':
    case 'g':
      return PassExtension;
    case 'S':
      return ReadSparse;
    case '\0':
    case '0':
      return ReadRegular;
    default:
      return ReadOther;
  }
}

}  // namespace

void BeginWalk(EntryWalk* walk, HostIo* io) {
  walk->Io = io;
  walk->Pending.Name.Length = 0;
  walk->Pending.Name.FromPax = 0;
  walk->BlocksPassed = 0;
}

EntryStep ReadEntry(EntryWalk* walk, TazProc* p) {
  p->HeaderPos = p->CurPos;
  p->HeaderRead = 0;
  const int32_t header = ReadTarHeader(&p->Entry, p);
  if (header == kHeaderEndOfArchive) return kStepEnd;
  // A compressed input cut inside a code is an input that ended here.
  if (header != kHeaderValid) return FailedOtherThanCut(p) ? kStepFailed : kStepNotHeader;
  return ReaderFor(p->Entry.Type)(walk, p);
}

EntryStep PassMemberData(EntryWalk* walk, TazProc* p) {
  const EntryStep step = PassBlocks(walk, DataBlocks(p->Entry.Size), p);
  return step == kStepPassed ? kStepMember : step;
}

void CountBlocks(uint32_t size, uint32_t* passed) {
  const uint32_t add = DataBlocks(size) + 1;
  *passed = add > UINT32_MAX - *passed ? UINT32_MAX : *passed + add;
}

}  // namespace taz
