/*
 * Runs installed programs on bytes held in memory by passing the data through files. CompressBytes
 * and RunAsFilter take the same path: FindTool locates the program, a TempDir receives the input
 * as "in", RunShell runs a command line with redirections, and "out" is read back before the
 * TempDir is destroyed. A missing tool gives nullopt, while a file that cannot be opened throws.
 */
#include "tool_runner.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "process.h"

namespace taz::test {

std::string FindTool(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry, which a shell takes as the current directory, is passed over.
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoting closes, adds an escaped quote
      // and opens again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

int RunShell(const std::string& command) {
  ProcessSetup setup;
  setup.program = "/bin/sh";
  setup.args = {"-c", command};
  setup.stdout_fd = STDOUT_FILENO;  // the command's output shows in the test's log
  setup.stderr_fd = STDERR_FILENO;
  return RunProcess(setup).exit_status;
}

Bytes ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state, so this one check covers it too.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::optional<Bytes> CompressBytes(const Bytes& bytes, int bits) {
  std::string compress = FindTool("compress");
  if (compress.empty()) return std::nullopt;
  TempDir dir;
  WriteBytes(dir / "in", bytes);
  // -f: compress also when the output is not smaller.
  std::string command = ShellQuote(compress) + " -c -f -b " + std::to_string(bits) + " < " +
                        ShellQuote((dir / "in").string()) + " > " +
                        ShellQuote((dir / "out").string());
  int status = RunShell(command);
  // compress exits with 2 when the output is larger than the input.
  if (status != 0 && status != 2) return std::nullopt;
  return ReadFileBytes((dir / "out").string());
}

std::optional<FilterRun> RunAsFilter(std::string_view tool, std::string_view arguments,
                                     const Bytes& input) {
  const std::string program = FindTool(tool);
  if (program.empty()) return std::nullopt;
  TempDir dir;
  WriteBytes(dir / "in", input);
  // Only the program and the paths are quoted; the arguments stay bare so that the shell splits
  // them into words.
  const std::string command = ShellQuote(program) + " " + std::string(arguments) + " < " +
                              ShellQuote((dir / "in").string()) + " > " +
                              ShellQuote((dir / "out").string()) + " 2> /dev/null";
  FilterRun run;
  // Unlike in CompressBytes, a failing status is handed back together with the output instead of
  // becoming nullopt.
  run.status = RunShell(command);
  run.output = ReadFileBytes((dir / "out").string());
  return run;
}

}  // namespace taz::test
