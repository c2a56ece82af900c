/*
 * Starts a program with fork and execve, its streams redirected, and collects its status and
 * output. The constructor builds the argument and environment arrays before the fork, and the
 * child then applies the setup in a fixed order and becomes the program. wait_until and wait both
 * reap the child and share reaped_ and status_, so a reaped pid is not waited for or signalled
 * again. The output files live in a temporary directory that the destructor removes, so the
 * outcome copies their text.
 */
#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace taz::test {

namespace {

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

Process::Process(const ProcessSetup& setup) {
  if (setup.program.empty()) throw std::invalid_argument("Process: no program");
  std::string base = (std::filesystem::temp_directory_path() / "taz-process-XXXXXX").string();
  // mkdtemp writes the chosen name over the XXXXXX in place, so base holds the real path only
  // after this call.
  if (mkdtemp(base.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = base;
  std::vector<std::string> args = {setup.program};
  args.insert(args.end(), setup.args.begin(), setup.args.end());
  std::vector<char*> argv;
  // argv points into the strings of args, which must not be changed or resized from here to
  // execve; envp depends on env_strings in the same way.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.push_back(*e);
  env_strings.insert(env_strings.end(), setup.env.begin(), setup.env.end());
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string in_path = setup.stdin_path.string();
  const std::string out_path =
      setup.stdout_path.empty() ? (dir_ / "out").string() : setup.stdout_path.string();
  const std::string err_path = (dir_ / "err").string();

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ > 0) return;
  // The child: only async-signal-safe calls from here on.
  const int in = setup.stdin_fd >= 0 ? setup.stdin_fd : open(in_path.c_str(), O_RDONLY);
  const int o = setup.stdout_fd >= 0 ? setup.stdout_fd
                                     : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int e = setup.stderr_fd >= 0 ? setup.stderr_fd
                                     : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A failed setup step ends the child with status 126 and a failed execve with 127; the parent
  // sees either as an ordinary exit_status.
  if (in < 0 || o < 0 || e < 0) _exit(126);
  dup2(in, 0);
  dup2(o, 1);
  dup2(e, 2);
  // The copies at 0, 1 and 2 are already made, so their originals from 3 up can close here too
  // unless keep_fds lists them.
  for (int fd = 3; fd < 1024; ++fd) {
    bool keep = false;
    for (int k : setup.keep_fds) keep = keep || k == fd;
    if (!keep) close(fd);
  }
  if (setup.parent_death_signal != 0 && prctl(PR_SET_PDEATHSIG, setup.parent_death_signal) != 0) {
    _exit(126);
  }
  // No core files from the signals a test sends.
  const struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  if (setup.umask) ::umask(*setup.umask);
  if (setup.address_space) {
    const struct rlimit limit = {*setup.address_space, *setup.address_space};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
  }
  // Groups go first, then the gid, and the uid last: once the uid is no longer root, the process
  // may not change the others.
  if (setup.as_nobody && geteuid() == 0 &&
      (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
    _exit(126);
  }
  execve(argv[0], argv.data(), envp.data());
  _exit(127);
}

Process::~Process() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool Process::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    // The program may have met the condition just before it ended, after the check above, so
    // ready() gets one last look.
    if (reaped_) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool Process::ends_within(std::chrono::milliseconds timeout) {
  // The condition never holds, so the loop stops only at the end of the process or at the timeout;
  // reaped_ tells which.
  wait_until([] { return false; }, timeout);
  return reaped_;
}

namespace {

// The sanitizer build says once per process that it follows stack switches
// (the member reader's) only in part: a line of the sanitizer's, not of the
// program, left out of what the program wrote.
std::string WithoutSanitizerNotes(std::string err) {
  const std::string note = "WARNING: ASan doesn't fully support makecontext/swapcontext";
  for (std::size_t at = err.find(note); at != std::string::npos; at = err.find(note)) {
    const std::size_t start = err.rfind('\n', at);
    const std::size_t line = start == std::string::npos ? 0 : start + 1;
    const std::size_t end = err.find('\n', at);
    // The whole line goes, with its newline: "a\n==1==WARNING...\nb\n" becomes "a\nb\n". Each pass
    // removes the note it found, so the loop ends.
    err.erase(line, end == std::string::npos ? std::string::npos : end + 1 - line);
  }
  return err;
}

}  // namespace

ProcessOutcome Process::wait() {
  if (!reaped_) {
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  ProcessOutcome outcome;
  if (WIFEXITED(status_)) outcome.exit_status = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) outcome.signal = WTERMSIG(status_);
  std::error_code error;
  // With stdout_fd or stdout_path set there is no such file, and out stays empty.
  if (std::filesystem::exists(dir_ / "out", error)) outcome.out = ReadText(dir_ / "out");
  if (std::filesystem::exists(dir_ / "err", error))
    outcome.err = WithoutSanitizerNotes(ReadText(dir_ / "err"));
  return outcome;
}

}  // namespace taz::test
