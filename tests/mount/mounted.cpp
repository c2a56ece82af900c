/*
 * Runs the taz tool as a child process to mount an archive, then polls the kernel's mount table
 * until the mount point shows up or the child exits. Teardown goes through shell commands with
 * time limits. Waiting only peeks at the child's exit, and ToolProcess collects it afterwards. A
 * watchdog thread runs beside each mount until the destructor sets finished_ under mutex_.
 */
#include "mounted.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace taz::test {
namespace {

// Makes text one single-quoted shell word. A quote inside closes the string, adds an escaped quote
// and reopens it: it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// A mount point as /proc/self/mountinfo writes it: space, tab, newline and
// backslash as \ooo.
std::string unescape(const std::string& field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      // Three octal digits make one byte: \040 is 32, a space. The loop's own ++i steps over the
      // backslash.
      text += static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

bool has_exited(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so its status can still be collected later. With WNOHANG,
  // waitid also returns 0 when nothing has exited; si_pid then stays 0, hence the comparison.
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

bool wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (has_exited(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, for an exit during the final sleep.
  return has_exited(pid);
}

// How long a test may hold a mount before the watchdog takes it down.
constexpr std::chrono::seconds kWatchdogLimit{180};

}  // namespace

std::string fuse_unusable() {
  const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, as building the string may change errno.
    const int error = errno;
    return std::string("/dev/fuse cannot be opened: ") + std::strerror(error);
  }
  close(fd);
  if (std::system("command -v fusermount3 >/dev/null 2>&1") != 0) {
    return "fusermount3 is not installed (Debian package fuse3)";
  }
  return {};
}

bool is_mounted(const std::filesystem::path& dir) {
  const std::string wanted = std::filesystem::absolute(dir).lexically_normal().string();
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mountinfo, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (unescape(point) == wanted) return true;
  }
  return false;
}

int shell_status(const std::string& command, int seconds) {
  // timeout sends SIGTERM at the limit and SIGKILL 5 seconds later. The command is quoted whole,
  // so paths already quoted inside it reach the inner sh intact.
  const int status = std::system(
      ("timeout -k 5 " + std::to_string(seconds) + " sh -c " + quote(command) + " </dev/null")
          .c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool unmount(const std::filesystem::path& dir) {
  const std::string quoted = quote(std::filesystem::absolute(dir).string());
  // Mounts can be stacked on one point and each pass takes off one at most, so the table is read
  // again before each try.
  for (int attempt = 0; attempt < 3 && is_mounted(dir); ++attempt) {
    if (shell_status("fusermount3 -u -z " + quoted + " 2>/dev/null", 20) != 0) {
      shell_status("umount -l " + quoted + " 2>/dev/null", 20);
    }
  }
  return !is_mounted(dir);
}

Mounted::Mounted(const std::filesystem::path& archive, const std::filesystem::path& point,
                 std::vector<std::string> extra)
    : point_(std::filesystem::absolute(point).lexically_normal()) {
  ToolSetup setup;
  setup.args = {"mount", "-f"};
  setup.args.insert(setup.args.end(), extra.begin(), extra.end());
  setup.args.push_back(archive.string());
  setup.args.push_back(point_.string());
  // Should the test itself die, the mount goes with it.
  setup.parent_death_signal = SIGTERM;
  process_ = std::make_unique<ToolProcess>(setup);
  // Started only once process_ is set, because watch() takes the pid from it.
  watchdog_ = std::thread([this] { watch(); });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end && !has_exited(pid())) {
    if (is_mounted(point_)) {
      ready_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void Mounted::watch() {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so a finish that came earlier is not missed. On
  // timeout the lock is held again through the kill and unmount, and the destructor waits for it.
  if (done_.wait_for(lock, kWatchdogLimit, [this] { return finished_; })) return;
  // The test hangs, maybe on a request the daemon never answers: killing
  // the daemon fails every request that waits, so the test ends and says so.
  kill(pid(), SIGKILL);
  unmount(point_);
}

ToolOutcome Mounted::stop(int signal) {
  kill(pid(), signal);
  return wait_for_exit();
}

ToolOutcome Mounted::wait_for_exit() {
  if (!wait_exit(pid(), std::chrono::seconds(20))) {
    kill(pid(), SIGKILL);
    wait_exit(pid(), std::chrono::seconds(20));
  }
  collected_ = true;
  return process_->wait();
}

Mounted::~Mounted() {
  if (!collected_) {
    // Unmounting first lets the daemon end by itself before SIGTERM is sent.
    unmount(point_);
    stop(SIGTERM);
  }
  // Also covers a tool already collected through stop() or wait_for_exit(), which leave the mount
  // point alone.
  unmount(point_);
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  done_.notify_all();
  // A std::thread destroyed while joinable terminates the program, and watch() uses members that
  // are about to go.
  watchdog_.join();
}

}  // namespace taz::test
