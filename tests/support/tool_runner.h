// Running the system's tools from tests: PATH lookup,
// shell commands, and the system's compress(1) as a fixture maker.
#ifndef TAZ_TESTS_SUPPORT_TOOL_RUNNER_H
#define TAZ_TESTS_SUPPORT_TOOL_RUNNER_H

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tar_builder.h"
#include "temp_dir.h"

namespace taz::test {

// Full path of a program found in PATH, or empty.
std::string FindTool(std::string_view name);
// Quotes text for the shell.
std::string ShellQuote(std::string_view text);
// Runs a command line with /bin/sh; returns its exit status (-1 when it did
// not exit normally).
int RunShell(const std::string& command);

// The bytes of a file, and a file of bytes; both throw std::runtime_error on
// failure.
Bytes ReadFileBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, const Bytes& bytes);

// The bytes compressed by the system's compress with -b bits, or nothing when
// compress is missing or fails.
std::optional<Bytes> CompressBytes(const Bytes& bytes, int bits = 16);

// A program run as a filter: its exit status and what it wrote to standard
// output.
struct FilterRun {
  int status = -1;
  Bytes output;
};
// Runs the tool found in PATH with the arguments (shell words) on input as
// its standard input; nothing when the tool is missing.
std::optional<FilterRun> RunAsFilter(std::string_view tool, std::string_view arguments,
                                     const Bytes& input);

}  // namespace taz::test

// Skips the test when the system's compress is missing; else assigns the
// compressed bytes to out.
#define TAZ_COMPRESS_OR_SKIP(out, bytes, bits)                          \
  do {                                                                  \
    auto taz_compressed_ = ::taz::test::CompressBytes((bytes), (bits)); \
    if (!taz_compressed_) GTEST_SKIP() << "compress(1) not in PATH";    \
    (out) = std::move(*taz_compressed_);                                \
  } while (0)

#endif  // TAZ_TESTS_SUPPORT_TOOL_RUNNER_H
