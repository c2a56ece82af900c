#include "taz/options.h"

#include <cstring>
#include <map>
#include <mutex>

#include "call_option.h"
#include "host_interface.h"

namespace taz {
namespace {

std::mutex options_mutex;
// The option one call on this thread answers for itself (see CallOption).
thread_local const detail::CallOption* call_option = nullptr;
std::map<std::uint32_t, std::uint32_t>& options() {
  static std::map<std::uint32_t, std::uint32_t> table;
  return table;
}

}  // namespace

namespace detail {

CallOption::CallOption(std::uint32_t id, std::uint32_t value)
    : id_(id), value_(value), outer_(call_option) {
  call_option = this;
}

CallOption::~CallOption() { call_option = outer_; }

std::optional<std::uint32_t> CallOption::answer(std::uint32_t id) {
  for (const CallOption* option = call_option; option != nullptr; option = option->outer_) {
    if (option->id_ == id) return option->value_;
  }
  return std::nullopt;
}

}  // namespace detail

void set_global_option(std::uint32_t id, std::uint32_t value) {
  std::lock_guard lock(options_mutex);
  options()[id] = value;
}

void clear_global_option(std::uint32_t id) {
  std::lock_guard lock(options_mutex);
  options().erase(id);
}

std::optional<std::uint32_t> global_option(std::uint32_t id) {
  std::lock_guard lock(options_mutex);
  auto it = options().find(id);
  if (it == options().end()) return std::nullopt;
  return it->second;
}

}  // namespace taz

// The filter asks with *size holding the room it has; an option the host
// program never set, and no call on this thread answers, is not stored
// (result 1).
extern "C" __attribute__((visibility("default"))) int32_t UTGetGlobalOption(uint32_t id,
                                                                            uint32_t* value,
                                                                            uint32_t* size) {
  if (value == nullptr || size == nullptr || *size < sizeof(std::uint32_t)) return 1;
  std::optional<std::uint32_t> option = taz::detail::CallOption::answer(id);
  if (!option) option = taz::global_option(id);
  if (!option) return 1;
  std::memcpy(value, &*option, sizeof *option);
  *size = sizeof *option;
  return 0;
}
