// The archive stream calls.
#include "archive_stream.h"

#include <string.h>

#include "byte_source.h"
#include "lzw_decoder.h"
#include "tar_format.h"
#include "tar_reader.h"
#include "vsd_taz.h"

namespace taz {

namespace {

constexpr uint8_t kCompressMagic[2] = {0x1F, 0x9D};
constexpr uint32_t kFilterInfoKind = 5;
constexpr uint32_t kFilterInfoFlags = 0x00010100;
// A save point is offered only once this many blocks were passed in a call.
constexpr uint32_t kSavePointBlocks = 150;
void StoreWord(void* at, uint32_t value) { memcpy(at, &value, sizeof(value)); }

void Abort(TazProc* p, uint32_t code = SO_ABORT_REFUSED) { CallHost<SoAbortFn>(p, SO_ABORT, code); }
uint16_t EmitBreak(TazProc* p, uint32_t type, uint32_t how = SO_END_COMPLETE) {
  return static_cast<uint16_t>(CallHost<SoEmitBreakFn>(p, SO_EMIT_BREAK, type, how));
}

// The abort code of a call that failed because its byte source did.
uint32_t StopCode(const TazProc* p) {
  switch (p->Stop) {
    case StopReason::kHostIo:
      return SO_ABORT_HOST_IO;
    case StopReason::kPastLimit:
      return SO_ABORT_PAST_LIMIT;
    case StopReason::kShortRead:
      return SO_ABORT_SHORT_READ;
    case StopReason::kDamaged:
    case StopReason::kCut:
      return SO_ABORT_DAMAGED;
    default:
      return SO_ABORT_REFUSED;
  }
}

// Why AddLocEntry refused the member just read.
uint32_t LocEntryCode(const TazProc* p) {
  if (p->EntryIndex > p->LocCount) return SO_ABORT_REFUSED;  // save data of another stream
  if (p->LocCapacity >= kLocMaxCapacity) return SO_ABORT_MEMBER_LIMIT;
  return SO_ABORT_NO_MEMORY;
}

void FillFilterInfo(FilterInfo* info, const char* format_name) {
  if (info == nullptr) return;
  size_t n = strlen(format_name) + 1;
  memcpy(reinterpret_cast<char*>(info) + offsetof(FilterInfo, name), format_name, n);
  StoreWord(reinterpret_cast<char*>(info) + offsetof(FilterInfo, kind), kFilterInfoKind);
  StoreWord(reinterpret_cast<char*>(info) + offsetof(FilterInfo, flags), kFilterInfoFlags);
}

// Whether the host has set the option to a value other than 0.
bool OptionSet(uint32_t id) {
  uint32_t value = 0, size = sizeof(value);
  return UTGetGlobalOption(id, &value, &size) == 0 && value != 0;
}

const char* FormatName(int16_t archive_kind) {
  switch (archive_kind) {
    case kNoTar:
      return VwZOverlayId[0].name;
    case kOldTar:
      return VwZOverlayId[1].name;
    default:
      return kPosixTarName;
  }
}

// Lists the one record of a compressed file that holds no archive.
int32_t ListLoneFile(TazProc* p) {
  HandleVarField(p->FileName, static_cast<uint32_t>(strlen(p->FileName)), p);
  EmitBreak(p, SO_BREAK_END_OF_LISTING);
  // However often it is listed, the file is member 0: its one location
  // entry is made once.
  p->EntryIndex = 0;
  return AddLocEntry(p->RestartPos, p->SkipCount, p) != 0 ? 1 : 0;
}

// Lists the members from the saved position on. The loop only decides what
// comes next: each entry is read by ReadEntry, which hands it to the reader
// of its kind; a member is listed, anything else passed over.
int32_t ListMembers(HostIo* io, TazProc* p) {
  // Records listed in this call: a save point is offered only after two.
  uint32_t records_listed = 0;
  // Extension headers describe the next member; a call reads them again
  // from the position it goes on at, which is never between them and the
  // member.
  EntryWalk walk;
  BeginWalk(&walk, io);

  StreamPos saved{p->RestartPos, p->SkipCount};
  bool resumed = p->HeaderRead != 0 && SamePos(p->HeaderPos, saved);
  StreamPos start = resumed ? p->CurPos : saved;
  if (read_comp_init(start.RestartPos, start.SkipCount, kTarBlockSize, p) != 0) {
    Abort(p, StopCode(p));
    return 1;
  }

  for (;;) {
    if (resumed) {
      // The entry at the saved position was read in an earlier call and the
      // byte source stands after its data, or where the input ended in it.
      resumed = false;
      walk.ChainPos = p->HeaderPos;
      CountBlocks(p->Entry.Size, &walk.BlocksPassed);
      if (AtEnd(p)) {
        EmitBreak(p, SO_BREAK_END_OF_LISTING, SO_END_CUT);
        return 1;
      }
    } else {
      EntryStep step = ReadEntry(&walk, p);
      if (step == kStepMember) step = PassMemberData(&walk, p);
      switch (step) {
        case kStepMember:
          break;
        case kStepPassed:
          continue;
        case kStepEnd:
          EmitBreak(p, SO_BREAK_END_OF_LISTING);
          return 0;
        case kStepFailed:
          Abort(p, StopCode(p));
          return 1;
        case kStepNoEndBlock:
          EmitBreak(p, SO_BREAK_END_OF_LISTING, SO_END_NO_END_BLOCK);
          return 1;
        case kStepNotHeader:
          EmitBreak(p, SO_BREAK_END_OF_LISTING, AtEnd(p) ? SO_END_CUT : SO_END_NOT_HEADER);
          return 1;
        case kStepDamaged:
          // A sparse member whose map or real size is not sound: damaged.
          EmitBreak(p, SO_BREAK_END_OF_LISTING, SO_END_NOT_HEADER);
          return 1;
        case kStepCut:
          // An input that ends inside an entry's data is cut short, whatever
          // the entry is; the entry is not listed.
          EmitBreak(p, SO_BREAK_END_OF_LISTING, SO_END_CUT);
          return 1;
      }
    }
    PutReadInfo(&p->Entry, p);
    // The save data moves past the member only once it is recorded: a member
    // the table cannot take is read again by the next call, under the same
    // index, rather than giving its index to the member after it. The
    // position recorded is where the member's extension headers begin, so
    // that the extraction reads what they say of it.
    if (AddLocEntry(walk.ChainPos.RestartPos, walk.ChainPos.SkipCount, p) != 0) {
      Abort(p, LocEntryCode(p));
      return 1;
    }
    p->RestartPos = p->CurPos.RestartPos;
    p->SkipCount = p->CurPos.SkipCount;
    uint16_t answer = EmitBreak(p, SO_BREAK_END_OF_RECORD);
    if (answer == 0 && p->Compressed != 0 && records_listed > 1 &&
        walk.BlocksPassed > kSavePointBlocks) {
      answer = EmitBreak(p, SO_BREAK_SAVE_POINT);
    }
    ++records_listed;
    if (answer != 0) return 0;
  }
}

uint32_t Percent(uint32_t done, uint32_t total) {
  return static_cast<uint32_t>(static_cast<uint64_t>(done) * 100 / total);
}

uint32_t ReportProgress(TazProc* p, uint32_t percent) {
  return p->ProgressRtn != nullptr ? p->ProgressRtn(p->ProgressCtx, percent) : 0;
}

// Where an archive member's chunks come from. A compressed stream hands out
// each chunk where the decoder holds it (read_comp_chunk). A plain stream
// reads a run of up to 28 chunks with up to four host reads straight into
// its read block (read_plain_block) and hands the chunks out from there, so
// that a byte is copied once on its way from the host's file to the output
// object, and the host may write a run out in one piece. Each chunk is judged as a read_comp
// of it would be: one that comes up short fails, unless nothing at all came
// (the end of the input).
struct ChunkSource {
  const uint8_t* next;  // the run's first byte not yet handed out
  uint32_t held;        // the run's bytes not yet handed out
  // Why a read after the run's first ended the run: recorded once the bytes
  // before it are handed out, where a run of its own would have read.
  StopReason later = StopReason::kGoing;
};

// The next chunk, of count bytes at most, of a member with `remaining` bytes
// left (count <= remaining). Its length goes to PendingCount; the result is
// where its bytes lie.
const uint8_t* NextChunk(TazProc* p, ChunkSource* source, uint16_t count, uint32_t remaining) {
  if (p->Compressed != 0) return read_comp_chunk(count, remaining, p);
  if (source->held == 0 && source->later != StopReason::kGoing) {
    StopStream(p, source->later);
    source->later = StopReason::kGoing;
  } else if (source->held == 0) {
    source->held = read_plain_block(remaining, p->ChunkSize, p, &source->later);
    source->next = p->ReadBuffer;
  }
  const uint16_t n = source->held < count ? static_cast<uint16_t>(source->held) : count;
  if (n < count && !Stopped(p)) StopStream(p, StopReason::kShortRead);
  const uint8_t* chunk = source->next;
  source->next += n;
  source->held -= n;
  p->PendingCount = n;
  return chunk;
}

// Copies the member's `size` bytes of data from the byte source's
// position, chunk by chunk.
int32_t CopyMemberData(TazProc* p, uint32_t size) {
  uint32_t remaining = size;
  ChunkSource source{p->ReadBuffer, 0};
  while (remaining >= p->ChunkSize && p->ChunkSize != 0) {
    const uint8_t* chunk = NextChunk(p, &source, p->ChunkSize, remaining);
    uint16_t got = p->PendingCount;
    WritePendingOutput(p, chunk);
    if (Failed(p)) return 1;
    if (ReportProgress(p, Percent(size - remaining, size)) != 0) {
      StopStream(p, StopReason::kHostStop);
      break;
    }
    remaining -= got;
    if (AtEnd(p)) break;
  }
  if (!Stopped(p) && remaining >= 1 && remaining <= p->ChunkSize) {
    const uint8_t* chunk = NextChunk(p, &source, static_cast<uint16_t>(remaining), remaining);
    uint16_t got = p->PendingCount;
    WritePendingOutput(p, chunk);
    remaining -= got;
  }
  // The data ended inside the member.
  if (remaining != 0) StopStream(p, StopReason::kCut);
  ReportProgress(p, 100);
  return Failed(p) ? 1 : 0;
}

// A sparse member's real content, written in order: each hole from a block
// of zeros, each stored stretch from the data. `done` is the real content
// written so far. Stops at a failed write (result kStop), a request of the
// progress routine or data that ends early (the stream stopped).
enum SparseWrite { kWritten, kStop };

SparseWrite WriteZeros(TazProc* p, uint32_t count, uint32_t* done, uint32_t real_size) {
  while (count > 0 && !Stopped(p)) {
    const uint16_t n = count < p->ChunkSize ? static_cast<uint16_t>(count) : p->ChunkSize;
    p->PendingCount = n;
    WritePendingOutput(p, kZeroChunk);
    if (Failed(p)) return kStop;
    // As for a member's chunks: the percentage written before this one.
    if (ReportProgress(p, Percent(*done, real_size)) != 0) StopStream(p, StopReason::kHostStop);
    count -= n;
    *done += n;
  }
  return kWritten;
}

SparseWrite WriteStretch(TazProc* p, uint32_t count, uint32_t* done, uint32_t real_size) {
  ChunkSource source{p->ReadBuffer, 0};
  uint32_t remaining = count;
  while (remaining > 0 && !Stopped(p)) {
    const uint16_t n = remaining < p->ChunkSize ? static_cast<uint16_t>(remaining) : p->ChunkSize;
    const uint8_t* chunk = NextChunk(p, &source, n, remaining);
    const uint16_t got = p->PendingCount;
    WritePendingOutput(p, chunk);
    if (Failed(p)) return kStop;
    if (ReportProgress(p, Percent(*done, real_size)) != 0) StopStream(p, StopReason::kHostStop);
    // The data ended before the map's stretches did.
    if (got < n) StopStream(p, StopReason::kCut);
    remaining -= got;
    *done += got;
  }
  return kWritten;
}

// Entries of a sparse map an extraction keeps at a time, on the stack. A
// longer map is read again from the member's recorded position for each
// further cacheful, then the data is taken up where it stood.
constexpr uint32_t kSparseCacheEntries = 1024;

int32_t PullSparse(TazProc* p, EntryWalk* walk, StreamPos chain, SparseExtent* cache) {
  const uint32_t real_size = p->Entry.Size;
  const uint8_t form = walk->Sparse;
  if (p->ChunkSize == 0 || p->ChunkSize > sizeof(kZeroChunk)) {
    StopStream(p, StopReason::kDamaged);
    return 1;
  }
  uint32_t done = 0;
  uint32_t handed = 0;  // entries written in earlier cachefuls
  for (;;) {
    for (uint32_t i = 0; i < walk->Map.Held && !Stopped(p); ++i) {
      const SparseExtent e = cache[i];
      // The map was checked as it was read; this holds whatever a host's
      // file does between two readings of it.
      if (e.Offset < done || e.Length > real_size - e.Offset) {
        StopStream(p, StopReason::kDamaged);
        break;
      }
      if (WriteZeros(p, e.Offset - done, &done, real_size) == kStop ||
          WriteStretch(p, e.Length, &done, real_size) == kStop) {
        return 1;
      }
    }
    if (Stopped(p) || walk->Map.Full == 0) break;
    handed += walk->Map.Held;
    const StreamPos data = p->CurPos;
    const uint16_t chunk_size = p->ChunkSize;
    BeginWalk(walk, p->Io);
    KeepSparseEntries(walk, cache, kSparseCacheEntries, handed);
    if (read_comp_init(chain.RestartPos, chain.SkipCount, chunk_size, p) != 0 ||
        ReadChain(walk, p) != kStepMember || walk->Sparse != form ||
        read_comp_init(data.RestartPos, data.SkipCount, chunk_size, p) != 0) {
      // What was read at the member's position the first time is not
      // there now.
      StopStream(p, StopReason::kDamaged);
      return 1;
    }
  }
  if (!Stopped(p) && WriteZeros(p, real_size - done, &done, real_size) == kStop) return 1;
  ReportProgress(p, 100);
  return Failed(p) ? 1 : 0;
}

// The byte source stands at the member's recorded position: its extension
// headers, if any, then its own header. The listing's record of the entry
// it read last is its own and stays as it was.
int32_t PullMember(TazProc* p) {
  const EntryInfo listed = p->Entry;
  const StreamPos header_pos = p->HeaderPos;
  const StreamPos chain = p->CurPos;
  SparseExtent cache[kSparseCacheEntries];
  EntryWalk walk;
  BeginWalk(&walk, p->Io);
  KeepSparseEntries(&walk, cache, kSparseCacheEntries, 0);
  int32_t result;
  if (ReadChain(&walk, p) != kStepMember) {
    // No member where the listing found one (or the input ended or failed).
    StopStream(p, StopReason::kDamaged);
    result = 1;
  } else if (walk.Sparse == kNotSparse) {
    result = CopyMemberData(p, walk.DataLeft);
  } else {
    result = PullSparse(p, &walk, chain, cache);
  }
  p->Entry = listed;
  p->HeaderPos = header_pos;
  p->HeaderRead = 0;
  return result;
}

// Without a known size the percentage is an estimate that rises ever more
// slowly: 5 points per stride of chunks, each stride half as long again as
// the one before, and never 100 before the end.
int32_t PullLoneFile(TazProc* p) {
  uint32_t base = 0, stride = 10, chunks = 0;
  for (;;) {
    // The file is read to its end: decoding may run ahead of the chunk.
    const uint8_t* chunk = read_comp_chunk(p->ChunkSize, UINT32_MAX, p);
    const bool failed = p->PendingCount != p->ChunkSize && !AtEnd(p);
    // The bytes decoded before a damaged code are the data's own: they go
    // out before the failure is reported.
    WritePendingOutput(p, chunk);
    if (failed) return 1;
    if (++chunks == stride) {
      chunks = 0;
      if (base + 5 < 100) {
        stride = 3 * stride / 2;
        base += 5;
      } else {
        base = 99;
        stride = 1;
      }
    }
    if (ReportProgress(p, base + chunks * 5 / stride) != 0) {
      StopStream(p, StopReason::kHostStop);
      break;
    }
    if (AtEnd(p)) break;
  }
  if (AtEnd(p)) ReportProgress(p, 100);
  return Failed(p) ? 1 : 0;
}

}  // namespace

int32_t StreamOpen(HostIo* io, int32_t type_id, const char* name, FilterInfo* info, TazProc* p) {
  // A host may open an instance again without closing it: what the earlier
  // stream still holds is released before the stream part is cleared. (A new
  // instance holds nothing: VwAllocProc hands it out zeroed.)
  FreeBuffers(p);
  memset(p, 0, kStreamPartSize);
  p->Io = io;
  const bool at_start = VwBlockSeek(io, 0, HOST_IO_SEEK_SET) == 0;

  const uint16_t type = static_cast<uint16_t>(type_id);
  if (type != VW_TYPE_UNIX_COMPRESS && type != VW_TYPE_TAR) return VW_OPEN_BAD_TYPE;
  // A file the host cannot position or read is refused, never probed from
  // wherever it stands or from bytes that did not come.
  if (!at_start) return VW_OPEN_BAD_FILE;
  uint32_t data_start = 0;

  bool whole_stream = false;
  if (type == VW_TYPE_UNIX_COMPRESS) {
    if (OptionSet(UT_OPTION_NO_DECOMPRESS)) UTBailOut(UT_BAIL_OUT_NO_DECOMPRESS);
    whole_stream = OptionSet(UT_OPTION_WHOLE_STREAM);
    uint8_t header[3] = {0, 0, 0};
    uint16_t got = 0;
    // Bytes a short file does not deliver stay 0.
    if (VwBlockRead(io, header, 2, &got) != 0 || VwBlockRead(io, header + 2, 1, &got) != 0 ||
        VwBlockTell(io, &data_start) != 0) {
      return VW_OPEN_BAD_FILE;
    }
    p->BlockMode = static_cast<int16_t>(header[2] & 0x80);
    p->MaxWidth = static_cast<int16_t>(header[2] & 0x1F);
    if (p->MaxWidth > 16 || p->MaxWidth < 9 || header[0] != kCompressMagic[0] ||
        header[1] != kCompressMagic[1] || (header[2] & 0x60) != 0) {
      return VW_OPEN_BAD_FILE;
    }
    p->RestartPos = data_start;
    p->SkipCount = 0;
    p->CodeWidth = 9;
    p->FirstFreeCode = p->BlockMode != 0 ? 257 : 256;
    if (Bad_LZW_File(p) != 0) return VW_OPEN_BAD_FILE;
    p->Compressed = 1;
  } else {
    if (VwBlockTell(io, &data_start) != 0) return VW_OPEN_BAD_FILE;
    p->RestartPos = data_start;
    p->SkipCount = 0;
    p->Compressed = 0;
  }

  if (AllocBuffers(p) != 0) return VW_OPEN_NO_MEMORY;
  LockBuffers(p);
  // Opened as a whole stream, the data is never probed for a tar header: a
  // damaged first block then fails where it lies, after the bytes before it.
  if (whole_stream) {
    p->ArchiveKind = kNoTar;
  } else if (SetTarType(p->RestartPos, p->SkipCount, p) != 0 ||
             (p->Compressed == 0 && p->ArchiveKind == kNoTar)) {
    UnLockBuffers(p);
    return VW_OPEN_BAD_FILE;
  }
  FillFilterInfo(info, FormatName(p->ArchiveKind));

  // Names that do not fit are cut to 255 bytes rather than refused.
  const char* file_name = name != nullptr ? name : "";
  size_t n = strnlen(file_name, sizeof(p->FileName) - 1);
  memcpy(p->FileName, file_name, n);
  p->FileName[n] = '\0';
  UnLockBuffers(p);
  p->Opened = 1;
  return VW_OPEN_OK;
}

int32_t StreamSection(TazProc* p) {
  CallHost<SoSetSectionKindFn>(p, SO_SET_SECTION_KIND, 5u, 0u, 0u);
  CallHost<SoSetSectionTitleFn>(p, SO_SET_SECTION_TITLE, kSectionTitle);
  // 2444240 is the Julian day of 1 January 1980, the first packed date.
  CallHost<SoSetAttributeFn>(p, SO_SET_ATTRIBUTE, 84u, 2444240u, 0u, 0u);
  CallHost<SoNoArgFn>(p, SO_BEGIN_FIELD_DEFS);
  const int fields = p->ArchiveKind == kNoTar ? 1 : 5;
  for (int i = 0; i < fields; ++i) {
    const FieldDefinition& f = kFieldDefinitions[i];
    uint32_t id = p->ArchiveKind == kPosixTar ? f.field_id_posix : f.field_id_old;
    CallHost<SoFieldDefFn>(p, SO_FIELD_DEF, f.width, id, 5u);
    CallHost<SoFieldFormatFn>(p, SO_FIELD_FORMAT, f.format[0], f.format[1], f.format[2]);
    CallHost<SoSetAttributeFn>(p, SO_SET_ATTRIBUTE, 79u, 2u, 0u, 0u);
  }
  CallHost<SoNoArgFn>(p, SO_END_FIELD_DEFS);
  return 0;
}

int32_t StreamRead(HostIo* io, TazProc* p) {
  // A host that reads after a failed open finds no stream to read.
  if (p->Opened == 0) {
    Abort(p);
    return 1;
  }
  LockBuffers(p);
  int32_t result = p->ArchiveKind == kNoTar ? ListLoneFile(p) : ListMembers(io, p);
  UnLockBuffers(p);
  return result;
}

int32_t AddLocEntry(uint32_t restart_pos, uint32_t skip_count, TazProc* p) {
  if (p->EntryIndex < p->LocCount) {
    ++p->EntryIndex;
    return 0;
  }
  // Save data this stream never produced names an index past the table.
  if (p->EntryIndex > p->LocCount) return 1;
  if (p->EntryIndex >= p->LocCapacity) {
    // 64, 128, ... 32768, then 65535: the index is a 16-bit word.
    if (p->LocCapacity >= kLocMaxCapacity) return 1;
    uint32_t grown = p->LocCapacity >= 32768 ? kLocMaxCapacity : p->LocCapacity * 2u;
    void* block = TazRealloc(p->LocTable, grown * static_cast<uint32_t>(sizeof(StreamPos)));
    if (block == nullptr) return 1;
    p->LocTable = static_cast<StreamPos*>(block);
    p->LocCapacity = static_cast<uint16_t>(grown);
  }
  p->LocTable[p->EntryIndex] = StreamPos{restart_pos, skip_count};
  ++p->EntryIndex;
  p->LocCount = p->EntryIndex;
  return 0;
}

void WritePendingOutput(TazProc* p, const uint8_t* bytes) {
  if (p->PendingCount == 0) return;
  uint32_t written = 0;
  HostIo* out = p->OutIo;
  out->write(out, bytes, p->PendingCount, &written);
  if (written != p->PendingCount) StopStream(p, StopReason::kHostIo);
  p->PendingCount = 0;
}

int32_t PrepareAndPullItOut(TazProc* p) {
  return p->ArchiveKind == kNoTar ? PullLoneFile(p) : PullMember(p);
}

void DoSpecial(HostIo* io, const SpecialRequest* request, VwProgressFn progress, uint32_t context,
               uint16_t* result, TazProc* p) {
  if (request == nullptr) {
    Abort(p);
    return;
  }
  if (p->Opened == 0) {
    Abort(p);  // no stream: the open failed
    return;
  }
  LockBuffers(p);
  p->ProgressRtn = progress;
  p->ProgressCtx = context;
  p->HeaderRead = 0;
  uint16_t zero = 0;
  memcpy(result, &zero, sizeof(zero));
  p->Io = io;
  HostIo* output;
  uint32_t index;
  memcpy(&output, reinterpret_cast<const char*>(request) + offsetof(SpecialRequest, output),
         sizeof(output));
  memcpy(&index, reinterpret_cast<const char*>(request) + offsetof(SpecialRequest, member_index),
         sizeof(index));
  p->OutIo = output;
  if (index >= p->LocCount || output == nullptr) {
    UnLockBuffers(p);
    Abort(p);
    return;
  }
  const StreamPos& at = p->LocTable[index];
  if (read_comp_init(at.RestartPos, at.SkipCount, kReadBufferSize, p) != 0) {
    UnLockBuffers(p);
    Abort(p, StopCode(p));
    return;
  }
  const uint16_t failed = PrepareAndPullItOut(p) != 0 ? 1 : 0;
  memcpy(result, &failed, sizeof(failed));
  UnLockBuffers(p);
}

void StreamClose(TazProc* p) {
  FreeBuffers(p);
  p->Opened = 0;  // calls after the close find no stream, as after a failed open
}

}  // namespace taz
