#include "expected_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

namespace taz::test {
namespace {

using std::string;

// A numeric field: octal digits, with NULs and spaces passed over anywhere,
// or (ids, size and time) base-256: 0x80 then a big-endian value, or 0xFF
// then a negative one in two's complement.
std::optional<int64_t> Number(const uint8_t* field, size_t width, bool base256 = true) {
  if (base256 && (field[0] == 0x80 || field[0] == 0xFF)) {
    __int128 value = field[0] == 0xFF ? -1 : 0;
    for (size_t i = 1; i < width; ++i) value = value * 256 + field[i];
    if (value > INT64_MAX) return INT64_MAX;
    if (value < INT64_MIN) return INT64_MIN;
    return static_cast<int64_t>(value);
  }
  int64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    uint8_t c = field[i];
    if (c == 0 || c == ' ') continue;
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + (c - '0');
  }
  return value;
}

std::optional<uint64_t> Octal(const uint8_t* field, size_t width) {
  std::optional<int64_t> v = Number(field, width, false);
  if (!v) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

string Text(const uint8_t* field, size_t max) {
  size_t n = 0;
  while (n < max && field[n] != 0) ++n;
  return string(reinterpret_cast<const char*>(field), n);
}

bool ValidHeader(const uint8_t* h) {
  if (!Octal(h + tar::kMode, 8)) return false;
  for (auto [offset, width] : {std::pair<size_t, size_t>{tar::kUid, 8},
                               {tar::kGid, 8},
                               {tar::kSize, 12},
                               {tar::kMtime, 12}}) {
    if (!Number(h + offset, width)) return false;
  }
  if (auto stored = Octal(h + tar::kChecksum, 8)) {
    int64_t u = 0, s = 0;
    for (size_t i = 0; i < 512; ++i) {
      bool in_sum = i >= tar::kChecksum && i < tar::kChecksum + 8;
      uint8_t b = in_sum ? ' ' : h[i];
      u += b;
      s += static_cast<int8_t>(b);
    }
    uint32_t su = static_cast<uint32_t>(u), ss = static_cast<uint32_t>(s);
    uint32_t want = static_cast<uint32_t>(*stored);
    if (su == want || ss == want) return true;
  }
  int64_t words = 0;
  for (size_t i = 0; i < 512; i += 2)
    words += static_cast<int8_t>(h[i]) * 256 + static_cast<int8_t>(h[i + 1]);
  return (words & 0xFFFF) == 0;
}

bool AllZero(const uint8_t* h) {
  return std::all_of(h, h + 512, [](uint8_t b) { return b == 0; });
}

// The last "path" of pax extended header data whose record parsed, if any:
// records are "LENGTH KEY=VALUE\n", read in order up to the first that does
// not parse.
std::optional<string> PaxPath(const string& data) {
  size_t at = 0;
  std::optional<string> path;
  while (at < data.size()) {
    size_t digits = 0;
    while (at + digits < data.size() && std::isdigit(static_cast<unsigned char>(data[at + digits])))
      ++digits;
    if (digits == 0 || digits > 9 || at + digits >= data.size() || data[at + digits] != ' ') break;
    size_t length = std::stoul(data.substr(at, digits));
    if (length < digits + 3 || at + length > data.size()) break;
    string record = data.substr(at + digits + 1, length - digits - 1);  // KEY=VALUE\n
    size_t equals = record.find('=');
    if (equals == string::npos || equals + 1 >= record.size() || record.back() != '\n') break;
    if (record.substr(0, equals) == "path")
      path = record.substr(equals + 1, record.size() - equals - 2);
    at += length;
  }
  return path;
}

// A name as a record carries it: up to its first NUL, at most 255 bytes.
string RecordName(const string& name) {
  string out = name.substr(0, name.find('\0'));
  if (out.size() > 255) out.resize(255);
  return out;
}

// Owner or group of an old archive: the id field's text, or the octal
// digits of a base-256 id held to 0 ... 2^32 - 1.
string IdText(const uint8_t* field) {
  if (field[0] != 0x80 && field[0] != 0xFF) return Text(field, 8);
  int64_t v = std::clamp<int64_t>(*Number(field, 8), 0, 0xFFFFFFFF);
  char text[16];
  std::snprintf(text, sizeof text, "%llo", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

std::string PackedDate(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  // From 2108 on (by the packed calendar, which counts 2100 as a leap year)
  // the last date it can name.
  if (seconds >= 4354905600) return string("\x7D\xBF\x9F\xFF", 4);
  if (seconds >= 4107542400) return {};  // from March 2100 the packed calendar runs ahead
  uint32_t day_time = static_cast<uint32_t>(seconds % 86400);
  uint32_t year = 1980, month = 1, day = 1;
  if (seconds >= 315532800u) {
    time_t t = static_cast<time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    year = static_cast<uint32_t>(tm.tm_year + 1900);
    month = static_cast<uint32_t>(tm.tm_mon + 1);
    day = static_cast<uint32_t>(tm.tm_mday);
  }
  uint32_t time = (day_time / 3600) << 11 | (day_time / 60 % 60) << 5 | (day_time % 60) / 2;
  uint32_t date = (year - 1980) << 9 | month << 5 | day;
  char bytes[4] = {static_cast<char>(time), static_cast<char>(time >> 8), static_cast<char>(date),
                   static_cast<char>(date >> 8)};
  return string(bytes, 4);
}

ExpectedListing ExpectListing(const Bytes& data, bool compressed) {
  ExpectedListing out;
  if (data.size() < 512 || !ValidHeader(data.data())) return out;
  out.is_tar = true;
  const uint8_t* first = data.data();
  // "ustar" in any case, ending right there.
  string magic = Text(first + tar::kMagic, 512 - tar::kMagic);
  std::transform(magic.begin(), magic.end(), magic.begin(), [](char c) { return std::tolower(c); });
  out.posix = magic == "ustar";

  size_t at = 0;
  std::optional<string> long_name, pax_name;  // pending for the next member
  for (;;) {
    if (at + 512 > data.size()) {  // the input ends before a whole header
      out.end = ExpectedListing::End::kBadHeader;
      return out;
    }
    const uint8_t* h = data.data() + at;
    if (!ValidHeader(h)) {
      out.end = ExpectedListing::End::kBadHeader;
      return out;
    }
    if (AllZero(h)) {
      out.end = ExpectedListing::End::kEndBlock;
      return out;
    }
    int64_t size = *Number(h + tar::kSize, 12);
    if (size < 0 || size > 0xFFFFFFFFll) {
      out.end = ExpectedListing::End::kBadHeader;
      return out;
    }
    string own;
    if (out.posix && h[tar::kPrefix] != 0) own = Text(h + tar::kPrefix, 155) + "/";
    own += Text(h + tar::kName, 100);
    if (own.size() > 255) own.resize(255);
    char type = static_cast<char>(h[tar::kType]);
    size_t padded = (static_cast<size_t>(size) + 511) / 512 * 512;
    size_t data_at = at + 512;
    // Compressed data that ends inside an entry's blocks ends the listing
    // before that entry; a plain archive is passed over by seeking.
    if (compressed && data_at + padded > data.size()) {
      out.end = ExpectedListing::End::kDataCut;
      return out;
    }
    string member_data(
        reinterpret_cast<const char*>(data.data()) + std::min(data_at, data.size()),
        std::min<size_t>(static_cast<size_t>(size), data.size() - std::min(data_at, data.size())));
    if (type == 'L') {
      string name = Text(reinterpret_cast<const uint8_t*>(member_data.data()), member_data.size());
      if (!name.empty()) long_name = name;
    } else if (type == 'x') {
      std::optional<string> path = PaxPath(member_data);
      if (path && !RecordName(*path).empty()) pax_name = path;
    } else if (type != 'K' && type != 'g') {
      string ustar_name = (h[tar::kPrefix] != 0 && Text(h + tar::kMagic, 6) == "ustar")
                              ? Text(h + tar::kPrefix, 155) + "/" + Text(h + tar::kName, 100)
                              : Text(h + tar::kName, 100);
      string full = pax_name ? *pax_name : long_name ? *long_name : ustar_name;
      string name = pax_name || long_name ? RecordName(full) : own;
      char kind = name.empty() || name.back() == '/' ? '?' : (type == 0 ? '0' : type);
      if (kind == '0') {
        ExpectedMember m;
        m.name = name;
        m.full = full;
        m.size = static_cast<uint32_t>(size);
        m.packed_mtime = PackedDate(*Number(h + tar::kMtime, 12));
        m.owner = out.posix ? Text(h + tar::kOwnerName, 31) : IdText(h + tar::kUid);
        m.group = out.posix ? Text(h + tar::kGroupName, 31) : IdText(h + tar::kGid);
        m.data_offset = data_at;
        out.members.push_back(m);
      }
      long_name.reset();
      pax_name.reset();
    }
    at = data_at + padded;
  }
}

int32_t ListAll(Session& s, int max_calls) {
  int32_t result = -1;
  for (int call = 0; call < max_calls; ++call) {
    size_t before = s.recorder.events.size();
    result = s.Read();
    bool ended = result != 0;
    for (size_t i = before; i < s.recorder.events.size(); ++i) {
      const Event& e = s.recorder.events[i];
      if (e.id == SO_EMIT_BREAK && e.args.at(0) == SO_BREAK_END_OF_LISTING) ended = true;
      if (e.id == SO_ABORT) ended = true;
    }
    if (ended) return result;
  }
  ADD_FAILURE() << "the listing did not end within " << max_calls << " calls";
  return result;
}

}  // namespace taz::test
