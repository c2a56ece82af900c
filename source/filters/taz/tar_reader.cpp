// Reading a tar archive entry by entry: one function per kind of entry.
#include "tar_reader.h"

#include <string.h>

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
  // A sparse member's record holds its real size; its blocks are those stored.
  const uint32_t size = w->Sparse != kNotSparse ? w->DataLeft : p->Entry.Size;
  if (p->Compressed != 0) CountBlocks(size, &w->BlocksPassed);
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
  ReadSparseRecords(&reader, &w->Pending.Sparse, &w->Map);
  uint32_t blocks = DataBlocks(p->Entry.Size);
  bool wanted = true;
  while (wanted && blocks > 0) {
    const uint16_t got = read_comp(kTarBlockSize, p);
    if (Stopped(p)) return EndOfData(w, p);
    --blocks;
    wanted = FeedExtension(&reader, p->ReadBuffer, got);
  }
  const EntryStep step = PassBlocks(w, blocks, p);
  if (step == kStepPassed) {
    EndExtension(&reader, &w->Pending.Name);
    EndPaxFields(&reader, &w->Pending.Pax);
  }
  return step;
}

// A long link name ('K') or a pax global header ('g'): nothing in it
// changes a member's record.
EntryStep PassExtension(EntryWalk* w, TazProc* p) {
  return PassBlocks(w, DataBlocks(p->Entry.Size), p);
}

// Gives the entry what the extension headers before it said: its name and
// the header fields pax records override. False when a pax size is no
// valid size: then, as for a header whose own size field is not, where the
// next header lies is not known.
bool TakePending(EntryWalk* w, TazProc* p, uint16_t* have) {
  ApplyLongName(&w->Pending.Name, &p->Entry);
  *have = ApplyPaxFields(&w->Pending.Pax, &p->Entry, p->ArchiveKind);
  return (*have & kPaxBadSize) == 0;
}

// Any other entry that is not listed (volume labels, GNU dump directories,
// types no writer defined): it takes the pending attributes, so they do not
// pass on to the member after it, and the data its size names is passed
// over.
EntryStep ReadOther(EntryWalk* w, TazProc* p) {
  uint16_t have;
  if (!TakePending(w, p, &have)) return kStepDamaged;
  return PassBlocks(w, DataBlocks(p->Entry.Size), p);
}

// Links, devices, directories and FIFOs carry no data, whatever their size
// field says (some writers fill it). GNU tar and bsdtar both read data for
// them only where a pax record gives the size, and never for a directory.
EntryStep ReadNoData(EntryWalk* w, TazProc* p) {
  uint16_t have;
  if (!TakePending(w, p, &have)) return kStepDamaged;
  if (p->Entry.Type == '5' || (have & kPaxSize) == 0) p->Entry.Size = 0;
  return PassBlocks(w, DataBlocks(p->Entry.Size), p);
}

// Reads one more block of the current entry's data into the read buffer;
// false when there is none (the step is then in *step).
bool NextDataBlock(EntryWalk* w, TazProc* p, EntryStep* step) {
  read_comp(kTarBlockSize, p);
  if (!Stopped(p)) return true;
  *step = EndOfData(w, p);
  return false;
}

// The member is listed under its real size, as a regular file.
EntryStep SparseMember(EntryWalk* w, TazProc* p, uint8_t form, uint64_t real_size) {
  if (!SparseMapFits(&w->Map, real_size, w->DataLeft)) return kStepDamaged;
  p->Entry.Size = static_cast<uint32_t>(real_size);
  p->Entry.Kind = '0';
  w->Sparse = form;
  return kStepMember;
}

// Pax 1.0: the map is decimal text at the start of the data, "COUNT\n"
// then "OFFSET\nLENGTH\n" per entry, padded to whole blocks; the stored
// stretches follow it.
EntryStep ReadDataMap(EntryWalk* w, TazProc* p, uint64_t real_size) {
  const uint32_t stored = p->Entry.Size;
  const uint32_t blocks = DataBlocks(stored);
  DecimalList list;
  BeginDecimalList(&list, 1);
  uint32_t used = 0;
  uint64_t text = 0;  // bytes of the map text
  while (list.Done == 0) {
    // The map must lie within the member's data.
    if (used == blocks) return kStepDamaged;
    EntryStep step;
    if (!NextDataBlock(w, p, &step)) return step;
    ++used;
    text = static_cast<uint64_t>(used - 1) * kTarBlockSize +
           FeedDecimalList(&list, &w->Map, '\n', p->ReadBuffer, kTarBlockSize);
  }
  if (w->Map.Bad != 0 || text > stored) return kStepDamaged;
  const uint64_t map_bytes = static_cast<uint64_t>(used) * kTarBlockSize;
  w->DataLeft = stored > map_bytes ? static_cast<uint32_t>(stored - map_bytes) : 0;
  return SparseMember(w, p, kSparsePax1, real_size);
}

// A regular member that pax records made sparse.
EntryStep ReadPaxSparse(EntryWalk* w, TazProc* p) {
  const PaxSparse* s = &w->Pending.Sparse;
  if (s->Broken != 0 || s->HaveOffset != 0 || s->HaveRealSize == 0) return kStepDamaged;
  if (s->HaveMajor != 0 || s->HaveMinor != 0) {
    // 1.0 is the only form that names itself; its map is in the data.
    if (s->Major != 1 || s->Minor != 0 || s->HaveMap != 0) return kStepDamaged;
    return ReadDataMap(w, p, s->RealSize);
  }
  if (s->HaveNumBlocks != 0 && s->NumBlocks != w->Map.Entries) return kStepDamaged;
  return SparseMember(w, p, kSparsePax0, s->RealSize);
}

// A regular file ('0', '7', or NUL in old archives): a member, once the
// pending attributes are applied, unless it is left without a name or its
// whole name ends in '/' (an old archive's way of writing a directory).
EntryStep ReadRegular(EntryWalk* w, TazProc* p) {
  uint16_t have;
  if (!TakePending(w, p, &have)) return kStepDamaged;
  if (p->Entry.Name[0] == '\0' || p->Entry.Kind != '0') {
    return PassBlocks(w, DataBlocks(p->Entry.Size), p);
  }
  w->DataLeft = p->Entry.Size;
  if (IsPaxSparse(&w->Pending.Sparse)) return ReadPaxSparse(w, p);
  return kStepMember;
}

// A GNU sparse member ('S'): up to four map entries in the header, more
// in extension blocks that follow it while its "extended" byte is set; the
// size field counts the stored stretches after those blocks, and the real
// size has a field of its own.
EntryStep ReadSparse(EntryWalk* w, TazProc* p) {
  uint16_t have;
  if (!TakePending(w, p, &have)) return kStepDamaged;
  // The map is the header's own: pax sparse records cannot add to it.
  const bool pax_map = IsPaxSparse(&w->Pending.Sparse);
  const uint8_t* header = p->ReadBuffer;
  int64_t real_size;
  const bool sized = NumericField(reinterpret_cast<const char*>(header) + kOldSparseRealSizeOffset,
                                  12, true, &real_size) == 0;
  FeedOldSparseEntries(&w->Map, header + kOldSparseEntriesOffset, kOldSparseHeaderEntries);
  uint8_t extended = header[kOldSparseExtendedOffset];
  while (extended != 0) {
    EntryStep step;
    if (!NextDataBlock(w, p, &step)) return step;
    FeedOldSparseEntries(&w->Map, p->ReadBuffer, kOldSparseBlockEntries);
    extended = p->ReadBuffer[kOldSparseBlockExtendedOffset];
  }
  if (p->Entry.Name[0] == '\0' || p->Entry.Kind == '?') {
    return PassBlocks(w, DataBlocks(p->Entry.Size), p);
  }
  if (!sized || real_size < 0 || pax_map) return kStepDamaged;
  w->DataLeft = p->Entry.Size;
  return SparseMember(w, p, kSparseOldGnu, static_cast<uint64_t>(real_size));
}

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
    case '7':
      return ReadRegular;
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
      return ReadNoData;
    default:
      return ReadOther;
  }
}

}  // namespace

void BeginWalk(EntryWalk* walk, HostIo* io) {
  walk->Io = io;
  walk->Pending.Name.Length = 0;
  walk->Pending.Name.FromPax = 0;
  walk->Pending.Name.EndsInSlash = 0;
  walk->Pending.Pax.Have = 0;
  ClearPaxSparse(&walk->Pending.Sparse);
  walk->BlocksPassed = 0;
  walk->ChainPos = StreamPos{0, 0};
  walk->InChain = 0;
  walk->Sparse = kNotSparse;
  walk->DataLeft = 0;
  BeginSparseSink(&walk->Map, nullptr, 0, 0);
}

void KeepSparseEntries(EntryWalk* walk, SparseExtent* cache, uint32_t capacity, uint32_t skip) {
  BeginSparseSink(&walk->Map, cache, capacity, skip);
}

EntryStep ReadEntry(EntryWalk* walk, TazProc* p) {
  p->HeaderPos = p->CurPos;
  p->HeaderRead = 0;
  // An entry after one that is not an extension header begins a chain:
  // what came before it says nothing of it.
  if (walk->InChain == 0) {
    walk->ChainPos = p->CurPos;
    walk->Pending.Pax.Have = 0;
    ClearPaxSparse(&walk->Pending.Sparse);
    BeginSparseSink(&walk->Map, walk->Map.Cache, walk->Map.Capacity, walk->Map.Skip);
  }
  walk->Sparse = kNotSparse;
  walk->DataLeft = 0;
  const int32_t header = ReadTarHeader(&p->Entry, p);
  if (header == kHeaderEndOfArchive) return kStepEnd;
  if (header != kHeaderValid) {
    if (FailedOtherThanCut(p)) return kStepFailed;
    // Nothing at all where an entry would begin (not after an extension
    // header, which describes an entry to come): the entries before are
    // whole, only the end-of-archive block is missing. (A compressed input
    // cut inside a code is an input that ended there.)
    if (p->Stop == StopReason::kEndOfData && SamePos(p->CurPos, p->HeaderPos) &&
        walk->InChain == 0) {
      return kStepNoEndBlock;
    }
    return kStepNotHeader;
  }
  walk->InChain = IsExtensionType(p->Entry.Type) ? 1 : 0;
  return ReaderFor(p->Entry.Type)(walk, p);
}

EntryStep ReadChain(EntryWalk* walk, TazProc* p) {
  for (;;) {
    const EntryStep step = ReadEntry(walk, p);
    if (step != kStepPassed || walk->InChain == 0) return step;
  }
}

EntryStep PassMemberData(EntryWalk* walk, TazProc* p) {
  const EntryStep step = PassBlocks(walk, DataBlocks(walk->DataLeft), p);
  return step == kStepPassed ? kStepMember : step;
}

void CountBlocks(uint32_t size, uint32_t* passed) {
  const uint32_t add = DataBlocks(size) + 1;
  *passed = add > UINT32_MAX - *passed ? UINT32_MAX : *passed + add;
}

}  // namespace taz
