// A minimal host for tests: drives the filter through its entry points as
// a host does, records every callback, and serves the archive from memory
// with faults a test can choose.
#ifndef TAZ_TESTS_SUPPORT_RAW_HOST_H
#define TAZ_TESTS_SUPPORT_RAW_HOST_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host_interface.h"
#include "memory_file.h"
#include "tool_runner.h"

namespace taz::test {

// The filter's entry points as typed function pointers (the routine table
// typed), with the exported names a test looks at beside it.
struct EntryPoints : VwRoutineTable {
  VwGetRtnsFn get_rtns = nullptr;
  VwRoutine so_dummy = nullptr;
  const OverlayIdRec* overlay = nullptr;
  const uint16_t* zinit = nullptr;
};

// Loads the built filter library (TAZ_FILTER_PATH) with dlopen, once.
const EntryPoints& LoadedFilter();
// Path of the built filter library.
const char* FilterPath();

// A file that is zero but for the pieces placed in it, of any size up to
// 4 GiB; nothing is stored for the zeros. Seeks follow the host rules: a
// negative position fails.
struct SparseIo {
  HostIo io;  // must stay first: the filter gets &io
  uint64_t size = 0;
  uint64_t pos = 0;
  std::map<uint64_t, std::vector<uint8_t>> pieces;

  SparseIo();
  void Put(uint64_t at, std::vector<uint8_t> bytes) { pieces[at] = std::move(bytes); }
  HostIo* get() { return &io; }
};

// An extraction's output object.
struct OutputSink {
  HostIo io;  // must stay first
  std::vector<uint8_t> data;
  std::vector<uint32_t> writes;  // byte count of every write call
  // Accepts at most this many bytes of the write with this index (0-based).
  std::function<uint32_t(size_t index, uint32_t offered)> accept;
  OutputSink();
  HostIo* get() { return &io; }
};

// One callback call as the filter made it.
struct Event {
  uint32_t id = 0;
  std::vector<uint32_t> args;  // numeric arguments, in order (pointers not included)
  std::string text;            // text or title argument, or the 4 value bytes
  uint32_t user1 = 0, user2 = 0;
};

// Records callbacks and answers breaks.
class Recorder {
 public:
  std::vector<Event> events;
  // Answer to break 5 and 9 (given the break type and how many breaks of
  // that type came before in the recorder's life). Default: go on.
  std::function<uint32_t(uint32_t type, size_t nth)> answer;
  size_t break_count[16] = {};

  // Registers every callback the filter calls (and nothing for other ids).
  void Register(const EntryPoints& ep, VwInstance* proc);
  void Clear() { events.clear(); }
  std::vector<uint32_t> Ids() const;
  size_t Count(uint32_t id) const;
};

// A listed record reassembled from the text and value callbacks.
struct Record {
  std::vector<std::string> texts;   // name, owner, group (or just the name)
  std::vector<std::string> values;  // 4-byte values: size, packed date
  uint32_t Size() const;
};
// Splits the events into records ended by break 5 (and one ended by break 2
// for a lone compressed file).
std::vector<Record> Records(const std::vector<Event>& events);

struct Progress {
  std::vector<uint32_t> percents;
  // Returns non-zero at this call index (0-based) to stop; -1 = never.
  long stop_at = -1;
};
uint32_t RecordProgress(uint32_t context, uint32_t percent);

// One instance of the filter, with the host's side wired up.
class Session {
 public:
  explicit Session(const EntryPoints& ep = LoadedFilter());
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int32_t Open(std::vector<uint8_t> bytes, int32_t type_id, const char* name = "archive",
               FilterInfo* info = nullptr);
  int32_t Section();
  int32_t Read();
  void Close();

  struct Extraction {
    uint16_t result = 0xBEEF;  // untouched marker
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> writes;
    std::vector<uint32_t> percents;
    bool aborted = false;
  };
  Extraction Extract(uint32_t index, long stop_progress_at = -1,
                     std::function<uint32_t(size_t, uint32_t)> accept = nullptr);

  std::vector<uint8_t> GetData();
  void SetData(const std::vector<uint8_t>& save);

  const EntryPoints& ep;
  VwInstance* proc = nullptr;
  MemoryFile file;
  Recorder recorder;
  bool opened = false;
};

// Identification as a host does it: 0x1F 0x9D starts a compressed file.
int32_t TypeOf(const std::vector<uint8_t>& bytes);

// Host global options that UTGetGlobalOption answers (id -> value).
void SetGlobalOption(uint32_t id, uint32_t value);
void ClearGlobalOptions();
// Runs fn; returns the UTBailOut code if the filter bailed out, else -1.
long CatchBailOut(const std::function<void()>& fn);

}  // namespace taz::test

#endif  // TAZ_TESTS_SUPPORT_RAW_HOST_H
