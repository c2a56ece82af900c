/*
 * Builds tar archives and filler text in memory, moves them to and from disk, and runs programs.
 * write_archive chains the steps: tar_archive joins headers and padded data, compress_bytes packs
 * the result if asked, and write_file stores it. FifoWriter shares written_ between its thread and
 * the caller without a lock, so the count is read only after a join.
 */
#include "test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "process.h"
#include "tar_builder.h"
#include "tool_runner.h"

namespace taz::test {

std::string tar_header(const TarMember& member, bool posix) {
  TarEntry entry;
  entry.name = member.name;
  entry.type = member.type;
  entry.uid = member.uid;
  entry.gid = member.gid;
  entry.size = member.data.size();
  entry.mtime = member.mtime;
  // Without posix, the member's owner, group and prefix are dropped and the entry keeps its
  // defaults.
  if (posix) {
    entry.magic = kUstarMagic;
    entry.owner = member.owner;
    entry.group = member.group;
    entry.prefix = member.prefix;
  }
  const Block block = HeaderBlock(entry);
  return std::string(block.begin(), block.end());
}

std::string tar_archive(const std::vector<TarMember>& members, bool posix) {
  std::string archive;
  for (const TarMember& member : members) {
    archive += tar_header(member, posix);
    archive += member.data;
    // Pads data to a whole block: 700 bytes get 324 zeros. The outer % 512 keeps empty data, or
    // exactly 512 bytes, from gaining an extra block.
    archive.append((512 - member.data.size() % 512) % 512, '\0');
  }
  archive.append(1024, '\0');
  return archive;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::filesystem::path write_archive(const std::filesystem::path& dir,
                                    const std::vector<TarMember>& members, bool compressed) {
  const std::string tar = tar_archive(members);
  const auto path = dir / (compressed ? "a.tar.Z" : "a.tar");
  write_file(path, compressed ? compress_bytes(tar) : tar);
  return path;
}

std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 12345;
  for (char& c : bytes) {
    // Unsigned arithmetic wraps at 32 bits, so a seed gives the same bytes on every run. The low
    // bits of such a generator repeat quickly, hence the shift by 16. Seed 0 gives state
    // 3554416254, then 54236 % 11 = 6, which is 'g'.
    state = state * 1103515245u + 12345;
    c = static_cast<char>("abcdefghij\n"[(state >> 16) % 11]);
  }
  return bytes;
}

RunResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
              const std::filesystem::path& stdout_path, const std::filesystem::path& stdin_path) {
  ProcessSetup setup;
  setup.program = program.string();
  setup.args = args;
  if (!stdin_path.empty()) setup.stdin_path = stdin_path;
  setup.stdout_path = stdout_path;
  const ProcessOutcome outcome = RunProcess(setup);
  // Status 127 with nothing on stderr is taken as a failed start; with error text it is returned
  // as the program's own result.
  if (outcome.exit_status == 127 && outcome.err.empty()) {
    throw std::runtime_error("cannot run " + program.string());
  }
  return RunResult{outcome.exit_status, outcome.out, outcome.err};
}

FifoWriter::FifoWriter(std::filesystem::path path, std::string bytes)
    : path_(std::move(path)), bytes_(std::move(bytes)) {
  // The FIFO is made before the thread starts, so a reader can open the path as soon as the
  // constructor returns.
  if (mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  thread_ = std::thread([this] {
    // A reader that goes early makes write fail with EPIPE, not end the test.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    // Blocks until a reader opens the FIFO.
    const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    while (written_ < bytes_.size()) {
      // write may take less than the piece offered, so written_ advances by what was accepted and
      // the next round resumes there.
      const std::size_t piece = std::min<std::size_t>(bytes_.size() - written_, 65536);
      const ssize_t n = write(fd, bytes_.data() + written_, piece);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written_ += static_cast<std::size_t>(n);
    }
    close(fd);
  });
}

FifoWriter::~FifoWriter() {
  // A writer still waiting for a reader, or blocked on a full pipe, is let go
  // by a reader that comes and goes at once.
  const int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) close(fd);
  // written() may have joined already, and joining twice would throw. The unlink comes last
  // because the open above needs the path.
  if (thread_.joinable()) thread_.join();
  unlink(path_.c_str());
}

std::size_t FifoWriter::written() {
  // Blocks until the writer ends, so a reader must drain or close the FIFO first. Later calls skip
  // the join and return the same count.
  if (thread_.joinable()) thread_.join();
  return written_;
}

void shell(const std::string& command) {
  if (RunShell(command) != 0) throw std::runtime_error("command failed: " + command);
}

std::string compress_bytes(const std::string& bytes, int bits) {
  const std::optional<Bytes> compressed = CompressBytes(ToBytes(bytes), bits);
  if (!compressed) throw std::runtime_error("compress -b " + std::to_string(bits) + " failed");
  return std::string(compressed->begin(), compressed->end());
}

}  // namespace taz::test
