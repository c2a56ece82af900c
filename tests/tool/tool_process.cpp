/*
 * Starts the taz tool in child processes with the filter's path put before the caller's arguments,
 * and supplies test aids: a huge sparse archive, a pseudo-terminal and a look at another process's
 * open descriptors. A ToolProcess first passes its setup through ProcessOf, which picks the built
 * tool or, for a run as nobody under root, the paths held by one NobodyTool that the whole test
 * process shares. That object is made on first use, may copy the tool and its libraries to /tmp,
 * and removes the copy when it is destroyed at normal exit. nobody_cannot_run_the_tool reads the
 * same object.
 */
#include "tool_process.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "tar_builder.h"
#include "test_support.h"

namespace taz::test {

RunResult taz_run(const std::vector<std::string>& args, const std::filesystem::path& out) {
  std::vector<std::string> all = {"--filter", TAZ_FILTER_PATH};
  all.insert(all.end(), args.begin(), args.end());
  return run(TAZ_TOOL_PATH, all, out);
}

namespace {
namespace fs = std::filesystem;

// Whether nobody may run program with the filter at filter: both reachable.
bool nobody_reaches(const fs::path& program, const fs::path& filter) {
  // The check runs in a child because giving up root cannot be undone, and the test process has to
  // stay root.
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The order matters: once the uid is no longer 0, the groups and the gid can no longer be
    // changed. The parent treats this 2 like the 1 below, as not reachable.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    // access() judges by the real ids, which setgid and setuid change too when called by root, and
    // it also needs search permission on each parent folder.
    _exit(access(program.c_str(), X_OK) == 0 && access(filter.c_str(), R_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The tool as nobody runs it: the build's own files, or a copy of them.
class NobodyTool {
 public:
  NobodyTool() {
    tool_ = TAZ_TOOL_PATH;
    filter_ = TAZ_FILTER_PATH;
    // Without root ProcessOf ignores as_nobody, so the build's own paths serve.
    if (geteuid() != 0 || nobody_reaches(tool_, filter_)) return;
    char base[] = "/tmp/taz-nobody-XXXXXX";
    if (mkdtemp(base) == nullptr) {
      why_ = "nobody cannot reach the build tree, and no folder for a copy could be made";
      return;
    }
    copy_ = base;
    std::error_code error;
    const fs::path libs = fs::path(TAZ_FILTER_PATH).parent_path();
    fs::create_directories(copy_ / "bin", error);
    if (!error) fs::create_directories(copy_ / "lib", error);
    if (!error) fs::copy_file(TAZ_TOOL_PATH, copy_ / "bin" / "taz", error);
    // The filter and the host library (libtaz_host.so and its versioned names).
    for (const auto& entry : fs::directory_iterator(libs, error)) {
      // A name such as libtaz_host.so.1 has the extension ".1", so it passes by the ".so." search
      // and not by its extension; a libx.a fails both tests.
      if (error || !entry.path().filename().string().starts_with("lib")) continue;
      if (entry.path().extension() != ".so" &&
          entry.path().filename().string().find(".so.") == std::string::npos) {
        continue;
      }
      // Links stay links, so a relative link to a versioned name finds its target under the same
      // name in the copy.
      fs::copy(entry.path(), copy_ / "lib" / entry.path().filename(),
               fs::copy_options::copy_symlinks, error);
      if (error) break;
    }
    // mkdtemp makes its folder 0700, which nobody cannot enter. 0777 less the two write bits gives
    // 0755.
    for (const fs::path& dir : {copy_, copy_ / "bin", copy_ / "lib"}) {
      if (!error)
        fs::permissions(dir, fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write,
                        error);
    }
    tool_ = copy_ / "bin" / "taz";
    filter_ = copy_ / "lib" / fs::path(TAZ_FILTER_PATH).filename();
    library_path_ = "LD_LIBRARY_PATH=" + (copy_ / "lib").string();
    if (error || !nobody_reaches(tool_, filter_)) {
      why_ = "nobody can reach neither the build tree nor a copy of the tool in " + copy_.string();
    }
  }
  ~NobodyTool() {
    std::error_code ignored;
    // An empty copy_ means that the build's own files are in use, so nothing is removed.
    if (!copy_.empty()) fs::remove_all(copy_, ignored);
  }
  const fs::path& tool() const { return tool_; }
  const fs::path& filter() const { return filter_; }
  // "LD_LIBRARY_PATH=..." for the copy, else empty.
  const std::string& library_path() const { return library_path_; }
  const std::string& why() const { return why_; }

 private:
  fs::path tool_;
  fs::path filter_;
  fs::path copy_;
  std::string library_path_;
  std::string why_;
};

const NobodyTool& nobody_tool() {
  static const NobodyTool tool;
  return tool;
}

// Keeps the other settings of the caller and replaces the program and the arguments. The caller's
// arguments are appended from tool, since setup.args has just been overwritten.
ProcessSetup ProcessOf(const ToolSetup& tool) {
  ProcessSetup setup = tool;
  const bool nobody = tool.as_nobody && geteuid() == 0;
  setup.program = nobody ? nobody_tool().tool().string() : TAZ_TOOL_PATH;
  setup.args = {"--filter", nobody ? nobody_tool().filter().string() : TAZ_FILTER_PATH};
  setup.args.insert(setup.args.end(), tool.args.begin(), tool.args.end());
  if (nobody && !nobody_tool().library_path().empty()) {
    setup.env.push_back(nobody_tool().library_path());
  }
  return setup;
}

}  // namespace

std::string nobody_cannot_run_the_tool() { return nobody_tool().why(); }

ToolProcess::ToolProcess(const ToolSetup& setup) : Process(ProcessOf(setup)) {}

bool has_file_open_in(pid_t pid, const std::filesystem::path& dir) {
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    std::error_code link_error;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_error).string();
    // The added slash keeps /tmp/ab from matching /tmp/a. An unnamed file still shows a path below
    // its folder, with a suffix. If the process has gone, the loop has no entries and the answer
    // is false.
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
  // Header, data rounded up to whole blocks, and two zero blocks as the end: size 1000 gives 512 +
  // 1024 + 1024 = 2560. truncate adds the zeros as a hole.
  const std::uint64_t total = 512 + (size + 511) / 512 * 512 + 1024;
  if (truncate(path.c_str(), static_cast<off_t>(total)) != 0) {
    throw std::runtime_error("cannot extend " + path.string());
  }
}

Terminal::Terminal(unsigned short width) {
  // O_NOCTTY keeps the terminal from becoming the test's controlling terminal.
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) throw std::runtime_error("cannot open the pseudo-terminal");
  struct termios mode {};
  tcgetattr(slave, &mode);
  // Raw mode turns off output processing, which would otherwise make "\r\n" of each "\n".
  cfmakeraw(&mode);
  tcsetattr(slave, TCSANOW, &mode);
  struct winsize size {};
  size.ws_col = width;
  size.ws_row = 24;
  ioctl(slave, TIOCSWINSZ, &size);
}

Terminal::~Terminal() {
  close_slave();
  if (master >= 0) close(master);
}

void Terminal::close_slave() {
  if (slave >= 0) close(slave);
  // With -1 here a second call, such as the destructor's, closes nothing.
  slave = -1;
}

}  // namespace taz::test
