#include "progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "text.h"

namespace taz::tool {
namespace {

constexpr std::size_t kDefaultWidth = 80;

std::size_t terminal_width() {
  struct winsize size {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultWidth;
}

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The columns of the character at the start of text and its length in bytes.
std::size_t character_at(std::string_view text, unsigned* width) {
  std::uint32_t c = 0;
  const std::size_t n = utf8_sequence(text, &c);
  *width = n == 0 ? 1 : display_width(c);
  return n == 0 ? 1 : n;
}

// The longest end of text that takes at most count columns.
std::string_view last_columns(std::string_view text, std::size_t count) {
  std::size_t start = text.size();
  std::size_t taken = 0;
  while (start > 0) {
    std::size_t lead = start - 1;
    while (lead > 0 && start - lead < 4 && continuation_byte(text[lead])) --lead;
    unsigned width = 0;
    // Bytes that are no whole character stand for one column each.
    if (character_at(text.substr(lead), &width) != start - lead) lead = start - 1, width = 1;
    if (taken + width > count) break;
    taken += width;
    start = lead;
  }
  return text.substr(start);
}

// The longest start of text that takes at most count columns.
std::string_view first_columns(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  std::size_t taken = 0;
  while (end < text.size()) {
    unsigned width = 0;
    const std::size_t n = character_at(text.substr(end), &width);
    if (taken + width > count) break;
    taken += width;
    end += n;
  }
  return text.substr(0, end);
}

}  // namespace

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

std::string bytes_and_rate(std::uint64_t bytes, ProgressBar::Clock::duration elapsed) {
  std::string text = "  ";
  text += human_bytes(static_cast<double>(bytes));
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (seconds > 0)
    text.append("  ").append(human_bytes(static_cast<double>(bytes) / seconds)) += "/s";
  return text;
}

std::string fit_line(std::string_view label, std::string_view status, std::size_t width) {
  const std::size_t label_columns = display_columns(label);
  const std::size_t status_columns = display_columns(status);
  if (label_columns + status_columns <= width) return std::string(label).append(status);
  static constexpr std::string_view kCut = "...";
  if (status_columns + kCut.size() < width) {
    const std::size_t room = width - status_columns - kCut.size();
    return std::string(kCut).append(last_columns(label, room)).append(status);
  }
  return std::string(first_columns(status, width));
}

void ProgressBar::start() {
  started_ = Clock::now();
  drawn_ = Clock::time_point{};
}

bool ProgressBar::due(bool final) const {
  if (!enabled_) return false;
  const Clock::time_point now = Clock::now();
  if (now - started_ < kDelay) return false;
  return (final && visible_) || now - drawn_ >= kInterval;
}

void ProgressBar::show(std::string_view label, std::string_view status, bool final) {
  if (!due(final)) return;
  const Clock::time_point now = Clock::now();
  // One column short of the width: a line that fills the row would leave
  // some terminals about to wrap.
  const std::size_t width = terminal_width() - 1;
  // "\033[K" wipes what is left of a longer line before it.
  std::string line = "\r";
  line.append(fit_line(label, status, width)).append("\033[K");
  if (visible_ && line == shown_) return;
  drawn_ = now;
  shown_ = line;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  visible_ = true;
}

void ProgressBar::clear() {
  if (!visible_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  visible_ = false;
}

}  // namespace taz::tool
