// An archive mounted by the taz tool for the length of a test, and the
// checks around it. Every mount made here is taken down when its object
// goes, also when the test fails, and a watchdog takes it down (killing the
// daemon, so that nothing waits on it any longer) if the test hangs.
#ifndef TAZ_TESTS_MOUNT_MOUNTED_H
#define TAZ_TESTS_MOUNT_MOUNTED_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tool_process.h"

namespace taz::test {

// Why this machine cannot make FUSE mounts, or empty when it can.
std::string fuse_unusable();

#define TAZ_SKIP_WITHOUT_FUSE()                                                 \
  do {                                                                          \
    const std::string taz_why_ = ::taz::test::fuse_unusable();                  \
    if (!taz_why_.empty()) GTEST_SKIP() << "no FUSE mounts here: " << taz_why_; \
  } while (0)

// Whether dir is a mount point now (from /proc/self/mountinfo).
bool is_mounted(const std::filesystem::path& dir);

// Takes down whatever is mounted at dir, lazily (open files keep it alive
// until they close); true when nothing is mounted there afterwards.
bool unmount(const std::filesystem::path& dir);

// Runs a shell command with a time limit; its exit status.
int shell_status(const std::string& command, int seconds = 60);

// "taz mount -f ARCHIVE POINT" running in the background of the test.
class Mounted {
 public:
  // Starts the mount and waits (up to 20 s) until it stands; ready() says
  // whether it did. extra goes before ARCHIVE.
  Mounted(const std::filesystem::path& archive, const std::filesystem::path& point,
          std::vector<std::string> extra = {});
  ~Mounted();
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return process_->pid(); }
  const std::filesystem::path& point() const { return point_; }
  std::filesystem::path operator/(const std::string& name) const { return point_ / name; }
  // Sends signal and collects the tool (waiting up to 20 s; then it is
  // killed and the outcome says so).
  ToolOutcome stop(int signal);
  // Waits up to 20 s for the tool to end by itself.
  ToolOutcome wait_for_exit();

 private:
  void watch();

  std::filesystem::path point_;
  std::unique_ptr<ToolProcess> process_;
  bool ready_ = false;
  bool collected_ = false;
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread watchdog_;
};

}  // namespace taz::test

#endif  // TAZ_TESTS_MOUNT_MOUNTED_H
