// The harnesses' check: a condition the code under test promises.
#ifndef TAZ_FUZZ_FUZZ_CHECK_H
#define TAZ_FUZZ_FUZZ_CHECK_H

// Aborts the run (a finding) when a condition the filter promises fails.
#define TAZ_FUZZ_CHECK(condition)       \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (0)

#endif  // TAZ_FUZZ_FUZZ_CHECK_H
