// Archives and helpers shared by the stream tests.
#ifndef TAZ_TESTS_STREAM_STREAM_FIXTURES_H
#define TAZ_TESTS_STREAM_STREAM_FIXTURES_H

#include <cstring>
#include <string>
#include <vector>

#include "raw_host.h"
#include "tar_builder.h"
#include "tool_runner.h"

namespace taz::test {

// The four archives a listing test runs on: old and POSIX headers, plain and
// compressed at two widths.
struct Variant {
  const char* what;
  bool posix;
  int bits;  // 0: plain
};
inline constexpr Variant kVariants[] = {
    {"plain old", false, 0},
    {"plain POSIX", true, 0},
    {"compressed old -b16", false, 16},
    {"compressed POSIX -b12", true, 12},
};

// The 10 bytes of save data, decoded.
struct SavePos {
  uint32_t restart = 0;
  uint32_t skip = 0;
  uint16_t index = 0;
  bool operator==(const SavePos&) const = default;
};

inline SavePos Decode(const std::vector<uint8_t>& save) {
  SavePos p;
  std::memcpy(&p.restart, save.data(), 4);
  std::memcpy(&p.skip, save.data() + 4, 4);
  std::memcpy(&p.index, save.data() + 8, 2);
  return p;
}

inline std::vector<uint8_t> Encode(const SavePos& p) {
  std::vector<uint8_t> save(TAZ_SAVE_SIZE);
  std::memcpy(save.data(), &p.restart, 4);
  std::memcpy(save.data() + 4, &p.skip, 4);
  std::memcpy(save.data() + 8, &p.index, 2);
  return save;
}

// Break types in the order the filter made them.
inline std::vector<uint32_t> Breaks(const std::vector<Event>& events) {
  std::vector<uint32_t> types;
  for (const Event& e : events) {
    if (e.id == SO_EMIT_BREAK) types.push_back(e.args.at(0));
  }
  return types;
}

// One member of a fixture archive, and whether the listing shows it.
struct Member {
  TarEntry entry;
  std::string data;
  // The name the listing shows when extension headers before the member
  // name it; empty: the name its own header holds.
  std::string shown;
  bool listed() const { return entry.type == '0' || entry.type == '\0'; }
};

inline Bytes Build(const std::vector<Member>& members, bool end_block = true) {
  TarWriter w;
  for (const Member& m : members) w.Add(m.entry, m.data);
  if (end_block) w.End();
  return w.bytes();
}

inline Member File(std::string name, size_t size, uint32_t seed, bool posix = false) {
  Member m;
  m.entry.name = std::move(name);
  if (posix) m.entry.magic = kUstarMagic;
  m.data = Filler(size, seed);
  return m;
}

inline Member Entry(std::string name, char type, bool posix = false, std::string data = {}) {
  Member m;
  m.entry.name = std::move(name);
  m.entry.type = type;
  if (posix) m.entry.magic = kUstarMagic;
  m.data = std::move(data);
  return m;
}

inline Member Shown(Member m, std::string shown) {
  m.shown = std::move(shown);
  return m;
}

// Regular files among non-file entries of every kind the listing passes over.
// A pax header and a GNU long name rename the member after them; a long
// link name and a pax global header do not.
inline std::vector<Member> MixedMembers(bool posix) {
  std::string pax = "29 path=a/very/long/name.txt\n";
  return {
      Entry("dir/", '5', posix),
      File("dir/empty.txt", 0, 1, posix),
      Entry("dir/link", '2', posix),
      File("dir/small.txt", 1000, 2, posix),
      Entry("dir/hard", '1', posix),
      Entry("tty", '3', posix),
      Entry("disk", '4', posix),
      Entry("fifo", '6', posix),
      Entry("././@PaxHeader", 'x', posix, pax),
      Shown(File("dir/chunked.bin", 20000, 3, posix), "a/very/long/name.txt"),
      Entry("././@LongLink", 'L', posix, std::string(150, 'L') + '\0'),
      Entry("././@LongLink", 'K', posix, std::string(120, 'K') + '\0'),
      Entry("pax_global_header", 'g', posix, "28 path=not/the/member/name\n"),
      Shown(File("last.txt", 8192, 4, posix), std::string(150, 'L')),
  };
}

inline std::vector<Member> Listed(const std::vector<Member>& members) {
  std::vector<Member> out;
  for (const Member& m : members) {
    if (m.listed()) out.push_back(m);
  }
  return out;
}

}  // namespace taz::test

#endif  // TAZ_TESTS_STREAM_STREAM_FIXTURES_H
