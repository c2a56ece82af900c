// The heap blocks of a stream as the instance record holds them, in one
// place so that the tests of buffers and close follow the record's layout.
#ifndef TAZ_TESTS_UNIT_STREAM_BLOCKS_H
#define TAZ_TESTS_UNIT_STREAM_BLOCKS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "taz_proc.h"

namespace taz::test {

// Offsets of the owning fields of the blocks every stream has: the location
// table's storage and the read buffer.
inline std::vector<size_t> CommonBlockFields() {
  return {offsetof(TazProc, LocTable), offsetof(TazProc, ReadBlock)};
}

// Offsets of the owning fields of the LZW decoder's blocks (compressed
// streams only).
inline std::vector<size_t> LzwBlockFields() {
  return {offsetof(TazProc, DictBlock), offsetof(TazProc, StackBlock),
          offsetof(TazProc, WindowBlock), offsetof(TazProc, InputBlock)};
}

// Offsets of the LZW working pointers, in the order of LzwBlockFields: each
// points to its block while the buffers are locked.
inline std::vector<size_t> LzwWorkingFields() {
  return {offsetof(TazProc, Dict), offsetof(TazProc, DecodeStack), offsetof(TazProc, Window),
          offsetof(TazProc, InputBuffer)};
}

// Working pointers into the middle of an LZW block: set while locked, null
// otherwise.
inline std::vector<size_t> LzwInnerWorkingFields() { return {offsetof(TazProc, Prefix)}; }

inline std::vector<size_t> AllBlockFields() {
  std::vector<size_t> all = CommonBlockFields();
  for (size_t f : LzwBlockFields()) all.push_back(f);
  return all;
}

// The pointer stored in the field at this offset.
inline const void* PointerAt(const TazProc* p, size_t offset) {
  const void* v;
  std::memcpy(&v, reinterpret_cast<const char*>(p) + offset, sizeof(v));
  return v;
}

inline std::vector<const void*> PointersAt(const TazProc* p, const std::vector<size_t>& fields) {
  std::vector<const void*> out;
  for (size_t f : fields) out.push_back(PointerAt(p, f));
  return out;
}

}  // namespace taz::test

#endif  // TAZ_TESTS_UNIT_STREAM_BLOCKS_H
