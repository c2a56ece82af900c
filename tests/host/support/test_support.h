// Fixtures shared by the host and tool tests: temporary directories, tar
// archives built byte by byte, the system's compress, and running programs.
#ifndef TAZ_TESTS_HOST_SUPPORT_TEST_SUPPORT_H
#define TAZ_TESTS_HOST_SUPPORT_TEST_SUPPORT_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace taz::test {

// One member of a hand-built archive.
struct TarMember {
  std::string name;
  std::string data;
  std::uint32_t mtime = 1000000000;
  char type = '0';
  std::string prefix;  // POSIX name prefix
  std::string owner = "alice";
  std::string group = "staff";
  std::uint32_t uid = 1000;
  std::uint32_t gid = 50;
};

// A 512-byte header with a correct checksum. posix writes the "ustar\0"
// magic (owner and group names, prefix); otherwise an old-style header.
std::string tar_header(const TarMember& member, bool posix);
// Headers and data of the members followed by the two zero blocks.
std::string tar_archive(const std::vector<TarMember>& members, bool posix = true);

// The bytes compressed by the system's compress(1) with the given -b bits.
std::string compress_bytes(const std::string& bytes, int bits = 16);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// The members written in dir as an archive, compressed ("a.tar.Z") or plain
// ("a.tar"); returns its path.
std::filesystem::path write_archive(const std::filesystem::path& dir,
                                    const std::vector<TarMember>& members, bool compressed);

// Deterministic filler of any length, different for each seed.
std::string pattern(std::size_t size, unsigned seed);

struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};
// Runs program with args, stdin from stdin_path (default /dev/null); stdout
// goes to stdout_path when it is given (the result's out is then empty).
RunResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
              const std::filesystem::path& stdout_path = {},
              const std::filesystem::path& stdin_path = {});

// A FIFO at path that a thread of its own fills with bytes, as the program
// before a reader in a shell pipe would: it waits for a reader to open the
// FIFO, writes until all is written or the reader has gone, and counts what
// it wrote. The FIFO is removed at destruction.
class FifoWriter {
 public:
  FifoWriter(std::filesystem::path path, std::string bytes);
  ~FifoWriter();
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }
  // Waits until the writing has ended; the number of bytes the reader took
  // (or the pipe holds).
  std::size_t written();

 private:
  std::filesystem::path path_;
  std::string bytes_;
  std::size_t written_ = 0;
  std::thread thread_;
};
// Runs a shell command line and fails the test when it does not succeed.
void shell(const std::string& command);

}  // namespace taz::test

#endif  // TAZ_TESTS_HOST_SUPPORT_TEST_SUPPORT_H
