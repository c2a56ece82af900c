// Byte source and work buffers: the one way the rest of the filter reads
// archive bytes, whether the file is plain or compressed.
//
// A position is a StreamPos: a restart point in the file plus a count of
// archive bytes after it. For a plain file every offset is a restart point;
// for a compressed file the restart points are the start of the code data and
// the group after each clear code, where decoding can begin afresh.
#ifndef TAZ_FILTERS_TAZ_BYTE_SOURCE_H
#define TAZ_FILTERS_TAZ_BYTE_SOURCE_H

#include <stdint.h>

#include "taz_proc.h"

namespace taz {

// --- host file access: the only calls into the archive's HostIo.
// Reads up to count bytes; *delivered receives the count the host reports,
// taken as count when it reports more than was asked (and 0 on a failure).
// Returns -1 when the host's status is not 0, else 0.
int32_t VwBlockRead(HostIo* io, void* buffer, uint16_t count, uint16_t* delivered);
int32_t VwBlockSeek(HostIo* io, int32_t offset, uint16_t mode);
// Seeks to a 32-bit position from the start of the file; -1 when the host
// refuses.
int32_t SeekFromStart(HostIo* io, uint32_t position);
// Stores the position the host reports; -1 (and nothing stored) when its
// tell fails, else 0. Every 32-bit value is a position.
int32_t VwBlockTell(HostIo* io, uint32_t* position);

// --- why the stream stopped (StopReason in taz_proc.h)
// Records a stop and derives ErrorFlag and EndOfInput from it. The only
// writer of the three fields, but for the open's clearing of the record and
// read_comp_init's restart (StartStream).
void StopStream(TazProc* proc, StopReason reason);
inline bool Stopped(const TazProc* proc) { return proc->Stop != StopReason::kGoing; }
// No more input was found (EndOfInput).
inline bool AtEnd(const TazProc* proc) {
  return proc->Stop == StopReason::kEndOfData || proc->Stop == StopReason::kCut;
}
// Anything but the plain end of the data (ErrorFlag).
inline bool Failed(const TazProc* proc) {
  return Stopped(proc) && proc->Stop != StopReason::kEndOfData;
}
// The stopping failures a listing reports as a cut archive rather than as a
// failed call: the data ended inside a code or before a position.
inline bool FailedOtherThanCut(const TazProc* proc) {
  return Failed(proc) && proc->Stop != StopReason::kCut;
}

// --- heap memory of the filter (a test build can make chosen requests fail).
void* TazAlloc(uint32_t size);
// The same, starting on a cache line: the read block, which the host reads
// into and the output object copies from. A copy between buffers that lie
// differently against cache lines runs at a fraction of its speed on some
// processors; a tar member's data starts on a 512-byte file offset.
inline constexpr uint32_t kCacheLine = 64;
void* TazAllocLine(uint32_t size);
void* TazRealloc(void* block, uint32_t size);
// A block of zero bytes.
void* TazAllocZeroed(uint32_t size);
void TazFree(void* block);

// --- work buffers
// Obtains every block the stream needs; 0 on success, 1 when a request was
// refused (then nothing of this call stays allocated and the fields are null).
int AllocBuffers(TazProc* proc);
// Nothing is locked: the blocks stay where they are for the stream's life.
// LockBuffers sets the working pointers (the typed views of the owned
// blocks that the byte source and the decoder use) at the start of each
// call that reads archive data; UnLockBuffers sets them back to null at its
// end, so no pointer into the blocks outlives the call that used it.
void LockBuffers(TazProc* proc);
void UnLockBuffers(TazProc* proc);
// Releases every block of the stream and empties the owning fields.
void FreeBuffers(TazProc* proc);

// --- byte source
// Moves to (restart_pos, skip_count) and sets the read size (at most 8192).
// Returns 0 on success, 1 on failure. A stream that stopped on a failure is
// always restarted: where it stands is not known.
int read_comp_init(uint32_t restart_pos, uint32_t skip_count, uint16_t chunk_size, TazProc* proc);
// Delivers up to count bytes to the start of ReadBuffer; returns how many.
// A short result is explained by the stream's StopReason; once it stopped,
// nothing more is delivered until read_comp_init restarts it.
uint16_t read_comp(uint16_t count, TazProc* proc);
// Compressed streams only: as read_comp, for a chunk that goes straight to
// the output. The count delivered goes to PendingCount, and the result is
// where the bytes lie, valid until the stream is read again: the decoder's
// own copy where it holds the chunk whole, else ReadBuffer. ahead (at least
// count) is how many bytes the caller reads in all from here, which decoding
// may run ahead to.
const uint8_t* read_comp_chunk(uint16_t count, uint32_t ahead, TazProc* proc);
// Plain streams only: a run of up to count bytes (at most kPlainBlockSize)
// to the start of ReadBuffer; returns how many were delivered. The first
// host read asks min(count, kPlainRunSize); each further one asks what a run
// of its own would ask there, and is made only while every read before it
// delivered whole chunks of chunk bytes and the block has room for it.
// Reading the run in one call or as one read per call, handing out the
// chunks in between, makes the same host reads. A short run is not a failure
// by itself (the extraction judges each chunk of it as read_comp would); the
// first read's end of the data or failure stops the stream as it happens,
// while a later read's goes to *later (left kGoing when there is none), for
// the caller to record once it has handed out the bytes before it.
uint32_t read_plain_block(uint32_t count, uint16_t chunk, TazProc* proc, StopReason* later);
// Passes over count bytes as read_comp would deliver them, without copying;
// returns how many were passed.
uint32_t skip_comp(uint32_t count, TazProc* proc);

}  // namespace taz

#endif  // TAZ_FILTERS_TAZ_BYTE_SOURCE_H
