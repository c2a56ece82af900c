// Where extracted bytes go.
#ifndef TAZ_SINK_H
#define TAZ_SINK_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "taz/export.h"

namespace taz {

// Receives a member's bytes in order. write() throws taz::Error
// (ErrorKind::kOutput) when it cannot take them; the extraction then stops
// and rethrows that error. finish() is called once after the last byte of a
// successful extraction, so a buffering sink can deliver what it holds.
//
// Some bytes come lent rather than given (write_lent): they stay as they are
// until the next end_loan() call, so a sink may keep the span and deliver
// the bytes later instead of copying them at once. The extraction calls
// end_loan() before anything may change them; a sink that copies leaves both
// to the defaults.
class TAZ_API Sink {
 public:
  virtual ~Sink();
  virtual void write(std::span<const std::byte> bytes) = 0;
  virtual void write_lent(std::span<const std::byte> bytes) { write(bytes); }
  // The lent bytes may change once this returns: deliver or copy them now.
  virtual void end_loan() {}
  virtual void finish() {}
};

// Collects the bytes in memory.
class TAZ_API MemorySink final : public Sink {
 public:
  void write(std::span<const std::byte> bytes) override;
  const std::vector<std::byte>& bytes() const noexcept { return bytes_; }
  std::string str() const;

 private:
  std::vector<std::byte> bytes_;
};

// Writes to a std::ostream; a stream that goes bad is an output error.
class TAZ_API StreamSink final : public Sink {
 public:
  explicit StreamSink(std::ostream& out) : out_(out) {}
  void write(std::span<const std::byte> bytes) override;
  void finish() override;

 private:
  std::ostream& out_;
};

// Writes to a file descriptor it does not own, gathering the filter's small
// chunks into large write(2) calls. what names the destination in messages.
// The buffer starts on a cache line, as the filter's chunks do: a copy
// between buffers that lie differently against cache lines runs at a
// fraction of its speed on some processors. Lent chunks that follow one
// another in memory are kept as one span and, once it holds kDirectWrite
// bytes or more, written from where they lie without a copy; a shorter span
// is copied into the buffer.
class TAZ_API FdSink final : public Sink {
 public:
  static constexpr std::size_t kBufferSize = 128 * 1024;
  static constexpr std::size_t kAlignment = 64;
  static constexpr std::size_t kDirectWrite = 16 * 1024;
  FdSink(int fd, std::string what);
  ~FdSink() override;
  void write(std::span<const std::byte> bytes) override;
  void write_lent(std::span<const std::byte> bytes) override;
  void end_loan() override;
  void finish() override;

 private:
  void flush();
  void write_all(const std::byte* bytes, std::size_t count);
  int fd_;
  std::string what_;
  std::unique_ptr<std::byte[]> storage_;  // the buffer, with room to align it
  std::byte* buffer_;                     // kBufferSize bytes in storage_
  std::size_t used_ = 0;                  // bytes waiting in buffer_
  // Lent bytes not yet delivered; they follow those in buffer_.
  const std::byte* lent_ = nullptr;
  std::size_t lent_size_ = 0;
};

// Hands every chunk to a function.
class TAZ_API CallbackSink final : public Sink {
 public:
  using Function = std::function<void(std::span<const std::byte>)>;
  explicit CallbackSink(Function function) : function_(std::move(function)) {}
  void write(std::span<const std::byte> bytes) override { function_(bytes); }

 private:
  Function function_;
};

}  // namespace taz

#endif  // TAZ_SINK_H
