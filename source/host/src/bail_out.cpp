#include "bail_out.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

namespace taz::detail {
namespace {

// The guard of the filter call running on this thread, if any.
thread_local std::jmp_buf* current_guard = nullptr;
thread_local std::uint32_t bail_out_code = 0;

}  // namespace

std::optional<std::uint32_t> run_bail_out_guarded(void (*body)(void*), void* context) {
  std::jmp_buf guard;
  std::jmp_buf* const outer = current_guard;
  current_guard = &guard;
  if (setjmp(guard) != 0) {
    current_guard = outer;
    return bail_out_code;
  }
  body(context);
  current_guard = outer;
  return std::nullopt;
}

}  // namespace taz::detail

extern "C" __attribute__((visibility("default"))) void UTBailOut(uint32_t code) {
  using namespace taz::detail;
  if (current_guard == nullptr) {
    // Called outside any filter call: there is no caller to return to.
    std::fprintf(stderr, "taz host: UTBailOut(%u) outside a filter call\n", code);
    std::abort();
  }
  bail_out_code = code;
  std::longjmp(*current_guard, 1);
}
