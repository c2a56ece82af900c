#include "taz/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "host_interface.h"
#include "taz/errors.h"

namespace taz {

// HostIo comes first, so the filter's HostIo* is the Object*.
struct FileIo::Object {
  HostIo io;
  FileIo* owner;
  std::uint64_t position = 0;
  // Bytes [buffer_start, + buffer.size()) of the data, on a cache line.
  std::vector<std::uint8_t, detail::LineAligned<std::uint8_t>> buffer;
  std::uint64_t buffer_start = 0;
  std::string failure;

  bool fail(const std::string& why) {  // notes the first failure; false
    if (failure.empty()) failure = why;
    return false;
  }
};

namespace {

FileIo::Object* object_of(HostIo* io) { return reinterpret_cast<FileIo::Object*>(io); }

int32_t io_close(HostIo*) { return 0; }

constexpr std::size_t kBufferSize = 128 * 1024;

int32_t io_read(HostIo* io, void* buffer, uint32_t count, uint32_t* delivered) {
  FileIo::Object* object = object_of(io);
  const std::int64_t n = object->owner->read_at(
      *object, object->position, static_cast<std::uint8_t*>(buffer), count & 0xFFFFu);
  if (n < 0) {
    if (delivered != nullptr) *delivered = 0;
    return -1;
  }
  object->position += static_cast<std::uint64_t>(n);
  if (delivered != nullptr) *delivered = static_cast<uint32_t>(n);
  return 0;
}

int32_t io_write(HostIo*, const void*, uint32_t, uint32_t* written) {
  if (written != nullptr) *written = 0;
  return -1;
}

int32_t io_seek(HostIo* io, uint32_t mode, int32_t offset) {
  FileIo::Object* object = object_of(io);
  std::int64_t target;
  switch (mode & 0xFFFFu) {
    case HOST_IO_SEEK_SET:
      target = offset;
      break;
    case HOST_IO_SEEK_CUR:
      target = static_cast<std::int64_t>(object->position) + offset;
      break;
    default:
      return -1;
  }
  if (target < 0 || static_cast<std::uint64_t>(target) > kMaxFileSize) return -1;
  object->position = static_cast<std::uint64_t>(target);
  return 0;
}

int32_t io_tell(HostIo* io, uint32_t* position) {
  if (position != nullptr) *position = static_cast<uint32_t>(object_of(io)->position);
  return 0;
}

std::string errno_text() { return std::strerror(errno); }

constexpr std::size_t kDirectRead = 32 * 1024;
const char* const kTooLarge = "files of 4 GiB or more cannot be read (positions are 32-bit)";

bool is_standard_input(const std::filesystem::path& path) { return path == "-"; }

// An unnamed file to hold a copy: O_TMPFILE where the file system has it,
// else a named file removed at once.
int open_unnamed_file(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = dir + "/taz-input-XXXXXX";
  const int named = mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(name.c_str());
  return named;
}

bool pwrite_all(int fd, const std::uint8_t* bytes, std::size_t count, std::uint64_t offset) {
  while (count > 0) {
    const ssize_t n = ::pwrite(fd, bytes, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    bytes += n;
    count -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Stores count bytes at offset of the copy; zeros become a hole, so a long
// run of them (a device of zeros) takes no room.
bool keep_copy(int fd, const std::uint8_t* bytes, std::size_t count, std::uint64_t offset) {
  const bool zeros = count > 0 && bytes[0] == 0 && std::memcmp(bytes, bytes + 1, count - 1) == 0;
  if (!zeros) return pwrite_all(fd, bytes, count, offset);
  return ::ftruncate(fd, static_cast<off_t>(offset + count)) == 0;
}

}  // namespace

std::unique_ptr<FileIo::Object> FileIo::make_object() {
  auto object = std::make_unique<Object>();
  object->io = HostIo{io_close, io_read, io_write, io_seek, io_tell, nullptr, nullptr};
  object->owner = this;
  if (fd_ >= 0) object->buffer.reserve(kBufferSize);
  return object;
}

FileIo::FileIo(std::vector<std::uint8_t> bytes) : memory_(std::move(bytes)) {
  object_ = make_object();
  size_ = memory_.size();
  if (size_ > kMaxFileSize) {
    throw Error(ErrorKind::kFile, "data of 4 GiB or more cannot be read (positions are 32-bit)");
  }
  keep_head();
}

FileIo::FileIo(const std::filesystem::path& path, Rewind rewind)
    : FileIo(std::vector<std::uint8_t>{}) {
  const std::string name = path.string();
  const bool standard_input = is_standard_input(path);
  const int fd = standard_input ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error(ErrorKind::kFile, name + ": " + errno_text());
  fd_ = fd;  // from here on the destructor closes it
  own_fd_ = !standard_input;
  struct stat info {};
  if (fstat(fd, &info) != 0) throw Error(ErrorKind::kFile, name + ": " + errno_text());
  if (S_ISDIR(info.st_mode)) throw Error(ErrorKind::kFile, name + ": " + std::strerror(EISDIR));
  if (S_ISREG(info.st_mode) && standard_input) {
    // Standard input redirected from a file is read from where it stands.
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    base_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
  }
  const std::uint64_t file_size = static_cast<std::uint64_t>(info.st_size);
  if (S_ISREG(info.st_mode) && file_size - std::min(base_, file_size) > kMaxFileSize) {
    throw Error(ErrorKind::kFile, name + ": " + kTooLarge);
  }
  object_->buffer.reserve(kBufferSize);
  if (S_ISREG(info.st_mode) && info.st_size > 0) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    size_ = file_size - std::min(base_, file_size);
  } else {
    // No size to go by and perhaps no way back: a pipe, a special file, a
    // procfs file. It is copied as it is read, or read straight.
    if (rewind == Rewind::kAllowed) {
      open_copy(name);
    } else {
      source_fd_ = fd_;
      own_source_ = own_fd_;
      fd_ = -1;
      own_fd_ = true;
      base_ = 0;
      stream_.reserve(kBufferSize);
    }
  }
  keep_head();
  if (!object_->failure.empty()) throw Error(ErrorKind::kFile, name + ": " + object_->failure);
}

FileIo::~FileIo() {
  if (fd_ >= 0 && own_fd_) ::close(fd_);
  if (source_fd_ >= 0 && own_source_) ::close(source_fd_);
}

void FileIo::open_copy(const std::string& name) {
  source_fd_ = fd_;
  own_source_ = own_fd_;
  fd_ = -1;
  own_fd_ = true;
  base_ = 0;
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  fd_ = open_unnamed_file(dir);
  if (fd_ < 0) {
    throw Error(ErrorKind::kFile,
                name + ": cannot make a temporary file in " + dir + " to read it: " + errno_text());
  }
}

// Copies from the source until the copy holds end bytes or the source has
// ended, a buffer at a time, so small reads make no system call of their
// own. A source longer than the positions can name fails when a read reaches
// past them. Called with copy_mutex_ held.
bool FileIo::copy_to(Object& view, std::uint64_t end) {
  constexpr std::uint64_t kLimit = kMaxFileSize + 1;
  auto& buffer = view.buffer;
  while (size_ < std::min(end, kLimit) && !source_ended_) {
    // The bytes go through the view's read buffer, which then holds them.
    buffer.resize(kBufferSize);
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, kLimit - size_));
    const ssize_t got = ::read(source_fd_, buffer.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      buffer.clear();
      return view.fail("read failed: " + errno_text());
    }
    if (got == 0) {
      buffer.clear();
      source_ended_ = true;
      break;
    }
    buffer.resize(static_cast<std::size_t>(got));
    if (!keep_copy(fd_, buffer.data(), buffer.size(), size_)) {
      buffer.clear();
      return view.fail("cannot copy it to a temporary file: " + errno_text());
    }
    view.buffer_start = size_;
    size_ += static_cast<std::uint64_t>(got);
  }
  // Bytes past the limit are there and asked for: the file is too large.
  if (size_ > kMaxFileSize && end > kMaxFileSize) return view.fail(kTooLarge);
  return true;
}

std::string FileIo::take_failure() { return std::exchange(object_->failure, std::string()); }

std::uint64_t FileIo::copied() const noexcept {
  if (source_fd_ < 0 || fd_ < 0) return 0;
  std::lock_guard lock(copy_mutex_);
  return size_;
}

std::uint64_t FileIo::size() const noexcept {
  if (source_fd_ < 0) return size_;
  std::lock_guard lock(copy_mutex_);
  return size_;
}

void FileIo::keep_head() {
  const std::int64_t n = read_at(0, head_.data(), head_.size());
  head_size_ = n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::int64_t FileIo::read_at(std::uint64_t offset, std::uint8_t* out, std::size_t count) {
  return read_at(*object_, offset, out, count);
}

std::int64_t FileIo::read_at(Object& view, std::uint64_t offset, std::uint8_t* out,
                             std::size_t count) {
  // A copied source grows as it is read; a file or bytes in memory stay as
  // they are, so their readers need no lock.
  std::unique_lock<std::mutex> lock;
  if (source_fd_ >= 0) {
    lock = std::unique_lock(copy_mutex_);
    if (fd_ < 0) return read_stream(view, offset, out, count);
    if (!copy_to(view, offset + count)) return -1;
  }
  if (offset >= size_) return 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
  if (fd_ < 0) {
    if (n > 0) std::memcpy(out, memory_.data() + offset, n);
    return static_cast<std::int64_t>(n);
  }
  // What the buffer holds of the request comes from there.
  const auto& buffer = view.buffer;
  std::size_t done = 0;
  if (offset >= view.buffer_start && offset < view.buffer_start + buffer.size()) {
    done = static_cast<std::size_t>(
        std::min<std::uint64_t>(n, view.buffer_start + buffer.size() - offset));
    std::memcpy(out, buffer.data() + (offset - view.buffer_start), done);
  }
  if (done == n) return static_cast<std::int64_t>(n);
  const std::int64_t rest = read_file(view, offset + done, out + done, n - done);
  if (rest < 0) return -1;
  return static_cast<std::int64_t>(done) + rest;
}

// Reads count bytes at offset from the file: a large read straight into
// out, a small one through the view's buffer, refilled from offset on (the
// reads that follow are mostly forward).
std::int64_t FileIo::read_file(Object& view, std::uint64_t offset, std::uint8_t* out,
                               std::size_t count) {
  auto& buffer = view.buffer;
  const bool direct = count >= kDirectRead;
  std::uint8_t* into = direct ? out : (buffer.resize(kBufferSize), buffer.data());
  const std::size_t want = direct ? count : kBufferSize;
  std::size_t got = 0;
  while (got < want) {
    const ssize_t r =
        ::pread(fd_, into + got, want - got, static_cast<off_t>(base_ + offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      if (!direct) buffer.clear();
      view.fail("read failed: " + errno_text());
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (direct) return static_cast<std::int64_t>(got);
  buffer.resize(got);
  view.buffer_start = offset;
  const std::size_t available = std::min(count, got);
  std::memcpy(out, buffer.data(), available);
  return static_cast<std::int64_t>(available);
}

// Reads a source that is not copied, with copy_mutex_ held: stream_ holds
// bytes [stream_start_, size_), and a read that needs more drops the bytes
// before its offset to make room. Bytes go only then (or when a seek passed
// them unread): the filter goes back over the start of what it read last, as
// it does after checking the first codes at open.
std::int64_t FileIo::read_stream(Object& view, std::uint64_t offset, std::uint8_t* out,
                                 std::size_t count) {
  if (offset < stream_start_) {
    view.fail("cannot go back to byte " + std::to_string(offset) +
              " of a stream that is read once (it is not kept)");
    return -1;
  }
  constexpr std::uint64_t kLimit = kMaxFileSize + 1;
  const std::uint64_t end = offset + count;
  while (size_ < std::min(end, kLimit) && !source_ended_) {
    const std::uint64_t keep_from = std::min(offset, size_);
    if (keep_from > stream_start_ && (stream_.size() == kBufferSize || offset > size_)) {
      stream_.erase(stream_.begin(),
                    stream_.begin() + static_cast<std::ptrdiff_t>(keep_from - stream_start_));
      stream_start_ = keep_from;
    }
    const std::size_t used = stream_.size();
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize - used, kLimit - size_));
    stream_.resize(used + room);
    const ssize_t got = ::read(source_fd_, stream_.data() + used, room);
    const int error = errno;
    stream_.resize(used + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0 && error == EINTR) continue;
    if (got < 0) {
      errno = error;
      view.fail("read failed: " + errno_text());
      return -1;
    }
    if (got == 0) {
      source_ended_ = true;
      break;
    }
    size_ += static_cast<std::uint64_t>(got);
  }
  if (size_ > kMaxFileSize && end > kMaxFileSize) {
    view.fail(kTooLarge);
    return -1;
  }
  if (offset >= size_) return 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
  std::memcpy(out, stream_.data() + (offset - stream_start_), n);
  return static_cast<std::int64_t>(n);
}

bool FileIo::exceeds_limit() {
  if (source_fd_ < 0) return size_ > kMaxFileSize;
  std::lock_guard lock(copy_mutex_);
  std::uint64_t total = size_;
  std::vector<std::uint8_t> scratch(kBufferSize);
  while (total <= kMaxFileSize && !source_ended_) {
    const ssize_t got = ::read(source_fd_, scratch.data(), scratch.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    total += static_cast<std::uint64_t>(got);
  }
  // What was read here is gone: to later reads the source has ended.
  source_ended_ = true;
  return total > kMaxFileSize;
}

HostIo* FileIo::host_io() noexcept { return &object_->io; }

std::uint64_t FileIo::position() const noexcept { return object_->position; }

std::unique_ptr<FileIo::View> FileIo::view() {
  return std::unique_ptr<View>(new View(make_object()));
}

FileIo::View::View(std::unique_ptr<Object> object) : object_(std::move(object)) {}
FileIo::View::~View() = default;
HostIo* FileIo::View::host_io() noexcept { return &object_->io; }
std::uint64_t FileIo::View::position() const noexcept { return object_->position; }
std::string FileIo::View::take_failure() { return std::exchange(object_->failure, std::string()); }

}  // namespace taz
