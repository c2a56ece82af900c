#include "taz/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host_interface.h"
#include "taz/errors.h"

namespace taz {

// HostIo comes first, so the filter's HostIo* is the Object*.
struct FileIo::Object {
  HostIo io;
  FileIo* owner;
  std::uint64_t position;
};

namespace {

FileIo::Object* object_of(HostIo* io) { return reinterpret_cast<FileIo::Object*>(io); }

int32_t io_close(HostIo*) { return 0; }

constexpr std::size_t kBufferSize = 128 * 1024;

int32_t io_read(HostIo* io, void* buffer, uint32_t count, uint32_t* delivered) {
  FileIo::Object* object = object_of(io);
  const std::int64_t n =
      object->owner->read_at(object->position, static_cast<std::uint8_t*>(buffer), count & 0xFFFFu);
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

}  // namespace

FileIo::FileIo(std::vector<std::uint8_t> bytes)
    : object_(std::make_unique<Object>()), memory_(std::move(bytes)) {
  size_ = memory_.size();
  if (size_ > kMaxFileSize) {
    throw Error(ErrorKind::kFile, "data of 4 GiB or more cannot be read (positions are 32-bit)");
  }
  object_->io = HostIo{io_close, io_read, io_write, io_seek, io_tell, nullptr, nullptr};
  object_->owner = this;
  object_->position = 0;
  keep_head();
}

FileIo::FileIo(const std::filesystem::path& path) : FileIo(std::vector<std::uint8_t>{}) {
  const std::string name = path.string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error(ErrorKind::kFile, name + ": " + errno_text());
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    const std::string why = errno_text();
    ::close(fd);
    throw Error(ErrorKind::kFile, name + ": " + why);
  }
  if (S_ISDIR(info.st_mode)) {
    ::close(fd);
    throw Error(ErrorKind::kFile, name + ": is a directory");
  }
  if (static_cast<std::uint64_t>(info.st_size) > kMaxFileSize) {
    ::close(fd);
    throw Error(ErrorKind::kFile,
                name + ": files of 4 GiB or more cannot be read (positions are 32-bit)");
  }
  if (S_ISREG(info.st_mode) && info.st_size > 0) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(info.st_size);
    buffer_.reserve(kBufferSize);
    keep_head();
    return;
  }
  // No size to go by (a pipe, a special file, procfs): read it all in large
  // reads. The size limit still holds.
  constexpr std::size_t kChunk = 1 << 20;
  for (;;) {
    const std::size_t used = memory_.size();
    memory_.resize(used + kChunk);
    const ssize_t got = ::read(fd, memory_.data() + used, kChunk);
    if (got < 0 && errno == EINTR) {
      memory_.resize(used);
      continue;
    }
    if (got < 0) {
      const std::string why = errno_text();
      ::close(fd);
      throw Error(ErrorKind::kFile, name + ": " + why);
    }
    memory_.resize(used + static_cast<std::size_t>(got));
    if (got == 0) break;
    if (memory_.size() > kMaxFileSize) {
      ::close(fd);
      throw Error(ErrorKind::kFile,
                  name + ": files of 4 GiB or more cannot be read (positions are 32-bit)");
    }
  }
  ::close(fd);
  size_ = memory_.size();
  keep_head();
}

FileIo::~FileIo() {
  if (fd_ >= 0) ::close(fd_);
}

void FileIo::keep_head() {
  const std::int64_t n = read_at(0, head_.data(), head_.size());
  head_size_ = n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::int64_t FileIo::read_at(std::uint64_t offset, std::uint8_t* out, std::size_t count) {
  if (offset >= size_) return 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
  if (fd_ < 0) {
    if (n > 0) std::memcpy(out, memory_.data() + offset, n);
    return static_cast<std::int64_t>(n);
  }
  if (offset < buffer_start_ || offset + n > buffer_start_ + buffer_.size()) {
    // Refill from offset on: the reads that follow are mostly forward.
    buffer_.resize(kBufferSize);
    std::size_t got = 0;
    while (got < kBufferSize) {
      const ssize_t r =
          ::pread(fd_, buffer_.data() + got, kBufferSize - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        buffer_.clear();
        return -1;
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    buffer_.resize(got);
    buffer_start_ = offset;
  }
  const std::size_t available =
      static_cast<std::size_t>(std::min<std::uint64_t>(n, buffer_start_ + buffer_.size() - offset));
  if (available > 0) std::memcpy(out, buffer_.data() + (offset - buffer_start_), available);
  return static_cast<std::int64_t>(available);
}

HostIo* FileIo::host_io() noexcept { return &object_->io; }

std::uint64_t FileIo::position() const noexcept { return object_->position; }

}  // namespace taz
