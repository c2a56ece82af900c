// What a record's texts mean: an old archive's id text as a number, and a
// member's name as the components it may be placed under.
#include "taz/record.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST(OctalId, ReadsTheIdTextAsTheFilterReadsANumericField) {
  const struct {
    std::string text;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {"0001750 ", 01750},
      {"   1750", 01750},
      {"1750", 01750},
      {std::string("1750\0", 5), 01750},
      {"\t17", 017},
      {"17 50", 017},  // the digits end at the blank; what follows does not count
      {"", 0},         // a field of NULs: no digits, 0 as tar shows it
      {"   ", 0},
      {"alice", std::nullopt},  // a name, as GNU headers of old archives carry
      {"17x", std::nullopt},
      {"8", std::nullopt},
      {"7777777777777777777777", std::nullopt},  // more than 64 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(taz::octal_id(c.text), c.id) << "'" << c.text << "'";
  }
}

TEST(DateTimeFormat, WritesEveryFieldZeroPadded) {
  const struct {
    taz::DateTime time;
    char separator;
    std::string text;
  } cases[] = {
      {{1980, 1, 1, 0, 0, 0}, ' ', "1980-01-01 00:00:00"},
      {{2107, 12, 31, 23, 59, 58}, 'T', "2107-12-31T23:59:58"},
      {{2024, 2, 29, 9, 5, 4}, ' ', "2024-02-29 09:05:04"},
      // What unpacking a damaged word gives: out of calendar range, but two digits.
      {{2107, 15, 31, 31, 63, 62}, ' ', "2107-15-31 31:63:62"},
      // Fields a packed date cannot hold, as a caller may set them.
      {{12345, 1, 1, 0, 0, 0}, ' ', "12345-01-01 00:00:00"},
      {{1999, -1, 1, 100, 0, 0}, ' ', "1999--1-01 100:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.time.format(c.separator), c.text);
  }
  const std::array<std::uint8_t, 4> packed = {0xA5, 0x48, 0x9D, 0x58};  // 09:05:10, 2024-04-29
  EXPECT_EQ(taz::DateTime::unpack(packed).format(), "2024-04-29 09:05:10");
}

TEST(SplitMemberName, GivesTheComponentsOrWhyTheNameIsRefused) {
  const struct {
    std::string name;
    std::vector<std::string> components;
    std::string refusal;
  } cases[] = {
      {"a/b/c.txt", {"a", "b", "c.txt"}, ""},
      {"./a//b/", {"a", "b"}, ""},
      {".", {}, ""},
      {"", {}, ""},
      {"a/./b", {"a", "b"}, ""},
      {"..a/b..", {"..a", "b.."}, ""},
      {"/etc/passwd", {}, "absolute name"},
      {"a/../../b", {}, "name contains '..'"},
      {"..", {}, "name contains '..'"},
  };
  for (const auto& c : cases) {
    const taz::NameParts parts = taz::split_member_name(c.name);
    EXPECT_EQ(parts.components, c.components) << c.name;
    EXPECT_EQ(parts.refusal, c.refusal) << c.name;
  }
}

}  // namespace
