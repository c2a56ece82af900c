// The archive file of a test, fuzzer or benchmark, served from memory
// through the host's I/O calls, with the faults a caller chooses: reads,
// seeks or tells that fail from their k-th call on, reads that deliver
// little at a time, and a read that reports more bytes than it was asked
// for. Call numbers count from 1; 0 means never.
#ifndef TAZ_TESTS_SUPPORT_MEMORY_FILE_H
#define TAZ_TESTS_SUPPORT_MEMORY_FILE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host_interface.h"

namespace taz::test {

struct MemoryFile {
  HostIo io;  // must stay first: the filter is handed &io
  // The file's bytes, unless it serves bytes held elsewhere (the second
  // constructor), which are then served and this stays empty.
  std::vector<uint8_t> data;
  uint64_t pos = 0;

  uint64_t reads = 0, seeks = 0, tells = 0;  // calls made so far
  uint64_t fail_reads_from = 0;              // reads fail (nothing delivered) from this call on
  uint64_t fail_seeks_from = 0;              // seeks fail from this call on
  uint64_t fail_tells_from = 0;              // tells fail from this call on
  uint32_t max_read = UINT32_MAX;            // no read delivers more bytes than this
  // Only the calls numbered above fail, not those after them.
  bool fail_once = false;
  // The read with this number says it delivered over_report bytes more than
  // it was asked for (it writes only what was asked). With
  // over_report_every, every read that delivers its whole request does.
  uint64_t over_report_at = 0;
  uint32_t over_report = 0;
  bool over_report_every = false;

  explicit MemoryFile(std::vector<uint8_t> bytes = {});
  // Serves count bytes at bytes without a copy; they must outlive the file.
  MemoryFile(const uint8_t* bytes, size_t count);
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  HostIo* get() { return &io; }
  const uint8_t* bytes() const { return borrowed_ != nullptr ? borrowed_ : data.data(); }
  size_t size() const { return borrowed_ != nullptr ? borrowed_size_ : data.size(); }

 private:
  const uint8_t* borrowed_ = nullptr;
  size_t borrowed_size_ = 0;
};

}  // namespace taz::test

#endif  // TAZ_TESTS_SUPPORT_MEMORY_FILE_H
