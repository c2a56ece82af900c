// The filter under test, loaded once per test program.
#ifndef TAZ_TESTS_HOST_FILTER_FIXTURE_H
#define TAZ_TESTS_HOST_FILTER_FIXTURE_H

#include "taz/filter.h"

namespace taz::test {

inline const Filter& filter() {
  static const Filter loaded(TAZ_FILTER_PATH);
  return loaded;
}

}  // namespace taz::test

#endif  // TAZ_TESTS_HOST_FILTER_FIXTURE_H
