// A plain LZW decoder for the compress format, written to be obviously right
// rather than fast: the fuzzers compare the filter's decoded bytes with it.
// It shares no code and no data layout with the filter.
#ifndef TAZ_FUZZ_LZW_ORACLE_H
#define TAZ_FUZZ_LZW_ORACLE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace taz::fuzz {

enum class OracleEnd {
  kComplete,   // the data ended after a whole code (fewer than 8 bits left over)
  kCut,        // 8 or more bits of a code that never completed: the data was cut
  kBadCode,    // a code compress -dc rejects
  kBadHeader,  // not a compress header this format allows
  kLimit,      // stopped after the byte limit; the rest was not looked at
};

struct OracleResult {
  std::vector<uint8_t> bytes;  // decoded before the end, whatever it was
  OracleEnd end = OracleEnd::kBadHeader;
};

// Decodes a whole compressed file, its 3-byte header included, stopping once
// limit bytes have been decoded.
OracleResult OracleDecode(const uint8_t* file, size_t size, size_t limit);

// Traps when the filter's decoding of the same file disagrees with the
// oracle's. The bytes both produced must be equal. When the oracle read the
// stream to its end, the filter must have failed exactly when the oracle
// found a cut or a bad code, and, once it reached its end or failed, have
// delivered exactly the oracle's bytes: every byte before a cut or a bad
// code, too. filter_complete: the filter reached the end of its data;
// filter_failed: it reported an error.
void CheckAgainstOracle(const OracleResult& oracle, const uint8_t* bytes, size_t count,
                        bool filter_complete, bool filter_failed);

}  // namespace taz::fuzz

#endif  // TAZ_FUZZ_LZW_ORACLE_H
