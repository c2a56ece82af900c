// An option answered to the filter by one call alone.
#ifndef TAZ_HOST_CALL_OPTION_H
#define TAZ_HOST_CALL_OPTION_H

#include <cstdint>
#include <optional>

namespace taz::detail {

// While it lives, UTGetGlobalOption answers id with value on this thread,
// before the process-wide table: how one open asks the filter for what other
// opens, on this thread or others, do not get. Made on the stack around one
// entry point call; nested ones answer innermost first.
class CallOption {
 public:
  CallOption(std::uint32_t id, std::uint32_t value);
  ~CallOption();
  CallOption(const CallOption&) = delete;
  CallOption& operator=(const CallOption&) = delete;

  // The value a CallOption living on this thread gives id, if one does.
  static std::optional<std::uint32_t> answer(std::uint32_t id);

 private:
  std::uint32_t id_;
  std::uint32_t value_;
  const CallOption* outer_;
};

}  // namespace taz::detail

#endif  // TAZ_HOST_CALL_OPTION_H
