/*
 * Implements the places extracted bytes can go: memory, a stream or a file descriptor. The
 * descriptor sink gathers small writes in an aligned buffer and can hold a borrowed range, which
 * it copies or writes out before the lender reuses it. finish() must be called at the end, or
 * buffered bytes never reach the descriptor.
 */
#include "taz/sink.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>

#include "taz/errors.h"

namespace taz {

Sink::~Sink() = default;

void MemorySink::write(std::span<const std::byte> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

std::string MemorySink::str() const {
  return std::string(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
}

void StreamSink::write(std::span<const std::byte> bytes) {
  out_.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  if (!out_) throw Error(ErrorKind::kOutput, "output stream failed");
}

void StreamSink::finish() {
  out_.flush();
  if (!out_) throw Error(ErrorKind::kOutput, "output stream failed");
}

// The extra kAlignment bytes guarantee that an aligned block of kBufferSize fits wherever the
// allocation starts.
FdSink::FdSink(int fd, std::string what)
    : fd_(fd),
      what_(std::move(what)),
      storage_(std::make_unique_for_overwrite<std::byte[]>(kBufferSize + kAlignment)) {
  void* start = storage_.get();
  std::size_t room = kBufferSize + kAlignment;
  buffer_ = static_cast<std::byte*>(std::align(kAlignment, kBufferSize, start, room));
}

// Bytes still buffered here belong to an extraction that failed; they are
// dropped, not written.
FdSink::~FdSink() = default;

void FdSink::write(std::span<const std::byte> bytes) {
  // Lent bytes came earlier, so they must go first to keep the order.
  end_loan();
  while (!bytes.empty()) {
    if (used_ == kBufferSize) flush();
    const std::size_t n = std::min(bytes.size(), kBufferSize - used_);
    std::memcpy(buffer_ + used_, bytes.data(), n);
    used_ += n;
    bytes = bytes.subspan(n);
  }
}

void FdSink::write_lent(std::span<const std::byte> bytes) {
  if (bytes.empty()) return;
  // Adjacent ranges merge into one loan; a gap settles the old loan before a new one starts.
  if (lent_size_ != 0 && bytes.data() != lent_ + lent_size_) end_loan();
  if (lent_size_ == 0) lent_ = bytes.data();
  lent_size_ += bytes.size();
}

void FdSink::end_loan() {
  if (lent_size_ == 0) return;
  const std::byte* bytes = lent_;
  const std::size_t count = lent_size_;
  // Cleared before write(), which calls end_loan() again and must find nothing to do.
  lent_ = nullptr;
  lent_size_ = 0;
  if (count < kDirectWrite) {
    write({bytes, count});
    return;
  }
  // Buffered bytes precede the large block, which then skips the buffer.
  flush();
  write_all(bytes, count);
}

void FdSink::finish() {
  end_loan();
  flush();
}

void FdSink::flush() {
  const std::size_t count = used_;
  // Reset first, so a failed write is not repeated by a later flush.
  used_ = 0;
  write_all(buffer_, count);
}

void FdSink::write_all(const std::byte* bytes, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(fd_, bytes + done, count - done);
    // Short writes continue from where they stopped, and an interrupted call is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = n < 0 ? std::strerror(errno) : "nothing written";
      throw Error(ErrorKind::kOutput, what_ + ": write failed: " + why);
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace taz
