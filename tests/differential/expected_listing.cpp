#include "expected_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>

namespace taz::test {
namespace {

using std::string;

// An octal field: digits, with NULs and spaces passed over anywhere.
std::optional<uint64_t> Octal(const uint8_t* field, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    uint8_t c = field[i];
    if (c == 0 || c == ' ') continue;
    if (c < '0' || c > '7') return std::nullopt;
    value = (value * 8 + (c - '0')) & 0xFFFFFFFFFFull;  // enough bits to see 2^32 and more
  }
  return value;
}

string Text(const uint8_t* field, size_t max) {
  size_t n = 0;
  while (n < max && field[n] != 0) ++n;
  return string(reinterpret_cast<const char*>(field), n);
}

bool ValidHeader(const uint8_t* h) {
  for (auto [offset, width] : {std::pair<size_t, size_t>{tar::kMode, 8},
                               {tar::kUid, 8},
                               {tar::kGid, 8},
                               {tar::kSize, 12},
                               {tar::kMtime, 12}}) {
    if (!Octal(h + offset, width)) return false;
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

// The value of a pax record "path=..." in extended header data, if any.
std::optional<string> PaxPath(const string& data) {
  size_t at = 0;
  std::optional<string> path;
  while (at < data.size()) {
    size_t space = data.find(' ', at);
    if (space == string::npos) break;
    size_t length = std::strtoul(data.substr(at, space - at).c_str(), nullptr, 10);
    if (length == 0 || at + length > data.size()) break;
    string record = data.substr(space + 1, at + length - space - 2);
    if (record.rfind("path=", 0) == 0) path = record.substr(5);
    at += length;
  }
  return path;
}

}  // namespace

std::string PackedDate(uint32_t seconds) {
  if (seconds >= 4107542400u) return {};  // from March 2100 the packed calendar runs ahead
  uint32_t day_time = seconds % 86400;
  uint32_t year = 1980, month = 1, day = 1;
  if (seconds >= 315532800u) {
    time_t t = seconds;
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
  std::optional<string> long_name, pax_name;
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
    uint64_t size = *Octal(h + tar::kSize, 12);
    if (size > 0xFFFFFFFFull) {
      out.end = ExpectedListing::End::kBadHeader;
      return out;
    }
    string name;
    if (out.posix && h[tar::kPrefix] != 0) name = Text(h + tar::kPrefix, 155) + "/";
    name += Text(h + tar::kName, 100);
    if (name.size() > 255) name.resize(255);
    char type = static_cast<char>(h[tar::kType]);
    char kind = name.empty() || name.back() == '/' ? '?' : (type == 0 ? '0' : type);
    size_t padded = (size + 511) / 512 * 512;
    size_t data_at = at + 512;
    // Compressed data that ends inside a member's blocks ends the listing
    // before that member; a plain archive is passed over by seeking.
    if (compressed && data_at + padded > data.size()) {
      out.end = ExpectedListing::End::kDataCut;
      return out;
    }
    string member_data(reinterpret_cast<const char*>(data.data()) + std::min(data_at, data.size()),
                       std::min<size_t>(size, data.size() - std::min(data_at, data.size())));
    if (type == 'L') {
      long_name = Text(reinterpret_cast<const uint8_t*>(member_data.data()), member_data.size());
    } else if (type == 'x') {
      pax_name = PaxPath(member_data);
    } else if (type != 'K' && type != 'g') {
      if (kind == '0') {
        ExpectedMember m;
        m.name = name;
        string ustar_name = (h[tar::kPrefix] != 0 && Text(h + tar::kMagic, 6) == "ustar")
                                ? Text(h + tar::kPrefix, 155) + "/" + Text(h + tar::kName, 100)
                                : Text(h + tar::kName, 100);
        m.full = pax_name ? *pax_name : long_name ? *long_name : ustar_name;
        m.size = static_cast<uint32_t>(size);
        m.packed_mtime = PackedDate(static_cast<uint32_t>(*Octal(h + tar::kMtime, 12)));
        m.owner = out.posix ? Text(h + tar::kOwnerName, 31) : Text(h + tar::kUid, 8);
        m.group = out.posix ? Text(h + tar::kGroupName, 31) : Text(h + tar::kGid, 8);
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
