// The archive stream: open, section header, listing, location table,
// extraction and close. The exported entry points forward here.
#ifndef TAZ_FILTERS_TAZ_ARCHIVE_STREAM_H
#define TAZ_FILTERS_TAZ_ARCHIVE_STREAM_H

#include <stdint.h>

#include "taz_proc.h"

namespace taz {

int32_t StreamOpen(HostIo* io, int32_t type_id, const char* name, FilterInfo* info, TazProc* proc);
int32_t StreamSection(TazProc* proc);
int32_t StreamRead(HostIo* io, TazProc* proc);
void DoSpecial(HostIo* io, const SpecialRequest* request, VwProgressFn progress, uint32_t context,
               uint16_t* result, TazProc* proc);
void StreamClose(TazProc* proc);

// Records the header position of the member numbered EntryIndex (once) and
// moves EntryIndex on; 1 when the table cannot take it, with nothing changed.
int32_t AddLocEntry(uint32_t restart_pos, uint32_t skip_count, TazProc* proc);

// Copies the member at the byte source's position to OutIo; returns the
// final ErrorFlag (0 copied whole, 1 failed or stopped).
int32_t PrepareAndPullItOut(TazProc* proc);
// Writes the PendingCount bytes at `bytes` (in the read block, or where the
// decoder holds them) to OutIo.
void WritePendingOutput(TazProc* proc, const uint8_t* bytes);

}  // namespace taz

#endif  // TAZ_FILTERS_TAZ_ARCHIVE_STREAM_H
