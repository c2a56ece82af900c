// The progress line on standard error during an extraction.
#ifndef TAZ_TOOL_PROGRESS_BAR_H
#define TAZ_TOOL_PROGRESS_BAR_H

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace taz::tool {

// Draws "label  status" over itself on one terminal row. Nothing is drawn in
// the first half second of a run, so quick work shows no line at all; after
// that the line is redrawn at most ten times a second, cut to the terminal's
// width (80 columns when it is unknown) so that it never wraps. A disabled
// bar draws nothing.
class ProgressBar {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kDelay{500};
  static constexpr std::chrono::milliseconds kInterval{100};

  explicit ProgressBar(bool enabled) : enabled_(enabled) {}
  ~ProgressBar() { clear(); }

  bool enabled() const noexcept { return enabled_; }
  // For output that goes to the terminal itself: the line would mix into it.
  void disable() {
    clear();
    enabled_ = false;
  }
  // Starts timing a run.
  void start();
  Clock::duration elapsed() const { return Clock::now() - started_; }
  // Whether show() would draw now: callers can skip making the status.
  bool due(bool final = false) const;
  // final: the last state of the run, drawn even within the interval when a
  // line is on screen.
  void show(std::string_view label, std::string_view status, bool final = false);
  // Wipes the line, before a message or at the end of the run.
  void clear();

 private:
  bool enabled_;
  Clock::time_point started_ = Clock::now();
  Clock::time_point drawn_{};
  bool visible_ = false;
  std::string shown_;  // the line on screen while visible_
};

// "1.2 MiB", "512 B".
std::string human_bytes(double bytes);
// "  1.2 MiB  3.4 MiB/s" for bytes done in the time since the run started.
std::string bytes_and_rate(std::uint64_t bytes, ProgressBar::Clock::duration elapsed);
// The line fitted into width columns of a terminal (a wide character takes
// two, a combining mark none): the label loses its start (shown as "...")
// before the status is cut.
std::string fit_line(std::string_view label, std::string_view status, std::size_t width);

}  // namespace taz::tool

#endif  // TAZ_TOOL_PROGRESS_BAR_H
