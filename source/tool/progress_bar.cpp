#include "progress_bar.h"

#include <cstdio>

namespace taz::tool {

std::string human_bytes(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 3) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

void ProgressBar::start(std::string label) {
  label_ = std::move(label);
  started_ = Clock::now();
  drawn_ = Clock::time_point{};
}

void ProgressBar::update(unsigned percent, std::uint64_t bytes) {
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  if (percent < 100 && now - drawn_ < std::chrono::milliseconds(100)) return;
  drawn_ = now;
  const double seconds = std::chrono::duration<double>(now - started_).count();
  std::string line =
      label_ + "  " + std::to_string(percent) + "%  " + human_bytes(static_cast<double>(bytes));
  if (seconds > 0) line += "  " + human_bytes(static_cast<double>(bytes) / seconds) + "/s";
  if (line.size() < width_) line.append(width_ - line.size(), ' ');  // wipe a longer line
  width_ = line.size();
  std::fprintf(stderr, "\r%s", line.c_str());
  std::fflush(stderr);
}

void ProgressBar::clear() {
  if (!enabled_ || width_ == 0) return;
  std::fprintf(stderr, "\r%s\r", std::string(width_, ' ').c_str());
  std::fflush(stderr);
  width_ = 0;
}

}  // namespace taz::tool
