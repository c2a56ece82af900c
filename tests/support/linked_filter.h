// Entry points of the filter code linked into the test itself, for tests
// that also look at the instance record or call internal routines.
#ifndef TAZ_TESTS_SUPPORT_LINKED_FILTER_H
#define TAZ_TESTS_SUPPORT_LINKED_FILTER_H

#include "raw_host.h"
#include "taz_proc.h"

namespace taz::test {

const EntryPoints& LinkedFilter();

inline TazProc* ProcOf(VwInstance* instance) { return reinterpret_cast<TazProc*>(instance); }

}  // namespace taz::test

#endif  // TAZ_TESTS_SUPPORT_LINKED_FILTER_H
