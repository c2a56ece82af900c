/*
 * Answers a host's read, seek and tell calls from bytes in memory. A call goes from the HostIo
 * pointer back to its MemoryFile, bumps the counter of its kind, checks that number against the
 * fault settings, and then works on pos, which reads advance, seeks set and tells report. The
 * constructors differ only in where the bytes live.
 */
#include "memory_file.h"

#include <algorithm>
#include <cstring>

namespace taz::test {

namespace {

MemoryFile* AsFile(HostIo* io) { return reinterpret_cast<MemoryFile*>(io); }

// Whether call number `call` of a kind fails when that kind fails from call `from`.
bool Fails(const MemoryFile* f, uint64_t call, uint64_t from) {
  // With from = 3, calls 3, 4, 5 and on fail, or call 3 alone under fail_once.
  return from != 0 && (f->fail_once ? call == from : call >= from);
}

int32_t FileRead(HostIo* io, void* buffer, uint32_t count, uint32_t* delivered) {
  MemoryFile* f = AsFile(io);
  ++f->reads;
  if (Fails(f, f->reads, f->fail_reads_from)) {
    *delivered = 0;
    return -1;
  }
  // A request for 0x10000 bytes becomes 0, which copies nothing and still succeeds.
  count &= 0xFFFF;  // read counts are 16-bit
  const uint64_t size = f->size();
  // A seek may leave pos past the end; the comparison keeps the unsigned subtraction from
  // wrapping, so such a read copies nothing.
  const uint64_t left = f->pos < size ? size - f->pos : 0;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({count, left, f->max_read}));
  if (n != 0) std::memcpy(buffer, f->bytes() + f->pos, n);
  f->pos += n;
  const bool over = f->reads == f->over_report_at || (f->over_report_every && n == count);
  *delivered = over ? count + f->over_report : n;
  return 0;
}

int32_t FileSeek(HostIo* io, uint32_t mode, int32_t offset) {
  MemoryFile* f = AsFile(io);
  ++f->seeks;
  if (Fails(f, f->seeks, f->fail_seeks_from)) return -1;
  const int64_t base = (mode & 0xFFFF) == HOST_IO_SEEK_CUR ? static_cast<int64_t>(f->pos) : 0;
  const int64_t target = base + offset;
  if (target < 0) return -1;
  f->pos = static_cast<uint64_t>(target);
  return 0;
}

int32_t FileTell(HostIo* io, uint32_t* position) {
  MemoryFile* f = AsFile(io);
  ++f->tells;
  if (Fails(f, f->tells, f->fail_tells_from)) return -1;
  // Positions are 32-bit words: one the interface cannot name is a failure.
  if (f->pos > UINT32_MAX) return -1;
  *position = static_cast<uint32_t>(f->pos);
  return 0;
}

}  // namespace

MemoryFile::MemoryFile(std::vector<uint8_t> bytes) : data(std::move(bytes)) {
  io = HostIo{nullptr, &FileRead, nullptr, &FileSeek, &FileTell, nullptr, nullptr};
}

MemoryFile::MemoryFile(const uint8_t* bytes, size_t count)
    : borrowed_(bytes), borrowed_size_(count) {
  io = HostIo{nullptr, &FileRead, nullptr, &FileSeek, &FileTell, nullptr, nullptr};
}

}  // namespace taz::test
