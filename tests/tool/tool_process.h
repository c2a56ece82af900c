// The taz tool run as a child process with what a test needs to arrange: its
// standard streams on chosen descriptors, another user, a umask, extra
// environment, and signals sent while it runs.
#ifndef TAZ_TESTS_TOOL_TOOL_PROCESS_H
#define TAZ_TESTS_TOOL_TOOL_PROCESS_H

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "test_support.h"

namespace taz::test {

// Runs the tool to the end with "--filter PATH" before args; its standard
// output goes to out when that is given (the result's out is then empty).
RunResult taz_run(const std::vector<std::string>& args, const std::filesystem::path& out = {});

// The tool's run: args are its arguments after "--filter PATH", and program
// is left empty (the built tool, or a copy that nobody can reach).
using ToolSetup = ProcessSetup;

using ToolOutcome = ProcessOutcome;

// The tool started with "--filter PATH" before the setup's args.
class ToolProcess : public Process {
 public:
  explicit ToolProcess(const ToolSetup& setup);
};

inline ToolOutcome run_tool(const ToolSetup& setup) { return ToolProcess(setup).wait(); }

// Why the tool cannot be run as nobody here, or empty when it can. When the
// test runs as root and nobody cannot reach the build tree (a checkout below
// /root, or below a folder made with mkdtemp), a run with as_nobody uses a
// copy of the tool, the host library and the filter in a folder of /tmp that
// every user may enter; this says why, when even that copy cannot be run.
std::string nobody_cannot_run_the_tool();

// Whether the descriptors of pid include a file below dir (a temporary file
// being written, unnamed ones too).
bool has_file_open_in(pid_t pid, const std::filesystem::path& dir);

// A tar archive of one member of size bytes of zeros, as a sparse file: big
// enough that extracting it takes seconds, yet taking no room on disk.
void write_sparse_tar(const std::filesystem::path& path, const std::string& name,
                      std::uint64_t size);

// A pseudo-terminal for the tool, raw so that what it writes arrives
// unchanged, width columns wide. The tool gets slave; the test reads master.
struct Terminal {
  explicit Terminal(unsigned short width);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  // Closes the tool's side (the test's copy), so that reading master ends
  // once the tool has gone.
  void close_slave();
  int master = -1;
  int slave = -1;
};

}  // namespace taz::test

#endif  // TAZ_TESTS_TOOL_TOOL_PROCESS_H
