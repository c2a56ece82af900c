#include "allocation_log.h"

namespace taz::test {

AllocationLog& Allocations() {
  static AllocationLog log;
  return log;
}

}  // namespace taz::test

// Called by the fault-injection build of the filter before each request.
extern "C" int taz_test_allocation_fails(uint32_t size) {
  taz::test::AllocationLog& log = taz::test::Allocations();
  log.sizes.push_back(size);
  return log.sizes.size() == log.fail_at ? 1 : 0;
}
