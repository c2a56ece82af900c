// The progress line on standard error during an extraction.
#ifndef TAZ_TOOL_PROGRESS_BAR_H
#define TAZ_TOOL_PROGRESS_BAR_H

#include <chrono>
#include <cstdint>
#include <string>

namespace taz::tool {

// Draws "label  42%  1.2 MiB  3.4 MiB/s" over itself, at most ten times a
// second, and wipes it at clear(). A disabled bar draws nothing.
class ProgressBar {
 public:
  explicit ProgressBar(bool enabled) : enabled_(enabled) {}
  ~ProgressBar() { clear(); }

  bool enabled() const noexcept { return enabled_; }
  // Starts timing a new extraction.
  void start(std::string label);
  void update(unsigned percent, std::uint64_t bytes);
  void clear();

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  std::string label_;
  Clock::time_point started_{};
  Clock::time_point drawn_{};
  std::size_t width_ = 0;  // of the line on screen, to wipe it
};

// "1.2 MiB", "512 B".
std::string human_bytes(double bytes);

}  // namespace taz::tool

#endif  // TAZ_TOOL_PROGRESS_BAR_H
