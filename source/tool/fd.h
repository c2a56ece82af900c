// A file descriptor that closes itself.
#ifndef TAZ_TOOL_FD_H
#define TAZ_TOOL_FD_H

#include <unistd.h>

#include <utility>

namespace taz::tool {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const noexcept { return fd_; }
  // Hands the descriptor over; this no longer closes it.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace taz::tool

#endif  // TAZ_TOOL_FD_H
