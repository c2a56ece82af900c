// The filter's entry points, typed, as read from its routine table.
#ifndef TAZ_HOST_ROUTINES_H
#define TAZ_HOST_ROUTINES_H

#include "host_interface.h"

namespace taz::detail {

// The interface header's typed table; a type of its own so that the public
// header can name it without the interface header.
struct Routines : VwRoutineTable {};

}  // namespace taz::detail

#endif  // TAZ_HOST_ROUTINES_H
