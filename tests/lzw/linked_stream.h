// A stream opened through the filter code linked into the test, with the
// buffers locked, so that a test can call the byte source directly and look
// at the decoder's fields.
#ifndef TAZ_TESTS_LZW_LINKED_STREAM_H
#define TAZ_TESTS_LZW_LINKED_STREAM_H

#include <vector>

#include "byte_source.h"
#include "linked_filter.h"

namespace taz::test {

class LinkedStream {
 public:
  explicit LinkedStream(std::vector<uint8_t> file, int32_t type = VW_TYPE_UNIX_COMPRESS)
      : session(LinkedFilter()) {
    open = session.Open(std::move(file), type);
    p = ProcOf(session.proc);
    if (p->ReadBlock != nullptr) LockBuffers(p);
  }
  ~LinkedStream() { UnLockBuffers(p); }
  LinkedStream(const LinkedStream&) = delete;
  LinkedStream& operator=(const LinkedStream&) = delete;

  int Init(uint32_t restart_pos, uint32_t skip_count, uint16_t chunk) {
    return read_comp_init(restart_pos, skip_count, chunk, p);
  }
  std::vector<uint8_t> Read(uint16_t count) {
    uint16_t got = read_comp(count, p);
    return std::vector<uint8_t>(p->ReadBuffer, p->ReadBuffer + got);
  }
  // Everything from the current position to the end of the data or the
  // first failure.
  std::vector<uint8_t> ReadToEnd(uint16_t chunk = 8192) {
    std::vector<uint8_t> out;
    for (;;) {
      std::vector<uint8_t> got = Read(chunk);
      out.insert(out.end(), got.begin(), got.end());
      if (got.size() < chunk || p->ErrorFlag != 0) return out;
    }
  }

  Session session;
  TazProc* p = nullptr;
  int32_t open = 1;
};

}  // namespace taz::test

#endif  // TAZ_TESTS_LZW_LINKED_STREAM_H
