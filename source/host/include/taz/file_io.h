// The archive as the filter reads it: a HostIo over a file.
#ifndef TAZ_FILE_IO_H
#define TAZ_FILE_IO_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "taz/export.h"

struct HostIo;  // defined by the filter interface

namespace taz {

namespace detail {
// Allocates on cache-line boundaries. The kernel copies file data into a
// buffer that starts 16 bytes past a line (where malloc puts large blocks)
// at a fraction of its speed on aligned memory.
template <typename T>
struct LineAligned {
  using value_type = T;
  static constexpr std::align_val_t kAlignment{64};
  LineAligned() = default;
  template <typename U>
  LineAligned(const LineAligned<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlignment)); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, kAlignment); }
  friend bool operator==(const LineAligned&, const LineAligned&) noexcept { return true; }
};
}  // namespace detail

// Positions of the interface are 32-bit, so no file of 4 GiB or more is read.
inline constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFFull;

// A file as the filter reads it.
//
// A regular file is read with pread. Small reads (the filter's 9 to 8192
// bytes) are served from a 128 KiB buffer filled by one pread at a time, so
// they make no system call of their own; a read of 32 KiB or more that the
// buffer does not hold goes straight into the caller's memory. Memory stays
// small whatever the file's size.
//
// Input that cannot be read at any offset (a pipe, a FIFO, a character
// device, standard input given as "-", a procfs file that reports no size)
// is read as far as the reads have asked for and no further: a listing that
// ends early reads little of it, and an endless source (/dev/zero) is
// answered at once. With Rewind::kAllowed it is copied into an unnamed
// temporary file (in $TMPDIR, else /tmp) and read from there, so that any
// offset can be read again. With Rewind::kNone nothing is copied: one buffer
// holds the source's bytes from the last read on, a seek forward passes over
// bytes by reading them, and a read before the buffer fails (for a reader
// that only goes forward: a listing). When the source passes 4 GiB where a
// read asks for it, or the source or the temporary file fails, the read
// fails and failure() says why.
//
// The HostIo routines:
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
  // Whether a source that cannot seek may be read again where it was read.
  enum class Rewind { kAllowed, kNone };

  // "-" names standard input (left open when this FileIo goes).
  explicit FileIo(const std::filesystem::path& path, Rewind rewind = Rewind::kAllowed);
  // The same over bytes in memory, copied (tests, data not held in a file).
  explicit FileIo(std::vector<std::uint8_t> bytes);
  ~FileIo();
  FileIo(const FileIo&) = delete;
  FileIo& operator=(const FileIo&) = delete;

  struct Object;  // a HostIo with its position, read buffer and failure (file_io.cpp)

  // A further HostIo over the same data, with a position, read buffer and
  // failure of its own, for a second filter instance reading the same file.
  // Views and the FileIo itself may be read on different threads at once
  // (the copying of a source that is copied is serialised). A view must not
  // outlive its FileIo.
  class TAZ_API View {
   public:
    ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    HostIo* host_io() noexcept;
    std::uint64_t position() const noexcept;
    std::string take_failure();  // as FileIo::take_failure, for this view's reads

   private:
    friend class FileIo;
    explicit View(std::unique_ptr<Object> object);
    std::unique_ptr<Object> object_;
  };
  std::unique_ptr<View> view();

  // The object to hand to the filter; valid as long as this FileIo lives.
  HostIo* host_io() noexcept;
  // The file's first bytes (up to 16), for identification.
  std::span<const std::uint8_t> head() const noexcept { return {head_.data(), head_size_}; }
  std::uint64_t position() const noexcept;
  // Why the first read that failed since the last call failed ("read failed:
  // ...", "files of 4 GiB or more cannot be read ..."), or empty; the filter
  // sees a failed read as the end of the data, so a host asks after each call.
  std::string take_failure();
  // Bytes taken from a source that is copied (0 for a file read in place,
  // or a source read straight).
  std::uint64_t copied() const noexcept;
  // Whether the data is a source that cannot seek (copied or read straight).
  bool streamed() const noexcept { return source_fd_ >= 0; }
  // Whether the source holds more bytes than a 32-bit position can name.
  // For a source that cannot seek this reads it on, without keeping the
  // bytes, until it ends or passes the limit; later reads then see it ended.
  // For telling a failure at the limit from damage.
  bool exceeds_limit();
  // Bytes that can be read: the file's size; for a source that is copied,
  // the bytes copied so far (all of it once a read has found its end).
  std::uint64_t size() const noexcept;

  // Copies up to count bytes at offset into out; the number copied, or -1
  // when the file cannot be read.
  std::int64_t read_at(std::uint64_t offset, std::uint8_t* out, std::size_t count);
  // The same through a view's buffer, noting a failure in the view.
  std::int64_t read_at(Object& view, std::uint64_t offset, std::uint8_t* out, std::size_t count);

 private:
  std::unique_ptr<Object> make_object();
  void open_copy(const std::string& name);
  bool copy_to(Object& view, std::uint64_t end);
  std::int64_t read_file(Object& view, std::uint64_t offset, std::uint8_t* out, std::size_t count);
  std::int64_t read_stream(Object& view, std::uint64_t offset, std::uint8_t* out,
                           std::size_t count);
  void keep_head();

  std::unique_ptr<Object> object_;
  // Bytes that can be read: the file's size, or for a copied source the
  // bytes copied so far.
  std::uint64_t size_ = 0;
  int fd_ = -1;             // the file read with pread; -1 for bytes in memory
  bool own_fd_ = true;      // false for standard input
  std::uint64_t base_ = 0;  // offset in fd_ of the data's first byte
  int source_fd_ = -1;      // the source copied into fd_ or read straight, or -1
  bool own_source_ = true;
  bool source_ended_ = false;
  // Held while a copied source is read: size_ grows then.
  mutable std::mutex copy_mutex_;
  std::vector<std::uint8_t> memory_;  // the data, when held in memory
  // A source read straight: bytes [stream_start_, size_) of it, on a cache
  // line. Shared by the views, under copy_mutex_.
  std::vector<std::uint8_t, detail::LineAligned<std::uint8_t>> stream_;
  std::uint64_t stream_start_ = 0;
  std::array<std::uint8_t, 16> head_{};
  std::size_t head_size_ = 0;
};

}  // namespace taz

#endif  // TAZ_FILE_IO_H
