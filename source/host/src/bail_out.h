// Calls into the filter that UTBailOut can end.
#ifndef TAZ_HOST_BAIL_OUT_H
#define TAZ_HOST_BAIL_OUT_H

#include <cstdint>
#include <optional>
#include <utility>

#include "host_interface.h"

namespace taz::detail {

// Runs body(context) so that a UTBailOut during it returns here: the result
// is the bail-out code, or nothing when body returned normally. UTBailOut
// longjmps over the filter's frames, so body must be a plain trampoline that
// owns nothing needing destruction.
std::optional<std::uint32_t> run_bail_out_guarded(void (*body)(void*), void* context);

// The same for a callable; the callable's frame must own nothing either.
template <typename F>
std::optional<std::uint32_t> bail_out_guarded(F&& call) {
  auto trampoline = [](void* context) { (*static_cast<std::remove_reference_t<F>*>(context))(); };
  return run_bail_out_guarded(trampoline, &call);
}

}  // namespace taz::detail

#endif  // TAZ_HOST_BAIL_OUT_H
