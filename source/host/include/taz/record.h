// One record of an archive's listing.
#ifndef TAZ_RECORD_H
#define TAZ_RECORD_H

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taz/export.h"

namespace taz {

// The packed date and time of a record: 1980-01-01 to 2107, in steps of two
// seconds, with no time zone (the filter converts the member's seconds since
// 1970 as UTC).
struct TAZ_API DateTime {
  int year = 1980;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;  // always even

  // The four bytes the filter hands over: time word then date word, each
  // low byte first. time = hour<<11 | minute<<5 | second/2,
  // date = (year-1980)<<9 | month<<5 | day.
  static DateTime unpack(const std::array<std::uint8_t, 4>& bytes);
  // "YYYY-MM-DD HH:MM:SS", or with 'T' between date and time.
  std::string format(char separator = ' ') const;
  // Seconds since 1970 taking the fields as UTC.
  std::time_t to_time_t() const;

  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// How the owner and group fields of an archive's records are to be read.
enum class OwnerForm {
  kNone,   // the records carry no owner (a lone compressed file)
  kNames,  // user and group names (POSIX tar)
  kIds,    // old tar: the octal id texts of the header, or names where a
           // header carries them (GNU tar's do): a text that is no octal
           // number is a name
};

struct Record {
  std::uint32_t index = 0;  // listing index, from 0; what extract() takes
  std::string name;         // the bytes the filter delivered, not validated
  std::optional<std::uint32_t> size;
  std::optional<DateTime> mtime;
  std::optional<std::string> owner;
  std::optional<std::string> group;
};

// The number an old archive's id text holds, read as the filter reads a
// header's numeric fields (and as tar does): blanks before the octal digits
// are passed over, the digits end at the text's end or a blank, and nothing
// after them counts; no digits at all read 0. Nothing when another character
// stands where the digits stop: the text is a name (OwnerForm::kIds).
TAZ_API std::optional<std::uint64_t> octal_id(std::string_view text);

// The components of a member's name below a target folder, or why it may not
// be placed there ("absolute name", "name contains '..'"). Empty and "."
// components are dropped, so a name of no components is the target itself.
struct NameParts {
  std::vector<std::string> components;
  std::string refusal;  // empty when the name may be placed
};
TAZ_API NameParts split_member_name(std::string_view name);

}  // namespace taz

#endif  // TAZ_RECORD_H
