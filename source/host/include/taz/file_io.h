// The archive as the filter reads it: a HostIo over a file held in memory.
#ifndef TAZ_FILE_IO_H
#define TAZ_FILE_IO_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "taz/export.h"

struct HostIo;  // defined by the filter interface

namespace taz {

// Positions of the interface are 32-bit, so no file of 4 GiB or more is read.
inline constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFFull;

// Maps the whole file (or, where mapping fails, reads it into one buffer) so
// that the filter's reads never make a system call. The HostIo routines:
//   read: copies min(count, bytes left) bytes; past the end it delivers 0.
//   seek: mode 0 from the start, 1 from the current position; a position past
//         the end is allowed, a negative one (or one beyond 32 bits) fails and
//         leaves the position as it was; any other mode fails.
//   tell: the current position.
//   write: always fails; the archive is read only.
// Throws taz::Error (ErrorKind::kFile) when the file cannot be opened or read,
// or holds 4 GiB or more.
class TAZ_API FileIo {
 public:
  explicit FileIo(const std::filesystem::path& path);
  // The same over bytes in memory, copied (tests, data not held in a file).
  explicit FileIo(std::vector<std::uint8_t> bytes);
  ~FileIo();
  FileIo(const FileIo&) = delete;
  FileIo& operator=(const FileIo&) = delete;

  // The object to hand to the filter; valid as long as this FileIo lives.
  HostIo* host_io() noexcept;
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
  std::uint64_t position() const noexcept;

  struct Object;  // the HostIo and its position (file_io.cpp)

 private:
  std::unique_ptr<Object> object_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  void* mapping_ = nullptr;           // munmap'ed at destruction when set
  std::vector<std::uint8_t> buffer_;  // used when the file is not mapped
};

}  // namespace taz

#endif  // TAZ_FILE_IO_H
