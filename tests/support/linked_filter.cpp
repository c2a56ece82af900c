#include "linked_filter.h"

#include "vs_taz.h"
#include "vsd_taz.h"

namespace taz::test {

const EntryPoints& LinkedFilter() {
  static const EntryPoints ep = [] {
    EntryPoints e;
    e.get_rtns = &VwGetRtns;
    e.get_info = reinterpret_cast<VwGetInfoFn>(&VwGetInfo);
    e.alloc_proc = reinterpret_cast<VwAllocProcFn>(&VwAllocProc);
    e.free_proc = reinterpret_cast<VwFreeProcFn>(&VwFreeProc);
    e.local_up = reinterpret_cast<VwLocalUpFn>(&VwLocalUp);
    e.local_down = reinterpret_cast<VwLocalDownFn>(&VwLocalDown);
    e.set_so_rtn = reinterpret_cast<VwSetSoRtnFn>(&VwSetSoRtn);
    e.set_user = reinterpret_cast<VwSetUserFn>(&VwSetUser);
    e.get_data = reinterpret_cast<VwGetDataFn>(&VwGetData);
    e.set_data = reinterpret_cast<VwSetDataFn>(&VwSetData);
    e.open = reinterpret_cast<VwStreamOpenFn>(&VwStreamOpen);
    e.section = reinterpret_cast<VwStreamSectionFn>(&VwStreamSection);
    e.read = reinterpret_cast<VwStreamReadFn>(&VwStreamRead);
    e.close = reinterpret_cast<VwStreamCloseFn>(&VwStreamClose);
    e.do_special = reinterpret_cast<VwDoSpecialFn>(&VwDoSpecial);
    e.so_dummy = reinterpret_cast<VwRoutine>(&SODummy);
    e.overlay = VwZOverlayId;
    e.zinit = ZInit;
    return e;
  }();
  return ep;
}

}  // namespace taz::test
