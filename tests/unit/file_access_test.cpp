// The three wrappers through which the filter reads the archive's HostIo.
#include <gtest/gtest.h>

#include <cstring>

#include "byte_source.h"
#include "linked_filter.h"

namespace taz::test {
namespace {

// A HostIo whose routines answer as a case says and record what they got.
struct ScriptedIo {
  HostIo io;  // first: the filter gets &io
  int32_t status = 0;
  bool report_count = true;  // whether read writes its count word
  uint32_t reported = 0;
  uint32_t position = 0;
  // What the last call received.
  void* buffer = nullptr;
  uint32_t asked = 0;
  uint32_t mode = 0xFFFF;
  int32_t offset = 0;

  ScriptedIo() { io = HostIo{nullptr, &Read, nullptr, &Seek, &Tell, nullptr, nullptr}; }
  static ScriptedIo* From(HostIo* io) { return reinterpret_cast<ScriptedIo*>(io); }
  static int32_t Read(HostIo* io, void* buffer, uint32_t count, uint32_t* delivered) {
    ScriptedIo* s = From(io);
    s->buffer = buffer;
    s->asked = count;
    if (s->report_count) *delivered = s->reported;
    return s->status;
  }
  static int32_t Seek(HostIo* io, uint32_t mode, int32_t offset) {
    ScriptedIo* s = From(io);
    s->mode = mode;
    s->offset = offset;
    return s->status;
  }
  static int32_t Tell(HostIo* io, uint32_t* position) {
    ScriptedIo* s = From(io);
    if (s->report_count) *position = s->position;
    return s->status;
  }
};

TEST(BlockRead, DeliveredCountAndResultFollowTheHost) {
  struct Case {
    const char* what;
    int32_t status;
    bool report_count;
    uint32_t reported;
    uint16_t asked;
    uint16_t delivered;
    int32_t result;
  } cases[] = {
      {"whole read", 0, true, 512, 512, 512, 0},
      {"short read", 0, true, 100, 512, 100, 0},
      {"nothing left", 0, true, 0, 512, 0, 0},
      {"failure without a count", -1, false, 0, 512, 0, -1},
      // A failed read delivered nothing, whatever count it reports.
      {"failure with a count", -1, true, 300, 512, 0, -1},
      {"any non-zero status fails", 7, true, 512, 512, 0, -1},
      // A count beyond the request is taken as the count asked; it never
      // wraps (65536 would be 0, the end of the file).
      {"count beyond the request", 0, true, 600, 512, 512, 0},
      {"count beyond 16 bits", 0, true, 0x12345, 65535, 65535, 0},
      {"count of exactly 65536", 0, true, 0x10000, 65535, 65535, 0},
      {"count of exactly 65536 for a small request", 0, true, 0x10000, 100, 100, 0},
      {"largest request", 0, true, 65535, 65535, 65535, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedIo host;
    host.status = c.status;
    host.report_count = c.report_count;
    host.reported = c.reported;
    uint8_t buffer[4];
    uint16_t delivered = 0xBEEF;
    EXPECT_EQ(VwBlockRead(&host.io, buffer, c.asked, &delivered), c.result);
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(host.asked, c.asked);
    EXPECT_EQ(host.buffer, buffer);
  }
}

TEST(BlockSeek, PassesModeThenOffsetAndMapsTheStatus) {
  struct Case {
    int32_t offset;
    uint16_t mode;
    int32_t status;
    int32_t result;
  } cases[] = {
      {0, HOST_IO_SEEK_SET, 0, 0},          {0x12345678, HOST_IO_SEEK_SET, 0, 0},
      {-512, HOST_IO_SEEK_CUR, 0, 0},       {1, HOST_IO_SEEK_CUR, -1, -1},
      {INT32_MAX, HOST_IO_SEEK_CUR, 3, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    ScriptedIo host;
    host.status = c.status;
    EXPECT_EQ(VwBlockSeek(&host.io, c.offset, c.mode), c.result);
    EXPECT_EQ(host.mode, c.mode);
    EXPECT_EQ(host.offset, c.offset);
  }
}

TEST(BlockTell, ReturnsThePositionOrMinusOneWhenTellFails) {
  constexpr uint32_t kUntouched = 0xDEADBEEF;
  uint32_t position = kUntouched;
  MemoryFile file(std::vector<uint8_t>(4096, 0));
  EXPECT_EQ(VwBlockTell(file.get(), &position), 0);
  EXPECT_EQ(position, 0u) << "at the start of the file";
  file.io.seek(file.get(), HOST_IO_SEEK_SET, 1536);
  EXPECT_EQ(VwBlockTell(file.get(), &position), 0);
  EXPECT_EQ(position, 1536u);
  file.fail_tells_from = 1;
  position = kUntouched;
  EXPECT_EQ(VwBlockTell(file.get(), &position), -1);
  EXPECT_EQ(position, kUntouched);

  // A failing tell that leaves its word alone, and one that writes it: the
  // failure is no position either way.
  ScriptedIo host;
  host.status = -1;
  host.report_count = false;
  EXPECT_EQ(VwBlockTell(&host.io, &position), -1);
  host.report_count = true;
  host.position = 4096;
  EXPECT_EQ(VwBlockTell(&host.io, &position), -1);
  EXPECT_EQ(position, kUntouched);
  host.status = 0;
  EXPECT_EQ(VwBlockTell(&host.io, &position), 0);
  EXPECT_EQ(position, 4096u);
}

// Tell that succeeds at 0xFFFFFFFF reports that position, not a failure.
TEST(BlockTell, TheLastPositionIsAPosition) {
  ScriptedIo host;
  host.status = 0;
  host.report_count = true;
  host.position = 0xFFFFFFFF;
  uint32_t position = 0;
  EXPECT_EQ(VwBlockTell(&host.io, &position), 0);
  EXPECT_EQ(position, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace taz::test
