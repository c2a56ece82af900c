/*
 * Switches between a caller and a body that has its own mapped stack, using the ucontext calls.
 * resume() saves the caller in caller_ and enters own_; yield() does the reverse, and entry()
 * makes a last switch once the body returns. The sanitizer calls have to surround each switch in
 * matching pairs.
 */
#include "fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAZ_FIBER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define TAZ_FIBER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TAZ_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define TAZ_FIBER_TSAN 1
#endif

#if defined(TAZ_FIBER_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(TAZ_FIBER_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace taz::detail {

Fiber::Fiber(Body body, void* context, std::size_t stack_size) : body_(body), context_(context) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Rounded up to whole pages: with 4096-byte pages, 10000 becomes 12288, and the mapping takes
  // 16384 with the guard page.
  stack_size_ = (stack_size + page - 1) / page * page;
  mapping_size_ = stack_size_ + page;
  mapping_ =
      mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping_ == MAP_FAILED) {
    mapping_ = nullptr;
    throw std::bad_alloc();
  }
  mprotect(mapping_, page, PROT_NONE);  // the guard page, below the stack
  stack_ = static_cast<char*>(mapping_) + page;
  if (getcontext(&own_) != 0) {
    // The destructor does not run when a constructor throws, so the mapping is released here.
    munmap(mapping_, mapping_size_);
    throw std::bad_alloc();
  }
  own_.uc_stack.ss_sp = stack_;
  own_.uc_stack.ss_size = stack_size_;
  own_.uc_link = nullptr;
  // makecontext passes int arguments, so the pointer travels as two 32-bit halves that entry()
  // joins again. The Fiber must therefore stay at this address.
  const auto address = reinterpret_cast<std::uintptr_t>(this);
  makecontext(&own_, reinterpret_cast<void (*)()>(&Fiber::entry), 2, static_cast<unsigned>(address),
              static_cast<unsigned>(address >> 32));
#if defined(TAZ_FIBER_TSAN)
  tsan_own_ = __tsan_create_fiber(0);
#endif
}

Fiber::~Fiber() {
#if defined(TAZ_FIBER_TSAN)
  if (tsan_own_ != nullptr) __tsan_destroy_fiber(tsan_own_);
#endif
  if (mapping_ != nullptr) munmap(mapping_, mapping_size_);
}

void Fiber::entry(unsigned low, unsigned high) {
  auto* self = reinterpret_cast<Fiber*>((static_cast<std::uintptr_t>(high) << 32) | low);
#if defined(TAZ_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, &self->caller_bottom_, &self->caller_size_);
#endif
  self->body_(self->context_);
  // Set before leaving, as nothing here runs afterwards. With uc_link null, returning from entry()
  // would end the thread.
  self->finished_ = true;
  self->switch_out(true);
}

void Fiber::resume() {
  if (finished_) return;
  started_ = true;
#if defined(TAZ_FIBER_TSAN)
  // Asked at each resume, since the calling thread may differ from the last one.
  tsan_caller_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsan_own_, 0);
#endif
#if defined(TAZ_FIBER_ASAN)
  __sanitizer_start_switch_fiber(&caller_fake_stack_, stack_, stack_size_);
#endif
  swapcontext(&caller_, &own_);
#if defined(TAZ_FIBER_ASAN)
  __sanitizer_finish_switch_fiber(caller_fake_stack_, nullptr, nullptr);
#endif
}

void Fiber::yield() { switch_out(false); }

void Fiber::switch_out(bool last) {
#if defined(TAZ_FIBER_ASAN)
  // A null first argument tells AddressSanitizer that this stack is left for good.
  __sanitizer_start_switch_fiber(last ? nullptr : &own_fake_stack_, caller_bottom_, caller_size_);
#endif
#if defined(TAZ_FIBER_TSAN)
  __tsan_switch_to_fiber(tsan_caller_, 0);
#endif
  if (last) {
    setcontext(&caller_);
    return;  // not reached
  }
  swapcontext(&own_, &caller_);
#if defined(TAZ_FIBER_ASAN)
  // Takes the caller's stack bounds afresh, as another thread may have resumed the fiber.
  __sanitizer_finish_switch_fiber(own_fake_stack_, &caller_bottom_, &caller_size_);
#endif
}

}  // namespace taz::detail
