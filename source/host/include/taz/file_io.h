// The archive as the filter reads it: a HostIo over a file held in memory.
#ifndef TAZ_FILE_IO_H
#define TAZ_FILE_IO_H

#include <array>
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

// A file as the filter reads it. Reads go through a 128 KiB buffer filled
// with one pread at a time, so the filter's small reads (9 to 8192 bytes)
// make no system call of their own and memory stays small whatever the
// file's size. Files that report no size (procfs) or are not regular files
// are read whole into memory instead. The HostIo routines:
//   read: copies min(count, bytes left) bytes; past the end it delivers 0;
//         a failing read of the file fails with nothing delivered.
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
  // The file's first bytes (up to 16), for identification.
  std::span<const std::uint8_t> head() const noexcept { return {head_.data(), head_size_}; }
  std::uint64_t position() const noexcept;

  // Copies up to count bytes at offset into out; the number copied, or -1
  // when the file cannot be read.
  std::int64_t read_at(std::uint64_t offset, std::uint8_t* out, std::size_t count);

  struct Object;  // the HostIo and its position (file_io.cpp)

 private:
  void keep_head();

  std::unique_ptr<Object> object_;
  std::uint64_t size_ = 0;
  int fd_ = -1;                       // the open file; -1 for bytes in memory
  std::vector<std::uint8_t> memory_;  // the whole file, when held in memory
  std::vector<std::uint8_t> buffer_;  // bytes [buffer_start_, + buffer_.size()) of the file
  std::uint64_t buffer_start_ = 0;
  std::array<std::uint8_t, 16> head_{};
  std::size_t head_size_ = 0;
};

}  // namespace taz

#endif  // TAZ_FILE_IO_H
