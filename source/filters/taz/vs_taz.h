// The filter's exported entry points, as the library defines them: each has
// exactly the type the host interface gives it (taz::TazProc is VwInstance).
#ifndef TAZ_FILTERS_TAZ_VS_TAZ_H
#define TAZ_FILTERS_TAZ_VS_TAZ_H

#include <stdint.h>

#include "host_interface.h"
#include "taz_proc.h"

extern "C" {
// C linkage keeps these names unmangled, so a host can look them up in the loaded library by plain
// name. VwAllocProc hands out the instance that the per-instance calls take as their last
// argument, until VwFreeProc takes it back.
VW_EXPORT void VwGetRtns(VwRoutine* table, uint32_t version);
VW_EXPORT uint32_t VwGetInfo(void* buffer, uint32_t id, taz::TazProc* proc);
VW_EXPORT taz::TazProc* VwAllocProc(void);
VW_EXPORT void VwFreeProc(taz::TazProc* proc);
VW_EXPORT void VwStreamReadRecord(void*, void*, taz::TazProc* proc);
VW_EXPORT int32_t VwStreamTell(void*, taz::TazProc* proc);
VW_EXPORT int32_t VwStreamSeek(void*, taz::TazProc* proc);
VW_EXPORT void VwGetSectionDataFunc(void*, taz::TazProc* proc);
VW_EXPORT void VwSetSectionDataFunc(void*, taz::TazProc* proc);
VW_EXPORT void VwLocalUp(uint32_t value, uint32_t* destination, taz::TazProc* proc);
VW_EXPORT void VwLocalDown(uint32_t value, uint32_t* destination, taz::TazProc* proc);
// The id is not a table position: kSoSlotOfId maps it, so id 31 belongs to slot 35.
VW_EXPORT void VwSetSoRtn(uint32_t id, VwRoutine routine, taz::TazProc* proc);
VW_EXPORT void VwSetUser(uint32_t user1, uint32_t user2, taz::TazProc* proc);
VW_EXPORT uint32_t SODummy(void);
// No length is passed, so the caller's buffer must already be large enough; the host library's
// SavePoint holds 10 bytes.
VW_EXPORT void VwGetData(void* save, taz::TazProc* proc);
VW_EXPORT void VwSetData(const void* save, taz::TazProc* proc);
VW_EXPORT int32_t VwStreamOpen(HostIo* io, int32_t type_id, const char* name, FilterInfo* info,
                               taz::TazProc* proc);
VW_EXPORT int32_t VwStreamSection(HostIo* io, taz::TazProc* proc);
VW_EXPORT int32_t VwStreamRead(HostIo* io, taz::TazProc* proc);
// With no return value, the outcome can only leave through result. A 64-bit pointer does not fit
// in context.
VW_EXPORT void VwDoSpecial(HostIo* io, const SpecialRequest* request, VwProgressFn progress,
                           uint32_t context, uint16_t* result, uint32_t unused, taz::TazProc* proc);
VW_EXPORT void VwStreamClose(HostIo* io, taz::TazProc* proc);
}

#endif  // TAZ_FILTERS_TAZ_VS_TAZ_H
