// A function run on a stack of its own, a piece at a time: the caller
// resumes it, it yields back, until it returns.
#ifndef TAZ_HOST_FIBER_H
#define TAZ_HOST_FIBER_H

#include <ucontext.h>

#include <cstddef>

namespace taz::detail {

// The stack is mapped with a guard page below it, so an overflow stops the
// program rather than writing over other memory. The switches are announced
// to AddressSanitizer and ThreadSanitizer when the build has them. A fiber
// may be resumed from different threads in turn (never from two at once);
// what it runs must not keep the address of a thread_local variable across
// a yield.
class Fiber {
 public:
  using Body = void (*)(void* context);
  Fiber(Body body, void* context, std::size_t stack_size = kDefaultStackSize);
  // The body must have returned (or never started).
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // From the caller: runs the body until it yields or returns.
  void resume();
  // From the body: back to the caller's resume().
  void yield();
  bool started() const noexcept { return started_; }
  bool finished() const noexcept { return finished_; }

  static constexpr std::size_t kDefaultStackSize = 256 * 1024;

 private:
  static void entry(unsigned low, unsigned high);
  void switch_in();
  void switch_out(bool last);

  Body body_;
  void* context_;
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  char* stack_ = nullptr;
  std::size_t stack_size_ = 0;
  ucontext_t caller_{};
  ucontext_t own_{};
  bool started_ = false;
  bool finished_ = false;
  // The sanitizers' view of the two stacks.
  void* caller_fake_stack_ = nullptr;
  void* own_fake_stack_ = nullptr;
  const void* caller_bottom_ = nullptr;
  std::size_t caller_size_ = 0;
  void* tsan_caller_ = nullptr;
  void* tsan_own_ = nullptr;
};

}  // namespace taz::detail

#endif  // TAZ_HOST_FIBER_H
