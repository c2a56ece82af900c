/*
 * Passes the filter's output and progress calls on to the caller's sink and progress function.
 * Writes find their object through the HostIo pointer, progress calls through a handle in a shared
 * table. Exceptions from either are kept, the first one winning, and become failure codes for the
 * filter.
 */
#include "sink_output.h"

#include <mutex>
#include <span>
#include <unordered_map>

namespace taz::detail {
namespace {

class Handles {
 public:
  std::uint32_t add(SinkOutput* output) {
    std::lock_guard lock(mutex_);
    // Skips 0 and handles still in use, so after the counter wraps from 0xFFFFFFFF it goes on to
    // the next free number.
    do {
      ++last_;
    } while (last_ == 0 || table_.contains(last_));
    table_[last_] = output;
    return last_;
  }
  void remove(std::uint32_t handle) {
    std::lock_guard lock(mutex_);
    table_.erase(handle);
  }
  SinkOutput* find(std::uint32_t handle) {
    std::lock_guard lock(mutex_);
    auto it = table_.find(handle);
    return it == table_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mutex_;
  std::uint32_t last_ = 0;
  std::unordered_map<std::uint32_t, SinkOutput*> table_;
};

Handles& handles() {
  static Handles table;
  return table;
}

}  // namespace

SinkOutput::SinkOutput(Sink& sink, const Progress& progress, WatchedIo* archive)
    : io_{nullptr, nullptr, &SinkOutput::write, nullptr, nullptr, nullptr, nullptr},
      sink_(sink),
      progress_(progress),
      archive_(archive) {
  handle_ = handles().add(this);
  if (archive_ != nullptr) archive_->lend_to(&loan_);
}

SinkOutput::~SinkOutput() {
  // The archive drops its pointer to loan_ before that member is destroyed.
  if (archive_ != nullptr) archive_->lend_to(nullptr);
  handles().remove(handle_);
}

bool SinkOutput::end_loan() noexcept {
  try {
    sink_.end_loan();
    return true;
  } catch (...) {
    if (!error_) error_ = std::current_exception();
    return false;
  }
}

VwProgressFn SinkOutput::progress_routine() noexcept { return &SinkOutput::report; }

int32_t SinkOutput::write(HostIo* io, const void* buffer, uint32_t count, uint32_t* written) {
  // Valid because io_ is the first member, so both share one address.
  auto* self = reinterpret_cast<SinkOutput*>(io);
  try {
    const std::span<const std::byte> bytes(static_cast<const std::byte*>(buffer), count);
    // Only bytes still in the archive's own buffer can be lent; others may vanish on return and
    // are given outright.
    if (self->archive_ != nullptr && self->archive_->holds(buffer, count)) {
      self->sink_.write_lent(bytes);
    } else {
      self->sink_.write(bytes);
    }
    self->written_ += count;
    if (written != nullptr) *written = count;
    return 0;
  } catch (...) {
    if (!self->error_) self->error_ = std::current_exception();
    if (written != nullptr) *written = 0;
    return -1;
  }
}

uint32_t SinkOutput::report(uint32_t context, uint32_t percent) {
  SinkOutput* self = handles().find(context);
  if (self == nullptr) return 1;  // not ours: stop rather than guess
  if (!self->progress_) return 0;
  try {
    // The byte count passed is what the sink has accepted so far, lent bytes included.
    if (self->progress_(percent, self->written_)) return 0;
    self->stopped_ = true;
  } catch (...) {
    if (!self->error_) self->error_ = std::current_exception();
  }
  return 1;
}

}  // namespace taz::detail
