/*
 * Decodes the raw fields of an archive record: four packed bytes into a DateTime, octal text into
 * a number, a member name into path components. Unpacking masks its bit fields without checking
 * them, so the formatting and the time conversion must each cope with a month of 0 or 15.
 * Malformed numbers and refused names are reported in the returned value.
 */
#include "taz/record.h"

#include <cstdio>

namespace taz {

DateTime DateTime::unpack(const std::array<std::uint8_t, 4>& bytes) {
  // Low byte first: AF 6D is 0x6DAF, which splits into 13:45:30.
  const unsigned time = bytes[0] | (bytes[1] << 8);
  const unsigned date = bytes[2] | (bytes[3] << 8);
  DateTime result;
  result.hour = static_cast<int>(time >> 11);
  result.minute = static_cast<int>((time >> 5) & 0x3F);
  // Stored in two-second steps, so a raw 31 gives 62.
  result.second = static_cast<int>((time & 0x1F) * 2);
  result.year = 1980 + static_cast<int>(date >> 9);
  result.month = static_cast<int>((date >> 5) & 0x0F);
  result.day = static_cast<int>(date & 0x1F);
  return result;
}

std::string DateTime::format(char separator) const {
  // By hand rather than with snprintf, which costs more than the rest of a
  // listing's line; a field a packed date cannot hold goes the slow way.
  auto fits = [](int value, int limit) { return value >= 0 && value < limit; };
  if (!fits(year, 10000) || !fits(month, 100) || !fits(day, 100) || !fits(hour, 100) ||
      !fits(minute, 100) || !fits(second, 100)) {
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d%c%02d:%02d:%02d", year, month, day, separator,
                  hour, minute, second);
    return text;
  }
  auto digits = [](char* at, int value, int count) {
    // Filled from the right, which pads with zeros: 7 in two places is "07".
    for (int i = count - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
  };
  std::string text = "0000-00-00 00:00:00";
  digits(&text[0], year, 4);
  digits(&text[5], month, 2);
  digits(&text[8], day, 2);
  text[10] = separator;
  digits(&text[11], hour, 2);
  digits(&text[14], minute, 2);
  digits(&text[17], second, 2);
  return text;
}

std::time_t DateTime::to_time_t() const {
  // Counted day by day from 1970 so that no time zone enters; the years of a
  // record lie between 1980 and 2107, a short loop.
  auto leap = [](int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  static constexpr int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  long long days = 0;
  for (int y = 1970; y < year; ++y) days += leap(y) ? 366 : 365;
  // A month outside 1 to 12 counts as January, keeping the table index in bounds.
  const int m = month >= 1 && month <= 12 ? month : 1;
  // For 1980-03-01: 3652 days to the new year, 59 before March, 1 for the leap day, 3712 in all.
  days += kDaysBefore[m - 1] + (m > 2 && leap(year) ? 1 : 0) + (day - 1);
  return static_cast<std::time_t>(days * 86400 + hour * 3600 + minute * 60 + second);
}

std::optional<std::uint64_t> octal_id(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\0'; };
  std::size_t at = 0;
  while (at < text.size() && blank(text[at])) ++at;
  std::uint64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '7'; ++at) {
    // At this limit, times 8 plus 7 is exactly UINT64_MAX; anything larger would wrap.
    if (value > (UINT64_MAX >> 3)) return std::nullopt;
    value = value * 8 + static_cast<unsigned>(text[at] - '0');
  }
  // Text after a blank is not looked at: "17 9" gives 15, "18" is refused, and blank or empty text
  // gives 0.
  if (at < text.size() && !blank(text[at])) return std::nullopt;
  return value;
}

NameParts split_member_name(std::string_view name) {
  NameParts result;
  if (!name.empty() && name.front() == '/') {
    result.refusal = "absolute name";
    return result;
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view component = name.substr(start, end - start);
    if (component == "..") {
      result.components.clear();
      result.refusal = "name contains '..'";
      return result;
    }
    // "./a//b/" yields a and b; "." yields no components and no refusal, so callers must handle an
    // empty list.
    if (!component.empty() && component != ".") result.components.emplace_back(component);
    start = end + 1;
  }
  return result;
}

}  // namespace taz
