// A small in-process host for the fuzzers: the utility functions the filter
// imports, an archive file served from memory with chosen faults, an output
// object with a chosen appetite, and callbacks that answer breaks from the
// fuzzer's input.
#ifndef TAZ_FUZZ_FUZZ_HOST_H
#define TAZ_FUZZ_FUZZ_HOST_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "fuzz_check.h"
#include "host_interface.h"
#include "memory_file.h"
#include "taz_proc.h"

namespace taz::fuzz {

// Reads the fuzzer's control bytes; past their end every read gives 0.
class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Done() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t Word() {
    uint16_t low = Byte();
    return static_cast<uint16_t>(low | Byte() << 8);
  }
  uint32_t Dword() {
    uint32_t low = Word();
    return low | static_cast<uint32_t>(Word()) << 16;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// The archive, served from memory with chosen faults (the tests' own).
using test::MemoryFile;

// An extraction's output object that keeps what it accepts.
struct OutputObject {
  HostIo io;  // first
  std::vector<uint8_t> bytes;
  uint32_t writes = 0;
  uint32_t short_write_at = UINT32_MAX;  // this write (0-based) accepts fewer bytes
  uint32_t short_write_keep = 0;         // how many it accepts then

  OutputObject();
  HostIo* get() { return &io; }
};

// Answers to breaks: bit n of the pattern answers the n-th break 5 or 9 of
// a call (1 = stop). Also counts what the filter reported.
struct Callbacks {
  uint32_t break_pattern = 0;
  uint32_t breaks = 0;
  uint32_t aborts = 0;
  uint32_t records = 0;
  uint32_t save_points = 0;  // breaks 9
  bool ended = false;        // break 2 came

  // Registers the routines and the user words on the instance.
  void Attach(TazProc* proc);
};

// Progress routine state: stops at the given call (0-based), never if ~0.
struct ProgressState {
  uint32_t calls = 0;
  uint32_t stop_at = UINT32_MAX;
  uint32_t last_percent = 0;
};
uint32_t FuzzProgress(uint32_t context, uint32_t percent);
// The progress state reached through the context word.
void SetProgressState(ProgressState* state);

// Global option 0x42B5E as the host answers it; a failing host answers no
// option at all.
void SetNoDecompressOption(bool set);
void SetGlobalOptionsFail(bool fail);
// The filter's allocation request with this number (1-based) fails; 0 none.
// Also restarts the count.
void FailAllocationAt(uint32_t request);
// Runs an open under a bail-out guard; returns false if the filter bailed out.
bool OpenGuarded(HostIo* io, int32_t type_id, const char* name, FilterInfo* info, TazProc* proc,
                 int32_t* result);

}  // namespace taz::fuzz

#endif  // TAZ_FUZZ_FUZZ_HOST_H
