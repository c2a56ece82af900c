// The filter's entry points, typed, as read from its routine table.
#ifndef TAZ_HOST_ROUTINES_H
#define TAZ_HOST_ROUTINES_H

#include "host_interface.h"

namespace taz::detail {

struct Routines {
  VwStreamOpenFn stream_open = nullptr;
  VwStreamSectionFn stream_section = nullptr;
  VwStreamReadFn stream_read = nullptr;
  VwStreamCloseFn stream_close = nullptr;
  VwGetDataFn get_data = nullptr;
  VwSetDataFn set_data = nullptr;
  VwLocalUpFn local_up = nullptr;
  VwAllocProcFn alloc_proc = nullptr;
  VwFreeProcFn free_proc = nullptr;
  VwSetUserFn set_user = nullptr;
  VwSetSoRtnFn set_so_rtn = nullptr;
  VwDoSpecialFn do_special = nullptr;
};

}  // namespace taz::detail

#endif  // TAZ_HOST_ROUTINES_H
