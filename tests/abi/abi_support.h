// Helpers shared by the interface tests: the library's own symbols and an
// instance driven by hand, without the recording host's callbacks.
#ifndef TAZ_TESTS_ABI_ABI_SUPPORT_H
#define TAZ_TESTS_ABI_ABI_SUPPORT_H

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "raw_host.h"

namespace taz::test {

// Address of an exported name of the loaded filter library.
inline void* Exported(const char* name) {
  LoadedFilter();
  static void* lib = dlopen(FilterPath(), RTLD_NOW | RTLD_NOLOAD);
  return lib != nullptr ? dlsym(lib, name) : nullptr;
}

// The information value the filter reports for an id (16-bit values only).
inline uint16_t Info16(uint32_t id) {
  uint8_t buffer[2] = {};
  LoadedFilter().get_info(buffer, id, nullptr);
  uint16_t v;
  std::memcpy(&v, buffer, 2);
  return v;
}

// Size of the stream part of the instance record, as the filter reports it.
inline size_t StreamPartSize() { return Info16(2); }

// An instance with its callback table reset and nothing registered.
struct BareInstance {
  const EntryPoints& ep = LoadedFilter();
  VwInstance* proc = nullptr;
  MemoryFile file;
  bool opened = false;

  BareInstance() {
    proc = ep.alloc_proc();
    uint32_t ignored = 0;
    ep.local_up(0, &ignored, proc);
  }
  ~BareInstance() {
    if (opened) ep.stream_close(file.get(), proc);
    ep.free_proc(proc);
  }
  BareInstance(const BareInstance&) = delete;
  BareInstance& operator=(const BareInstance&) = delete;

  template <typename Fn>
  void Set(uint32_t id, Fn fn) {
    ep.set_so_rtn(id, reinterpret_cast<VwRoutine>(fn), proc);
  }
  int32_t Open(std::vector<uint8_t> bytes, int32_t type_id) {
    if (opened) ep.stream_close(file.get(), proc);
    file.data = std::move(bytes);
    file.pos = 0;
    FilterInfo info{};
    opened = true;
    return ep.stream_open(file.get(), type_id, "archive", &info, proc);
  }
  uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(proc); }
};

}  // namespace taz::test

#endif  // TAZ_TESTS_ABI_ABI_SUPPORT_H
