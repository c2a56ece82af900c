#include "tool_process.h"

#include <sys/stat.h>
#include <unistd.h>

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

ProcessSetup ProcessOf(const ToolSetup& tool) {
  ProcessSetup setup;
  setup.argv = {TAZ_TOOL_PATH, "--filter", TAZ_FILTER_PATH};
  setup.argv.insert(setup.argv.end(), tool.args.begin(), tool.args.end());
  setup.stdout_fd = tool.stdout_fd;
  setup.stderr_fd = tool.stderr_fd;
  setup.keep_fds = tool.keep_fds;
  setup.as_nobody = tool.as_nobody;
  setup.umask = tool.umask;
  setup.address_space = tool.address_space;
  setup.env = tool.env;
  return setup;
}

}  // namespace

ToolProcess::ToolProcess(const ToolSetup& setup) : Process(ProcessOf(setup)) {}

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
