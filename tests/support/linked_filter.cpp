/*
 * Builds, on the first call, one table of pointers to the filter functions linked into the test
 * program, and returns that same table on later calls.
 */
#include "linked_filter.h"

#include "vs_taz.h"
#include "vsd_taz.h"

namespace taz::test {

const EntryPoints& LinkedFilter() {
  // The static is initialized once and lives until the program exits, so callers may keep the
  // reference.
  static const EntryPoints ep = [] {
    EntryPoints e;
    e.get_rtns = &VwGetRtns;
    e.get_info = &VwGetInfo;
    e.alloc_proc = &VwAllocProc;
    e.free_proc = &VwFreeProc;
    e.local_up = &VwLocalUp;
    e.local_down = &VwLocalDown;
    e.set_so_rtn = &VwSetSoRtn;
    e.set_user = &VwSetUser;
    e.get_data = &VwGetData;
    e.set_data = &VwSetData;
    e.stream_open = &VwStreamOpen;
    e.stream_section = &VwStreamSection;
    e.stream_read = &VwStreamRead;
    e.stream_close = &VwStreamClose;
    e.do_special = &VwDoSpecial;
    e.so_dummy = reinterpret_cast<VwRoutine>(&SODummy);
    e.overlay = VwZOverlayId;
    e.zinit = ZInit;
    return e;
  }();
  return ep;
}

}  // namespace taz::test
