#include "taz/file_io.h"

#include <fcntl.h>
#include <sys/mman.h>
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
  const FileIo* owner;
  std::uint64_t position;
};

namespace {

FileIo::Object* object_of(HostIo* io) { return reinterpret_cast<FileIo::Object*>(io); }

int32_t io_close(HostIo*) { return 0; }

int32_t io_read(HostIo* io, void* buffer, uint32_t count, uint32_t* delivered) {
  FileIo::Object* object = object_of(io);
  std::span<const std::uint8_t> bytes = object->owner->bytes();
  const std::uint64_t wanted = count & 0xFFFFu;
  const std::uint64_t left = object->position < bytes.size() ? bytes.size() - object->position : 0;
  const std::uint64_t n = std::min(wanted, left);
  if (n > 0) std::memcpy(buffer, bytes.data() + object->position, n);
  object->position += n;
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
    : object_(std::make_unique<Object>()), buffer_(std::move(bytes)) {
  data_ = buffer_.data();
  size_ = buffer_.size();
  if (size_ > kMaxFileSize) {
    throw Error(ErrorKind::kFile, "data of 4 GiB or more cannot be read (positions are 32-bit)");
  }
  object_->io = HostIo{io_close, io_read, io_write, io_seek, io_tell, nullptr, nullptr};
  object_->owner = this;
  object_->position = 0;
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
  const auto size = static_cast<std::size_t>(info.st_size);
  if (S_ISREG(info.st_mode) && size > 0) {
    void* mapping = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping != MAP_FAILED) {
      madvise(mapping, size, MADV_SEQUENTIAL);
      mapping_ = mapping;
      data_ = static_cast<const std::uint8_t*>(mapping);
      size_ = size;
      ::close(fd);
      return;
    }
  }
  // Not mappable (a pipe, a special file, a failed mmap): read it all in
  // large reads. The size limit still holds.
  constexpr std::size_t kChunk = 1 << 20;
  for (;;) {
    const std::size_t used = buffer_.size();
    buffer_.resize(used + kChunk);
    const ssize_t got = ::read(fd, buffer_.data() + used, kChunk);
    if (got < 0 && errno == EINTR) {
      buffer_.resize(used);
      continue;
    }
    if (got < 0) {
      const std::string why = errno_text();
      ::close(fd);
      throw Error(ErrorKind::kFile, name + ": " + why);
    }
    buffer_.resize(used + static_cast<std::size_t>(got));
    if (got == 0) break;
    if (buffer_.size() > kMaxFileSize) {
      ::close(fd);
      throw Error(ErrorKind::kFile,
                  name + ": files of 4 GiB or more cannot be read (positions are 32-bit)");
    }
  }
  ::close(fd);
  data_ = buffer_.data();
  size_ = buffer_.size();
}

FileIo::~FileIo() {
  if (mapping_ != nullptr) munmap(mapping_, size_);
}

HostIo* FileIo::host_io() noexcept { return &object_->io; }

std::uint64_t FileIo::position() const noexcept { return object_->position; }

}  // namespace taz
