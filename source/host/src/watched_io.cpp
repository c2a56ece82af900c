#include "watched_io.h"

namespace taz::detail {
namespace {

WatchedIo* watched(HostIo* io) { return reinterpret_cast<WatchedIo*>(io); }

// Before every call on the archive, after which the filter may change what
// it lent: the borrower gives it back. False when it could not (its write
// failed): the call fails.
bool loan_ended(WatchedIo* w) { return w->borrower == nullptr || w->borrower->end_loan(); }

int32_t watched_read(HostIo* io, void* buffer, uint32_t count, uint32_t* delivered) {
  WatchedIo* w = watched(io);
  if (!loan_ended(w)) {
    if (delivered != nullptr) *delivered = 0;
    return -1;
  }
  // A read that goes on where the bytes filled so far end adds to them; any
  // other may overwrite them.
  auto* into = static_cast<const std::uint8_t*>(buffer);
  if (w->filled == nullptr || into != w->filled + w->filled_count) {
    w->filled = nullptr;
    w->filled_count = 0;
  }
  uint32_t got = 0;
  const int32_t status = w->file->read(w->file, buffer, count, &got);
  if (delivered != nullptr) *delivered = got;
  const uint32_t asked = count & 0xFFFFu;
  if (w->borrower != nullptr && status == 0) {
    if (w->filled == nullptr) w->filled = into;
    w->filled_count += got < asked ? got : asked;
  }
  if (asked != 0 && got < asked) w->came_short = true;
  if (asked != 0 && got == 0 && status == 0) {
    w->ran_out = true;
    uint32_t at = 0;
    if (w->file->tell(w->file, &at) == 0) w->empty_at = at;
  }
  return status;
}
int32_t watched_seek(HostIo* io, uint32_t mode, int32_t offset) {
  if (!loan_ended(watched(io))) return -1;
  return watched(io)->file->seek(watched(io)->file, mode, offset);
}
int32_t watched_tell(HostIo* io, uint32_t* position) {
  if (!loan_ended(watched(io))) return -1;
  return watched(io)->file->tell(watched(io)->file, position);
}
int32_t watched_close(HostIo* io) {
  if (!loan_ended(watched(io))) return -1;
  return watched(io)->file->close(watched(io)->file);
}
int32_t watched_write(HostIo* io, const void* buffer, uint32_t count, uint32_t* written) {
  if (!loan_ended(watched(io))) {
    if (written != nullptr) *written = 0;
    return -1;
  }
  return watched(io)->file->write(watched(io)->file, buffer, count, written);
}

}  // namespace

void WatchedIo::attach(HostIo* inner) {
  io = HostIo{watched_close, watched_read,    watched_write, watched_seek,
              watched_tell,  inner->reserved, inner->open};
  file = inner;
}

}  // namespace taz::detail
