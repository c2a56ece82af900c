// Running a program from a test, the one way the suites start processes:
// its standard streams on chosen descriptors or files, another user, a
// umask, a memory limit, extra environment; the test may act while it runs
// (send signals, look at its open files) and then collects it.
#ifndef TAZ_TESTS_SUPPORT_PROCESS_H
#define TAZ_TESTS_SUPPORT_PROCESS_H

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace taz::test {

struct ProcessSetup {
  std::string program;            // the program's path, its argv[0]
  std::vector<std::string> args;  // the arguments after it
  std::filesystem::path stdin_path = "/dev/null";
  int stdin_fd = -1;  // a descriptor for standard input instead (a terminal, a pipe)
  // Standard output and error: a descriptor the child gets as it is, else a
  // file (stdout_path when given, else one of the process's own whose text
  // the outcome holds).
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::filesystem::path stdout_path;
  std::vector<int> keep_fds;  // more descriptors the child inherits, as they are
  bool as_nobody = false;     // when the test runs as root: uid and gid 65534
  std::optional<mode_t> umask;
  std::optional<rlim_t> address_space;  // a limit on the child's memory, in bytes
  std::vector<std::string> env;         // "NAME=value", added to the test's own
  int parent_death_signal = 0;          // sent to the child when the test ends (0: none)
};

struct ProcessOutcome {
  int exit_status = -1;  // -1 when it did not exit
  int signal = 0;        // the signal that ended it, if one did
  std::string out;       // what it wrote to standard output, when that was its own file
  std::string err;       // likewise for standard error
};

// A started program; wait() collects it. A process not collected is killed
// at destruction.
class Process {
 public:
  explicit Process(const ProcessSetup& setup);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Polls (every millisecond, up to the timeout) until ready() holds or the
  // process has ended; returns whether ready() held.
  bool wait_until(const std::function<bool()>& ready,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Whether the process ends within the timeout.
  bool ends_within(std::chrono::milliseconds timeout);
  ProcessOutcome wait();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::filesystem::path dir_;  // where its own output files are
};

inline ProcessOutcome RunProcess(const ProcessSetup& setup) { return Process(setup).wait(); }

}  // namespace taz::test

#endif  // TAZ_TESTS_SUPPORT_PROCESS_H
