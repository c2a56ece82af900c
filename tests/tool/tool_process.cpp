#include "tool_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "tar_builder.h"
#include "test_support.h"

extern char** environ;

namespace taz::test {

RunResult taz_run(const std::vector<std::string>& args, const std::filesystem::path& out) {
  std::vector<std::string> all = {"--filter", TAZ_FILTER_PATH};
  all.insert(all.end(), args.begin(), args.end());
  return run(TAZ_TOOL_PATH, all, out);
}

ToolProcess::ToolProcess(const ToolSetup& setup) {
  char base[] = "/tmp/taz-tool-XXXXXX";
  if (mkdtemp(base) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = base;
  std::vector<std::string> args = {TAZ_TOOL_PATH, "--filter", TAZ_FILTER_PATH};
  args.insert(args.end(), setup.args.begin(), setup.args.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.push_back(*e);
  env_strings.insert(env_strings.end(), setup.env.begin(), setup.env.end());
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = (dir_ / "out").string();
  const std::string err = (dir_ / "err").string();

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ > 0) return;
  // The child: only async-signal-safe calls from here on.
  const int in = open("/dev/null", O_RDONLY);
  const int o =
      setup.stdout_fd >= 0 ? setup.stdout_fd : open(out.c_str(), O_WRONLY | O_CREAT, 0644);
  const int e =
      setup.stderr_fd >= 0 ? setup.stderr_fd : open(err.c_str(), O_WRONLY | O_CREAT, 0644);
  if (in < 0 || o < 0 || e < 0) _exit(126);
  dup2(in, 0);
  dup2(o, 1);
  dup2(e, 2);
  for (int fd = 3; fd < 1024; ++fd) {
    bool keep = false;
    for (int k : setup.keep_fds) keep = keep || k == fd;
    if (!keep) close(fd);
  }
  if (setup.umask) ::umask(*setup.umask);
  if (setup.address_space) {
    const struct rlimit limit = {*setup.address_space, *setup.address_space};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
  }
  if (setup.as_nobody && geteuid() == 0 &&
      (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
    _exit(126);
  }
  execve(argv[0], argv.data(), envp.data());
  _exit(127);
}

ToolProcess::~ToolProcess() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool ToolProcess::wait_until(const std::function<bool()>& ready,
                             std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    if (reaped_) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

ToolOutcome ToolProcess::wait() {
  if (!reaped_) {
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  ToolOutcome outcome;
  if (WIFEXITED(status_)) outcome.exit_status = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) outcome.signal = WTERMSIG(status_);
  std::error_code error;
  if (std::filesystem::exists(dir_ / "out", error)) outcome.out = read_file(dir_ / "out");
  if (std::filesystem::exists(dir_ / "err", error)) outcome.err = read_file(dir_ / "err");
  return outcome;
}

bool has_file_open_in(pid_t pid, const std::filesystem::path& dir) {
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    std::error_code link_error;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_error).string();
    if (!link_error && target.starts_with(dir.string() + "/")) return true;
  }
  return false;
}

void write_sparse_tar(const std::filesystem::path& path, const std::string& name,
                      std::uint64_t size) {
  TarEntry entry;
  entry.name = name;
  entry.size = size;
  entry.magic = kUstarMagic;
  const Block header = HeaderBlock(entry);
  write_file(path, std::string(header.begin(), header.end()));
  const std::uint64_t total = 512 + (size + 511) / 512 * 512 + 1024;
  if (truncate(path.c_str(), static_cast<off_t>(total)) != 0) {
    throw std::runtime_error("cannot extend " + path.string());
  }
}

}  // namespace taz::test
