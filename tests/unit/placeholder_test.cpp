/*
 * Checks the four packed bytes that SecToDateTime writes for known second counts.
 */
#include <gtest/gtest.h>

#include "linked_filter.h"
#include "tar_format.h"

// The tar rules' worked examples of the packed date and time.
TEST(PackedDateTime, KnownInstants) {
  struct Case {
    uint32_t seconds;
    uint8_t bytes[4];
  } cases[] = {
      {0, {0x00, 0x00, 0x21, 0x00}},
      {315532799, {0x7D, 0xBF, 0x21, 0x00}},
      {951782400, {0x00, 0x00, 0x5D, 0x28}},
      {1000000000, {0xD4, 0x0D, 0x29, 0x2B}},
      {1000000001, {0xD4, 0x0D, 0x29, 0x2B}},
  };
  // The last two cases differ by one second yet pack alike, because the packed time counts in
  // two-second steps.
  for (const Case& c : cases) {
    taz::DateTimeRec out{};
    taz::SecToDateTime(c.seconds, &out);
    EXPECT_EQ(0, memcmp(out.bytes, c.bytes, 4)) << c.seconds;
  }
}
