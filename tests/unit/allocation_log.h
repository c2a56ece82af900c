// Allocation requests of the filter code linked into a fault-injection test,
// and the request a test makes fail.
#ifndef TAZ_TESTS_UNIT_ALLOCATION_LOG_H
#define TAZ_TESTS_UNIT_ALLOCATION_LOG_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace taz::test {

struct AllocationLog {
  std::vector<uint32_t> sizes;  // every request (allocation or resize), in order
  size_t fail_at = 0;           // the request with this number (from 1) fails; 0: none

  void Reset() { *this = AllocationLog{}; }
  // Makes the next request fail.
  void FailNext() { fail_at = sizes.size() + 1; }
};

AllocationLog& Allocations();

}  // namespace taz::test

#endif  // TAZ_TESTS_UNIT_ALLOCATION_LOG_H
