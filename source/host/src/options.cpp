#include "taz/options.h"

#include <cstring>
#include <map>
#include <mutex>

#include "host_interface.h"

namespace taz {
namespace {

std::mutex options_mutex;
std::map<std::uint32_t, std::uint32_t>& options() {
  static std::map<std::uint32_t, std::uint32_t> table;
  return table;
}

}  // namespace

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
// program never set is not stored (result 1).
extern "C" __attribute__((visibility("default"))) int32_t UTGetGlobalOption(uint32_t id,
                                                                            uint32_t* value,
                                                                            uint32_t* size) {
  if (value == nullptr || size == nullptr || *size < sizeof(std::uint32_t)) return 1;
  std::optional<std::uint32_t> option = taz::global_option(id);
  if (!option) return 1;
  std::memcpy(value, &*option, sizeof *option);
  *size = sizeof *option;
  return 0;
}
