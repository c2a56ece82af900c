// One extraction's output as the filter sees it: the caller's sink and
// progress function behind the output object and the progress routine.
#ifndef TAZ_HOST_SINK_OUTPUT_H
#define TAZ_HOST_SINK_OUTPUT_H

#include <cstdint>
#include <exception>

#include "host_interface.h"
#include "taz/archive.h"
#include "taz/sink.h"
#include "watched_io.h"

namespace taz::detail {

// The progress routine gets a 32-bit context word, too small for a pointer:
// while a SinkOutput lives it is registered under a handle in a process-wide
// table (locked: extractions run on many threads), which the routine looks
// the output up in.
//
// Given the archive's WatchedIo, a write of bytes that the filter's last read
// of the archive delivered is lent to the sink (Sink::write_lent) rather than
// given, and the loan ends before the filter's next call on the archive and
// at end_loan(), which the extraction calls as soon as the filter returns.
class SinkOutput {
 public:
  SinkOutput(Sink& sink, const Progress& progress, WatchedIo* archive = nullptr);
  ~SinkOutput();
  SinkOutput(const SinkOutput&) = delete;
  SinkOutput& operator=(const SinkOutput&) = delete;

  HostIo* io() noexcept { return &io_; }
  std::uint32_t handle() const noexcept { return handle_; }
  static VwProgressFn progress_routine() noexcept;

  std::uint64_t written() const noexcept { return written_; }
  bool stopped() const noexcept { return stopped_; }  // progress returned false
  // What the sink or the progress function threw, if anything.
  std::exception_ptr error() const noexcept { return error_; }

  // The sink delivers or copies what it was lent; false when it threw (its
  // error is kept as error()).
  bool end_loan() noexcept;

 private:
  static int32_t write(HostIo* io, const void* buffer, uint32_t count, uint32_t* written);
  static uint32_t report(uint32_t context, uint32_t percent);

  // What the archive's WatchedIo calls (the output itself cannot be a
  // Borrower: its first member must be the HostIo).
  struct Loan final : Borrower {
    explicit Loan(SinkOutput* o) : output(o) {}
    bool end_loan() noexcept override { return output->end_loan(); }
    SinkOutput* output;
  };

  HostIo io_;  // first, so that the filter's output pointer is this object's address
  Sink& sink_;
  const Progress& progress_;
  WatchedIo* archive_;
  Loan loan_{this};
  std::uint32_t handle_ = 0;
  std::uint64_t written_ = 0;
  bool stopped_ = false;
  std::exception_ptr error_;
};

}  // namespace taz::detail

#endif  // TAZ_HOST_SINK_OUTPUT_H
