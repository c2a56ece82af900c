/*
 * Builds a known archive alongside its expected members, and drives listings by watching the
 * session recorder's counters.
 */
#include "hostile_support.h"

#include <algorithm>

namespace taz::hostile {

SmallArchive MakeSmallArchive() {
  SmallArchive a;
  a.members = {{"a.txt", ToBytes("hello\n")},
               {"dir/b.bin", Noise(1000, 3)},
               {"dir/c.txt", {}},
               {"d.dat", Noise(9000, 4)}};
  TarWriter w;
  w.Add(PosixFile(a.members[0].name), a.members[0].data);
  // The directory has no entry in members, so later members sit one place further on in the tar.
  w.AddRaw(Header("dir/", 0, '5').block());
  for (size_t i = 1; i < a.members.size(); ++i)
    w.Add(PosixFile(a.members[i].name), a.members[i].data);
  w.End();
  a.tar = w.bytes();
  return a;
}

int32_t ListToEnd(test::Session& s, int max_calls) {
  int32_t result = 0;
  for (int i = 0; i < max_calls; ++i) {
    // Counts carry over between calls, so only a change across this Read shows that it ended or
    // aborted.
    size_t ends = s.recorder.break_count[SO_BREAK_END_OF_LISTING];
    size_t aborts = s.recorder.Count(SO_ABORT);
    result = s.Read();
    if (s.recorder.break_count[SO_BREAK_END_OF_LISTING] != ends) break;
    if (s.recorder.Count(SO_ABORT) != aborts) break;
  }
  return result;
}

bool IsPrefix(const Bytes& a, const Bytes& b) {
  // The size test must come first: std::equal reads a.size() bytes of b.
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace taz::hostile
