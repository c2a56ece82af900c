#include "expected_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>

namespace taz::test {
namespace {

using std::string;

// A numeric field: octal text, or (ids, size and time) base-256: 0x80 then
// a big-endian value, or 0xFF then a negative one in two's complement. The
// octal text is blanks (space, tab), digits, and then nothing read past the
// field's end, a NUL or other white space; a field that starts with a NUL
// reads 0. Any other byte where the digits end makes the field bad.
std::optional<int64_t> Number(const uint8_t* field, size_t width, bool base256 = true) {
  if (base256 && (field[0] == 0x80 || field[0] == 0xFF)) {
    __int128 value = field[0] == 0xFF ? -1 : 0;
    for (size_t i = 1; i < width; ++i) value = value * 256 + field[i];
    if (value > INT64_MAX) return INT64_MAX;
    if (value < INT64_MIN) return INT64_MIN;
    return static_cast<int64_t>(value);
  }
  const uint8_t* end = field + width;
  const uint8_t* at = field;
  while (at != end && (*at == ' ' || *at == '\t')) ++at;
  int64_t value = 0;
  for (; at != end && *at >= '0' && *at <= '7'; ++at) value = value * 8 + (*at - '0');
  if (at == end || *at == 0 || std::isspace(*at) != 0) return value;
  return std::nullopt;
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

// The records of pax extended header data, "LENGTH KEY=VALUE\n", in
// order up to the first that does not parse (then broken is set).
struct PaxRecords {
  std::vector<std::pair<string, string>> records;
  bool broken = false;
};

PaxRecords ReadPax(const string& data) {
  PaxRecords out;
  size_t at = 0;
  while (at < data.size()) {
    size_t digits = 0;
    while (at + digits < data.size() && std::isdigit(static_cast<unsigned char>(data[at + digits])))
      ++digits;
    if (digits == 0 || digits > 9 || at + digits >= data.size() || data[at + digits] != ' ') {
      out.broken = true;
      break;
    }
    size_t length = std::stoul(data.substr(at, digits));
    if (length < digits + 3 || at + length > data.size()) {
      out.broken = true;
      break;
    }
    string record = data.substr(at + digits + 1, length - digits - 1);  // KEY=VALUE\n
    size_t equals = record.find('=');
    if (equals == string::npos || equals + 1 >= record.size() || record.back() != '\n') {
      out.broken = true;
      break;
    }
    out.records.emplace_back(record.substr(0, equals),
                             record.substr(equals + 1, record.size() - equals - 2));
    at += length;
  }
  return out;
}

// The last "path" of pax data whose record parsed, if any.
// A pax number: decimal digits (an optional '-' and a fraction where
// allowed, the fraction dropped).
std::optional<int64_t> PaxNumber(const string& text, bool sign_and_fraction) {
  size_t i = 0;
  bool negative = false;
  if (sign_and_fraction && !text.empty() && text[0] == '-') negative = true, i = 1;
  size_t digits_end = text.find_first_not_of("0123456789", i);
  if (digits_end == string::npos) digits_end = text.size();
  if (digits_end == i || digits_end - i > 18) return std::nullopt;
  if (digits_end != text.size()) {
    if (!sign_and_fraction || text[digits_end] != '.' ||
        text.find_first_not_of("0123456789", digits_end + 1) != string::npos)
      return std::nullopt;
  }
  int64_t v = std::stoll(text.substr(i, digits_end - i));
  return negative ? -v : v;
}

std::optional<string> PaxPath(const PaxRecords& pax) {
  std::optional<string> path;
  for (const auto& [key, value] : pax.records) {
    if (key == "path") path = value;
  }
  return path;
}

// What GNU.sparse.* records of the pax headers before a member say.
struct SparseRecords {
  bool any = false;  // a map record, or major/minor: the member is sparse
  bool broken = false;
  std::optional<uint64_t> real_size, numblocks, major, minor;
  std::optional<string> name;
  std::vector<std::optional<uint64_t>> numbers;  // offsets and lengths, in order
  bool pairs_in_order = true;                    // offset, numbytes, offset, ...
};

std::optional<uint64_t> Decimal(const string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return std::stoull(text);
}

void AddSparseRecords(const PaxRecords& pax, SparseRecords* s) {
  bool has_sparse = false;
  for (const auto& [key, value] : pax.records) {
    if (key.rfind("GNU.sparse.", 0) != 0) continue;
    has_sparse = true;
    string k = key.substr(11);
    if (k == "name") {
      s->name = value;
    } else if (k == "size" || k == "realsize") {
      s->real_size = Decimal(value);
      if (!s->real_size) s->broken = true;
    } else if (k == "major" || k == "minor") {
      (k == "major" ? s->major : s->minor) = Decimal(value);
      if (!Decimal(value)) s->broken = true;
      s->any = true;
    } else if (k == "numblocks") {
      s->numblocks = Decimal(value);
      if (!s->numblocks) s->broken = true;
      s->any = true;
    } else if (k == "offset" || k == "numbytes") {
      if ((s->numbers.size() % 2 == 0) != (k == "offset")) s->pairs_in_order = false;
      s->numbers.push_back(Decimal(value));
      s->any = true;
    } else if (k == "map") {
      s->any = true;
      if (s->numbers.size() % 2 != 0) s->pairs_in_order = false;
      if (value.empty()) continue;
      size_t from = 0;
      for (;;) {
        size_t comma = value.find(',', from);
        s->numbers.push_back(Decimal(value.substr(from, comma - from)));
        if (comma == string::npos) break;
        from = comma + 1;
      }
      if (s->numbers.size() % 2 != 0) s->pairs_in_order = false;
    }
  }
  if (pax.broken && has_sparse) s->broken = true;
}

// A map as (offset, length) pairs; nullopt when a number is missing.
using SparseMap = std::vector<std::pair<uint64_t, uint64_t>>;

std::optional<SparseMap> Pairs(const std::vector<std::optional<uint64_t>>& numbers) {
  if (numbers.size() % 2 != 0) return std::nullopt;
  SparseMap map;
  for (size_t i = 0; i < numbers.size(); i += 2) {
    if (!numbers[i] || !numbers[i + 1]) return std::nullopt;
    map.emplace_back(*numbers[i], *numbers[i + 1]);
  }
  return map;
}

// The real content a map and its stored bytes make, or nothing when the
// map is not sound for that real size: entries in order, not overlapping,
// within the real size, holding exactly the bytes stored.
std::optional<Bytes> SparseContent(const SparseMap& map, uint64_t real_size, const string& stored) {
  if (real_size > 0xFFFFFFFFull) return std::nullopt;
  uint64_t end = 0, total = 0;
  for (auto [offset, length] : map) {
    if (offset < end || offset + length > real_size) return std::nullopt;
    end = offset + length;
    total += length;
  }
  if (total != stored.size()) return std::nullopt;
  Bytes content(real_size, 0);
  size_t from = 0;
  for (auto [offset, length] : map) {
    std::copy(stored.begin() + static_cast<long>(from),
              stored.begin() + static_cast<long>(from + length),
              content.begin() + static_cast<long>(offset));
    from += length;
  }
  return content;
}

// The map at the start of a pax 1.0 member's data: "COUNT\n", then
// "OFFSET\nLENGTH\n" per entry; the stored bytes begin at the next block.
std::optional<SparseMap> DataMap(const string& data, size_t* map_bytes) {
  size_t at = 0;
  auto number = [&]() -> std::optional<uint64_t> {
    size_t newline = data.find('\n', at);
    if (newline == string::npos) return std::nullopt;
    std::optional<uint64_t> v = Decimal(data.substr(at, newline - at));
    at = newline + 1;
    return v;
  };
  std::optional<uint64_t> count = number();
  if (!count || *count > data.size()) return std::nullopt;
  SparseMap map;
  for (uint64_t i = 0; i < *count; ++i) {
    std::optional<uint64_t> offset = number();
    std::optional<uint64_t> length = offset ? number() : std::nullopt;
    if (!length) return std::nullopt;
    map.emplace_back(*offset, *length);
  }
  *map_bytes = (at + 511) / 512 * 512;
  return map;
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
  // Before 1980 the first moment the packed calendar can name; from 2108 on
  // the last.
  if (seconds < 315532800) seconds = 315532800;
  if (seconds >= 4354819200) return string("\x7D\xBF\x9F\xFF", 4);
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
  std::optional<string> long_name, pax_name, sparse_name;  // pending for the next member
  std::map<string, string> fields;                         // pending pax size, mtime, ids and names
  SparseRecords sparse;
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
    const char type = static_cast<char>(h[tar::kType]);
    const bool extension = type == 'L' || type == 'K' || type == 'x' || type == 'g';
    int64_t mtime = *Number(h + tar::kMtime, 12);
    if (!extension) {
      // Pax records override the header: a size that is no size ends the
      // listing as a size field of 2^32 or more does.
      bool pax_size = false;
      if (fields.count("size")) {
        std::optional<int64_t> v = PaxNumber(fields["size"], false);
        if (!v || *v > 0xFFFFFFFFll) {
          out.end = ExpectedListing::End::kBadHeader;
          return out;
        }
        size = *v;
        pax_size = true;
      }
      if (fields.count("mtime")) {
        if (std::optional<int64_t> v = PaxNumber(fields["mtime"], true)) mtime = *v;
      }
      // Links, devices, directories and FIFOs carry data only when a pax
      // record gives their size, and directories never.
      if (type >= '1' && type <= '6' && (type == '5' || !pax_size)) size = 0;
    }
    string own_whole;
    if (out.posix && h[tar::kPrefix] != 0) own_whole = Text(h + tar::kPrefix, 155) + "/";
    own_whole += Text(h + tar::kName, 100);
    const string own = own_whole.substr(0, 255);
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
      PaxRecords pax = ReadPax(member_data);
      std::optional<string> path = PaxPath(pax);
      if (path && !RecordName(*path).empty()) pax_name = path;
      AddSparseRecords(pax, &sparse);
      for (const auto& [key, value] : pax.records) {
        if (key == "size" || key == "mtime" || key == "uid" || key == "gid" || key == "uname" ||
            key == "gname") {
          fields[key] = value;
        }
      }
      if (sparse.name && !RecordName(*sparse.name).empty()) sparse_name = sparse.name;
    } else if (type != 'K' && type != 'g') {
      string ustar_name = (h[tar::kPrefix] != 0 && Text(h + tar::kMagic, 6) == "ustar")
                              ? Text(h + tar::kPrefix, 155) + "/" + Text(h + tar::kName, 100)
                              : Text(h + tar::kName, 100);
      string full = sparse_name ? *sparse_name
                    : pax_name  ? *pax_name
                    : long_name ? *long_name
                                : ustar_name;
      string name = sparse_name || pax_name || long_name ? RecordName(full) : own;
      // Directory-ness from the whole name, before the cut to 255 bytes.
      const string whole =
          sparse_name || pax_name || long_name ? full.substr(0, full.find('\0')) : own_whole;
      char kind = name.empty() || whole.back() == '/' ? '?' : type == 0 || type == '7' ? '0' : type;
      // A GNU sparse member: its map, its real size and where its stored
      // bytes are.
      std::optional<SparseMap> map;
      uint64_t real_size = 0;
      size_t stored_at = data_at;
      uint64_t stored_size = static_cast<uint64_t>(size);
      bool damaged = false;
      if (type == 'S') {
        SparseMap entries;
        bool sound = !sparse.any;
        auto add = [&](const uint8_t* e, size_t count) {
          for (size_t i = 0; i < count; ++i, e += 24) {
            if (e[12] == 0) return;
            std::optional<int64_t> offset = Number(e, 12), length = Number(e + 12, 12);
            if (!offset || !length || *offset < 0 || *length < 0) {
              sound = false;
              return;
            }
            entries.emplace_back(*offset, *length);
          }
        };
        add(h + 386, 4);
        bool extended = h[482] != 0;
        while (extended) {
          if (stored_at + 512 > data.size()) {
            out.end =
                compressed ? ExpectedListing::End::kDataCut : ExpectedListing::End::kBadHeader;
            return out;
          }
          add(data.data() + stored_at, 21);
          extended = data[stored_at + 504] != 0;
          stored_at += 512;
        }
        std::optional<int64_t> real = Number(h + 483, 12);
        if (!real || *real < 0) sound = false;
        real_size = real ? static_cast<uint64_t>(*real) : 0;
        if (sound) map = entries;
        damaged = !map;
        kind = kind == '?' ? '?' : '0';
      } else if (kind == '0' && sparse.any) {
        if (sparse.broken || !sparse.real_size || !sparse.pairs_in_order) {
          damaged = true;
        } else if (sparse.major || sparse.minor) {
          size_t map_bytes = 0;
          if (sparse.major != 1u || sparse.minor != 0u || !sparse.numbers.empty()) {
            damaged = true;
          } else {
            map = DataMap(member_data, &map_bytes);
            if (!map || map_bytes > padded) {
              damaged = true;
            } else {
              stored_at += map_bytes;
              stored_size = map_bytes > stored_size ? 0 : stored_size - map_bytes;
            }
          }
        } else {
          map = Pairs(sparse.numbers);
          if (!map || (sparse.numblocks && *sparse.numblocks != map->size())) damaged = true;
        }
        real_size = sparse.real_size.value_or(0);
      }
      std::optional<Bytes> content;
      if (map && kind == '0') {
        if (type == 'S' && compressed && stored_at + padded > data.size()) {
          out.end = ExpectedListing::End::kDataCut;
          return out;
        }
        string stored(
            reinterpret_cast<const char*>(data.data()) + std::min(stored_at, data.size()),
            std::min<size_t>(stored_size, data.size() - std::min(stored_at, data.size())));
        content = SparseContent(*map, real_size, stored);
        if (!content) damaged = true;
      }
      if (kind == '0' && damaged) {
        out.end = ExpectedListing::End::kDamagedMap;
        return out;
      }
      if (kind == '0') {
        ExpectedMember m;
        m.name = name;
        m.full = full;
        m.size = content ? static_cast<uint32_t>(content->size()) : static_cast<uint32_t>(size);
        m.packed_mtime = PackedDate(mtime);
        // Names where the header has them (POSIX, or GNU's magic) and they
        // are not empty, pax names over them; else the id, a pax id over
        // the header's: decimal in a POSIX record, octal text in an old one.
        const bool names = out.posix || std::memcmp(h + tar::kMagic, "ustar  \0", 8) == 0;
        auto owner = [&](size_t name_field, size_t id_field, const char* name_key,
                         const char* id_key) {
          if (fields.count(name_key)) {
            const string& v = fields[name_key];
            string n =
                Text(reinterpret_cast<const uint8_t*>(v.data()), std::min<size_t>(31, v.size()));
            if (!n.empty()) return n;
          }
          if (names && h[name_field] != 0) return Text(h + name_field, 31);
          std::optional<int64_t> id;
          if (fields.count(id_key)) id = PaxNumber(fields[id_key], false);
          if (!id && !out.posix) return IdText(h + id_field);
          if (!id) id = *Number(h + id_field, 8);
          const long long held = std::clamp<int64_t>(*id, 0, 0xFFFFFFFF);
          char text[24];
          std::snprintf(text, sizeof text, out.posix ? "%lld" : "%llo", held);
          return string(text);
        };
        m.owner = owner(tar::kOwnerName, tar::kUid, "uname", "uid");
        m.group = owner(tar::kGroupName, tar::kGid, "gname", "gid");
        m.data_offset = data_at;
        if (content) {
          m.sparse = true;
          m.content = std::move(*content);
        }
        out.members.push_back(m);
      }
      long_name.reset();
      pax_name.reset();
      sparse_name.reset();
      fields.clear();
      sparse = SparseRecords{};
      if (type == 'S') data_at = stored_at;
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
