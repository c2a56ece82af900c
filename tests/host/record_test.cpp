// What a record's texts mean: an old archive's id text as a number, and a
// member's name as the components it may be placed under.
#include "taz/record.h"

#include <gtest/gtest.h>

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
