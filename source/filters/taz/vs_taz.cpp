// The filter's exported entry points. Stream calls forward to the archive
// stream; everything else about the host interface lives here.
#include "vs_taz.h"

#include <stdlib.h>
#include <string.h>

#include "archive_stream.h"
#include "host_interface.h"
#include "taz_proc.h"
#include "vsd_taz.h"

using taz::TazProc;

namespace taz {

VwRoutine SoRoutine(const TazProc* proc, uint32_t id) { return proc->SoTable[kSoSlotOfId[id]]; }

bool IsDefaultRoutine(VwRoutine routine) {
  return routine == reinterpret_cast<VwRoutine>(&SODummy);
}

uint32_t CallDefaultRoutine() { return SODummy(); }

namespace {

// Information ids answered by VwGetInfo. The interface names only some of
// them; ids 3, 4, 5, 10, 11 and 13 carry fixed values that it defines without
// a meaning, and hosts compare them as they stand, so they keep their
// numbers for names and their values below.
enum InfoId : uint16_t {
  kInfoSaveSize = 1,
  kInfoStreamPartSize = 2,
  kInfo3 = 3,
  kInfo4 = 4,
  kInfo5 = 5,
  kInfoTypeCount = 6,
  kInfoTypeIds = 7,
  kInfoBuildDate = 8,
  kInfoBuildTime = 9,
  kInfo10 = 10,
  kInfo11 = 11,
  kInfoByteOrder = 12,
  kInfo13 = 13,
};

// The values of the unnamed ids, as the interface fixes them.
constexpr uint16_t kInfo3Value = 34;
constexpr uint16_t kInfo4Value = 400;
constexpr uint16_t kInfo5Value = 440;

void Store16(void* at, uint16_t value) { memcpy(at, &value, sizeof(value)); }
void Store32(void* at, uint32_t value) { memcpy(at, &value, sizeof(value)); }

template <typename Fn>
VwRoutine AsRoutine(Fn fn) {
  return reinterpret_cast<VwRoutine>(fn);
}

}  // namespace

}  // namespace taz

extern "C" {

VW_EXPORT void VwStreamReadRecord(void*, void*, TazProc*) {}
VW_EXPORT int32_t VwStreamTell(void*, TazProc*) { return 0; }
VW_EXPORT int32_t VwStreamSeek(void*, TazProc*) { return 0; }
VW_EXPORT void VwGetSectionDataFunc(void*, TazProc*) {}
VW_EXPORT void VwSetSectionDataFunc(void*, TazProc*) {}

// Stands in every callback slot the host has not filled. The callers'
// arguments are ignored; its answer 0 makes an unanswered break mean "go on".
VW_EXPORT uint32_t SODummy(void) { return 0; }

VW_EXPORT int32_t VwStreamOpen(HostIo* io, int32_t type_id, const char* name, FilterInfo* info,
                               TazProc* proc) {
  return taz::StreamOpen(io, type_id, name, info, proc);
}

VW_EXPORT int32_t VwStreamSection(HostIo*, TazProc* proc) { return taz::StreamSection(proc); }

VW_EXPORT int32_t VwStreamRead(HostIo* io, TazProc* proc) { return taz::StreamRead(io, proc); }

VW_EXPORT void VwDoSpecial(HostIo* io, const SpecialRequest* request, VwProgressFn progress,
                           uint32_t context, uint16_t* result, uint32_t, TazProc* proc) {
  taz::DoSpecial(io, request, progress, context, result, proc);
}

VW_EXPORT void VwStreamClose(HostIo*, TazProc* proc) { taz::StreamClose(proc); }

VW_EXPORT uint32_t VwGetInfo(void* buffer, uint32_t id, TazProc*) {
  using namespace taz;
  switch (static_cast<uint16_t>(id)) {
    case kInfoSaveSize:
      Store16(buffer, TAZ_SAVE_SIZE);
      break;
    case kInfoStreamPartSize:
      Store16(buffer, static_cast<uint16_t>(kStreamPartSize));
      break;
    case kInfo3:
      Store16(buffer, kInfo3Value);
      break;
    case kInfo4:
      Store16(buffer, kInfo4Value);
      break;
    case kInfo5:
      Store16(buffer, kInfo5Value);
      break;
    case kInfoTypeCount:
      Store16(buffer, 2);
      break;
    case kInfoTypeIds:
      memcpy(buffer, VwZOverlayId[0].type_id, 2);
      memcpy(static_cast<char*>(buffer) + 2, VwZOverlayId[1].type_id, 2);
      break;
    case kInfoBuildDate:
      memcpy(buffer, kBuildDate, sizeof(kBuildDate));
      break;
    case kInfoBuildTime:
      memcpy(buffer, kBuildTime, sizeof(kBuildTime));
      break;
    case kInfo10:
    case kInfo11:
      Store16(buffer, 0);
      break;
    case kInfoByteOrder:
      Store32(buffer, 0x12345678);
      break;
    case kInfo13:
      Store32(buffer, 0);
      break;
    default:
      return 0;
  }
  return 1;
}

VW_EXPORT void VwGetRtns(VwRoutine* table, uint32_t version) {
  using taz::AsRoutine;
  const uint16_t v = static_cast<uint16_t>(version);
  const VwRoutine base[18] = {
      AsRoutine(&VwStreamOpen),
      AsRoutine(&VwStreamSection),
      AsRoutine(&VwStreamRead),
      AsRoutine(&VwStreamTell),
      AsRoutine(&VwStreamSeek),
      AsRoutine(&VwGetInfo),
      AsRoutine(&VwGetData),
      AsRoutine(&VwSetData),
      AsRoutine(&VwLocalUp),
      AsRoutine(&VwLocalDown),
      AsRoutine(&VwAllocProc),
      AsRoutine(&VwFreeProc),
      AsRoutine(&VwSetUser),
      AsRoutine(&VwSetSoRtn),
      AsRoutine(&VwStreamClose),
      nullptr,
      nullptr,
      AsRoutine(&VwStreamReadRecord),
  };
  // The host's table may lie at any address: slots are copied, not assigned.
  memcpy(table, base, sizeof(base));
  const VwRoutine none = nullptr;
  if (v >= 19) {
    VwRoutine special = AsRoutine(&VwDoSpecial);
    memcpy(table + VW_SLOT_DO_SPECIAL, &special, sizeof(special));
  }
  if (v >= 22) {
    for (int slot = 19; slot <= 21; ++slot) memcpy(table + slot, &none, sizeof(none));
  }
  if (v >= 29) {
    for (int slot = 22; slot <= 31; ++slot) memcpy(table + slot, &none, sizeof(none));
  }
}

// Zeroed, so that the stream part of a new instance holds no buffers.
VW_EXPORT TazProc* VwAllocProc(void) { return static_cast<TazProc*>(calloc(1, sizeof(TazProc))); }

VW_EXPORT void VwFreeProc(TazProc* proc) { free(proc); }

VW_EXPORT void VwLocalUp(uint32_t value, uint32_t* destination, TazProc* proc) {
  memcpy(destination, &value, sizeof(value));
  const VwRoutine dummy = taz::AsRoutine(&SODummy);
  for (VwRoutine& slot : proc->SoTable) slot = dummy;
}

VW_EXPORT void VwLocalDown(uint32_t value, uint32_t* destination, TazProc*) {
  memcpy(destination, &value, sizeof(value));
}

VW_EXPORT void VwSetSoRtn(uint32_t id, VwRoutine routine, TazProc* proc) {
  if (routine == nullptr) routine = taz::AsRoutine(&SODummy);
  const uint16_t callback = static_cast<uint16_t>(id);
  if (callback < SO_FIRST_ID || callback > SO_LAST_ID) return;
  proc->SoTable[taz::kSoSlotOfId[callback]] = routine;
}

VW_EXPORT void VwSetUser(uint32_t user1, uint32_t user2, TazProc* proc) {
  proc->SoUser[0] = user1;
  proc->SoUser[1] = user2;
}

VW_EXPORT void VwGetData(void* save, TazProc* proc) { memcpy(save, proc, TAZ_SAVE_SIZE); }

VW_EXPORT void VwSetData(const void* save, TazProc* proc) { memcpy(proc, save, TAZ_SAVE_SIZE); }

}  // extern "C"
