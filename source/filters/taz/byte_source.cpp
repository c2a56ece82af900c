// Host file access, work buffers and the byte source.
#include "byte_source.h"

#include <stdlib.h>

#include "lzw_decoder.h"

#ifdef TAZ_FAULT_INJECTION
// Test builds decide per request whether an allocation fails.
extern "C" int taz_test_allocation_fails(uint32_t size);
#endif

namespace taz {

// ---------------------------------------------------------------------------
// Host file access

int32_t VwBlockRead(HostIo* io, void* buffer, uint16_t count, uint16_t* delivered) {
  uint32_t got = 0;
  const int32_t status = io->read(io, buffer, count, &got);
  if (status != 0) got = 0;
  // Never a count beyond the request: 65536 must not pass as 0.
  *delivered = static_cast<uint16_t>(got < count ? got : count);
  return status != 0 ? -1 : 0;
}

int32_t VwBlockSeek(HostIo* io, int32_t offset, uint16_t mode) {
  return io->seek(io, mode, offset) != 0 ? -1 : 0;
}

int32_t SeekFromStart(HostIo* io, uint32_t position) {
  // The seek offset is signed: a position past 2^31 - 1 takes two steps.
  constexpr uint32_t kLargest = 0x7FFFFFFF;
  if (position <= kLargest)
    return VwBlockSeek(io, static_cast<int32_t>(position), HOST_IO_SEEK_SET);
  if (VwBlockSeek(io, static_cast<int32_t>(kLargest), HOST_IO_SEEK_SET) != 0) return -1;
  return VwBlockSeek(io, static_cast<int32_t>(position - kLargest), HOST_IO_SEEK_CUR);
}

int32_t VwBlockTell(HostIo* io, uint32_t* position) {
  uint32_t reported = 0;
  if (io->tell(io, &reported) != 0) return -1;
  *position = reported;
  return 0;
}

// ---------------------------------------------------------------------------
// Why the stream stopped

void StopStream(TazProc* p, StopReason reason) {
  if (p->Stop != StopReason::kGoing &&
      !(p->Stop == StopReason::kEndOfData && reason != StopReason::kEndOfData)) {
    return;
  }
  p->Stop = reason;
  p->EndOfInput = AtEnd(p) ? 1 : 0;
  p->ErrorFlag = Failed(p) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Heap memory

void* TazAlloc(uint32_t size) {
#ifdef TAZ_FAULT_INJECTION
  if (taz_test_allocation_fails(size)) return nullptr;
#endif
  return malloc(size);
}

void* TazAllocLine(uint32_t size) {
#ifdef TAZ_FAULT_INJECTION
  if (taz_test_allocation_fails(size)) return nullptr;
#endif
  return aligned_alloc(kCacheLine, (size + kCacheLine - 1) / kCacheLine * kCacheLine);
}

void* TazRealloc(void* block, uint32_t size) {
#ifdef TAZ_FAULT_INJECTION
  if (taz_test_allocation_fails(size)) return nullptr;
#endif
  return realloc(block, size);
}

void* TazAllocZeroed(uint32_t size) {
#ifdef TAZ_FAULT_INJECTION
  if (taz_test_allocation_fails(size)) return nullptr;
#endif
  return calloc(1, size);
}

void TazFree(void* block) { free(block); }

// ---------------------------------------------------------------------------
// Work buffers

namespace {

void FreeLzwBlocks(TazProc* p) {
  TazFree(p->DictBlock);
  TazFree(p->StackBlock);
  TazFree(p->WindowBlock);
  TazFree(p->InputBlock);
  p->DictBlock = nullptr;
  p->StackBlock = nullptr;
  p->WindowBlock = nullptr;
  p->InputBlock = nullptr;
}

}  // namespace

int AllocBuffers(TazProc* p) {
  p->EntryIndex = 0;
  p->LocCount = 0;
  p->LocCapacity = kLocInitialCapacity;
  p->LocTable = static_cast<StreamPos*>(TazAlloc(kLocInitialCapacity * sizeof(StreamPos)));
  p->ReadBlock = TazAllocLine(p->Compressed != 0 ? kReadBufferSize : kPlainBlockSize);
  if (p->LocTable == nullptr || p->ReadBlock == nullptr) {
    FreeBuffers(p);
    return 1;
  }
  if (p->Compressed == 0) return 0;

  // All are requested even after a refusal, so that a failure leaves a
  // plain, predictable state: everything released.
  // They start zeroed: entries a restart never sets (above the table limit,
  // reachable only by a damaged stream) read as zero, and every byte a copy
  // word may load is defined. A large block comes from the system as zero
  // pages, which cost nothing until the decoder writes them.
  p->DictBlock = TazAllocZeroed(kDictBlockSize);
  p->StackBlock = TazAllocZeroed(kStackSize);
  p->WindowBlock = TazAllocZeroed(kWindowSize + kCopySlack);
  // The slack behind the input block is for the fast loops' 4-byte code
  // loads past its last group (kInputBlockSize).
  p->InputBlock = TazAllocZeroed(kInputBlockSize + kGroupBufSize);
  if (p->DictBlock == nullptr || p->StackBlock == nullptr || p->WindowBlock == nullptr ||
      p->InputBlock == nullptr) {
    FreeBuffers(p);
    return 1;
  }
  return 0;
}

void LockBuffers(TazProc* p) {
  p->ReadBuffer = static_cast<uint8_t*>(p->ReadBlock);
  if (p->Compressed == 0) return;
  p->Dict = static_cast<DictEntry*>(p->DictBlock);
  p->Prefix = reinterpret_cast<uint16_t*>(p->Dict + kDictEntries);
  p->Window = static_cast<uint8_t*>(p->WindowBlock);
  p->DecodeStack = static_cast<uint8_t*>(p->StackBlock);
  p->InputBuffer = static_cast<uint8_t*>(p->InputBlock);
}

void UnLockBuffers(TazProc* p) {
  p->ReadBuffer = nullptr;
  if (p->Compressed == 0) return;
  p->Dict = nullptr;
  p->Prefix = nullptr;
  p->Window = nullptr;
  p->DecodeStack = nullptr;
  p->InputBuffer = nullptr;
}

void FreeBuffers(TazProc* p) {
  TazFree(p->LocTable);
  TazFree(p->ReadBlock);
  p->LocTable = nullptr;
  p->ReadBlock = nullptr;
  // A plain stream leaves them null, so this holds for a record of either kind.
  FreeLzwBlocks(p);
}

// ---------------------------------------------------------------------------
// Byte source

namespace {

// Starts the stream afresh: nothing has stopped it.
void StartStream(TazProc* p) {
  p->Stop = StopReason::kGoing;
  p->EndOfInput = 0;
  p->ErrorFlag = 0;
}

// One host read of up to count bytes into dest. CurPos follows the host's
// position; a read that delivers nothing means the end of the input, one
// that fails (or a tell that fails after it) a host failure: the reason goes
// to *reason, which stays as it was otherwise.
uint32_t ReadPlainHost(TazProc* p, uint8_t* dest, uint16_t count, StopReason* reason) {
  uint16_t delivered = 0;
  uint32_t position = 0;
  if (VwBlockRead(p->Io, dest, count, &delivered) != 0 || VwBlockTell(p->Io, &position) != 0) {
    *reason = StopReason::kHostIo;
    return 0;
  }
  if (delivered == 0) *reason = StopReason::kEndOfData;
  p->CurPos.RestartPos = position;
  p->CurPos.SkipCount = 0;
  return delivered;
}

// The same, stopping the stream for the reason found.
uint32_t ReadPlainBytes(TazProc* p, uint8_t* dest, uint16_t count) {
  if (Stopped(p)) return 0;
  StopReason reason = StopReason::kGoing;
  const uint32_t delivered = ReadPlainHost(p, dest, count, &reason);
  if (reason != StopReason::kGoing) StopStream(p, reason);
  return delivered;
}

// As above; a read that delivers some bytes but fewer than asked is a
// failure (the file ended inside the request).
uint32_t ReadPlain(TazProc* p, uint8_t* dest, uint16_t count) {
  uint32_t delivered = ReadPlainBytes(p, dest, count);
  if (delivered < count && !Stopped(p)) StopStream(p, StopReason::kShortRead);
  return delivered;
}

}  // namespace

uint16_t read_comp(uint16_t count, TazProc* p) {
  if (count > kReadBufferSize) count = kReadBufferSize;
  if (p->Compressed == 0) return static_cast<uint16_t>(ReadPlain(p, p->ReadBuffer, count));
  return static_cast<uint16_t>(LzwDeliver(p, p->ReadBuffer, count));
}

const uint8_t* read_comp_chunk(uint16_t count, uint32_t ahead, TazProc* p) {
  if (count > kReadBufferSize) count = kReadBufferSize;
  uint32_t delivered = 0;
  const uint8_t* where = LzwDeliverChunk(p, count, ahead, &delivered);
  p->PendingCount = static_cast<uint16_t>(delivered);
  return where;
}

uint32_t read_plain_block(uint32_t count, uint16_t chunk, TazProc* p, StopReason* later) {
  *later = StopReason::kGoing;
  if (count > kPlainBlockSize) count = kPlainBlockSize;
  const auto ask = [](uint32_t left) { return left < kPlainRunSize ? left : kPlainRunSize; };
  uint32_t held = ReadPlainBytes(p, p->ReadBuffer, static_cast<uint16_t>(ask(count)));
  // A read that ends inside a chunk is the last one a run of its own would
  // make before that chunk is judged; so is one that stopped the stream.
  while (!Stopped(p) && chunk != 0 && held % chunk == 0 && held < count &&
         kPlainBlockSize - held >= ask(count - held)) {
    const uint16_t n = static_cast<uint16_t>(ask(count - held));
    held += ReadPlainHost(p, p->ReadBuffer + held, n, later);
    if (*later != StopReason::kGoing) break;
  }
  return held;
}

uint32_t skip_comp(uint32_t count, TazProc* p) {
  if (p->Compressed != 0) return LzwDeliver(p, nullptr, count);
  uint32_t done = 0;
  while (done < count && !Stopped(p)) {
    uint32_t n = count - done < kReadBufferSize ? count - done : kReadBufferSize;
    done += ReadPlain(p, p->ReadBuffer, static_cast<uint16_t>(n));
  }
  return done;
}

int read_comp_init(uint32_t restart_pos, uint32_t skip_count, uint16_t chunk_size, TazProc* p) {
  if (chunk_size > kReadBufferSize) return 1;
  p->ChunkSize = chunk_size;
  // After a failure the position the stream stands at is not known: restart.
  const bool sound = !Failed(p);
  if (sound && restart_pos == p->CurPos.RestartPos && skip_count == p->CurPos.SkipCount) return 0;

  uint32_t to_pass;
  if (!sound || restart_pos != p->CurPos.RestartPos || skip_count < p->CurPos.SkipCount) {
    StartStream(p);
    // A restart point the host cannot seek to fails here: reading on from
    // wherever the file stands could deliver another member's bytes.
    if (SeekFromStart(p->Io, restart_pos) != 0) {
      StopStream(p, StopReason::kHostIo);
      return 1;
    }
    p->CurPos.RestartPos = restart_pos;
    p->CurPos.SkipCount = 0;
    if (p->Compressed != 0) {
      RestartDecoder(p);
      // Data that ends before its first code is read as ended, at once.
      if (AtEnd(p)) return 0;
      if (Failed(p)) return 1;
    }
    to_pass = skip_count;
  } else {
    to_pass = skip_count - p->CurPos.SkipCount;
  }

  // Pass over the bytes in read-size steps, as a reader of them would.
  while (to_pass >= p->ChunkSize && p->ChunkSize != 0 && !AtEnd(p)) {
    to_pass -= skip_comp(p->ChunkSize, p);
    if (Failed(p)) return 1;
  }
  if (!AtEnd(p) && to_pass > 0) to_pass -= skip_comp(to_pass, p);
  // The data ends before the position.
  if (to_pass > 0) StopStream(p, StopReason::kCut);
  return Failed(p) ? 1 : 0;
}

}  // namespace taz
