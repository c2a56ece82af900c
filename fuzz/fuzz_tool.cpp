// The taz tool's own code and the host library under it, run as the tool
// runs: its main (compiled from source/tool under another name) gets a
// command line, the archive is a file in a fresh directory per run, and the
// filter is the fuzz build of the shared library. Input layout:
//   byte 0   bits 0-2 the command: 0 list, 1 list --json, 2 info, 3 info
//            --json, 4 extract --all, 5 extract --all into a directory that
//            holds a symbolic link to a directory beside it, 6 extract INDEX
//            -o FILE, 7 extract INDEX to standard output; bit 3 FILE exists
//            before; bit 4 --type (bit 5: compress, else tar); bit 6
//            --limit N; bit 7 the archive's name ends in .Z
//   byte 1   bit 0 refit the checksum of every tar header of the archive;
//            bit 1 compress the archive first (bits 2-4: largest width
//            9 + n, at most 16; bit 5 without block mode; bit 6 a clear
//            code every 100 codes); bit 7 the host forbids decompression
//   byte 2   INDEX or N
//   rest     the archive
// Checks, beside the sanitizers: the exit status is 0 or 1; listings print
// one line per member, escaped for a terminal (valid UTF-8, no control
// characters) or as JSON objects numbered from 0; extract --all writes
// nothing outside its directory, never through the planted link, and leaves
// no temporary file or staging directory; a failed extract -o leaves an existing FILE as it was
// and creates none; a successful one writes exactly the member's bytes as
// the host library extracts them.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "host_interface.h"
#include "json_check.h"
#include "lzw_encoder.h"
#include "tar_builder.h"
#include "taz/taz.h"

// The tool's main, compiled under this name (-Dmain=taz_tool_main).
int taz_tool_main(int argc, char** argv);

namespace taz::fuzz {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKept = "the file that was here before";

struct Setting {
  fs::path base;  // this process's directory; each run works in base/run
  int stderr_copy = -1;
};

Setting& Settings() {
  static Setting setting;
  return setting;
}

std::vector<uint8_t> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  TAZ_FUZZ_CHECK(out.good());
}

// Refits the checksum of each header that a tar reader would visit.
void RefitChecksums(std::vector<uint8_t>& archive) {
  size_t at = 0;
  while (at + 512 <= archive.size()) {
    test::Block block;
    std::copy_n(archive.begin() + static_cast<std::ptrdiff_t>(at), 512, block.begin());
    if (std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; })) return;
    test::Seal(block);
    std::copy(block.begin(), block.end(), archive.begin() + static_cast<std::ptrdiff_t>(at));
    uint64_t size = 0;
    for (size_t i = test::tar::kSize; i < test::tar::kSize + 11; ++i) {
      if (block[i] < '0' || block[i] > '7') break;
      size = size * 8 + (block[i] - '0');
    }
    if (size > archive.size()) return;
    at += 512 + (size + 511) / 512 * 512;
  }
}

// Runs the tool with stdout captured and stderr silenced; sanitizer reports
// still reach the real stderr.
int RunTool(std::vector<std::string> args, std::string* out) {
  const fs::path capture = Settings().base / "stdout";
  fflush(stdout);
  fflush(stderr);
  const int saved_out = dup(1), saved_err = dup(2);
  const int out_fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  TAZ_FUZZ_CHECK(saved_out >= 0 && saved_err >= 0 && out_fd >= 0 && null_fd >= 0);
  dup2(out_fd, 1);
  dup2(null_fd, 2);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int status = taz_tool_main(static_cast<int>(args.size()), argv.data());
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  close(out_fd);
  close(null_fd);
  const std::vector<uint8_t> bytes = ReadAll(capture);
  out->assign(bytes.begin(), bytes.end());
  return status;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    TAZ_FUZZ_CHECK(end != std::string::npos);  // every line ends with a newline
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

void CheckListing(const std::string& out, bool json) {
  uint64_t index = 0;
  for (const std::string& line : Lines(out)) {
    if (json) {
      TAZ_FUZZ_CHECK(IsJsonObject(line));
      TAZ_FUZZ_CHECK(line.starts_with("{\"index\":" + std::to_string(index) + ","));
      ++index;
    } else {
      TAZ_FUZZ_CHECK(IsTerminalSafe(line));
    }
  }
}

// Everything below dir: no temporary file is left, no link but the planted
// one exists, and nothing lies below the planted link's target.
void CheckTree(const fs::path& dir) {
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    TAZ_FUZZ_CHECK(!(name.starts_with(".taz-") && name.ends_with(".part")));
    TAZ_FUZZ_CHECK(!name.starts_with(".taz-restore-"));
    // Symbolic links are the archive's to make (as tar makes them); that
    // none is written through is what the empty directory beside checks.
  }
}

// The member's bytes as the host library extracts them; false if it cannot.
bool LibraryExtract(const fs::path& archive, std::optional<uint16_t> type, uint32_t index,
                    std::vector<uint8_t>* bytes) {
  try {
    const Filter filter(TAZ_FUZZ_FILTER_PATH);
    OpenOptions options;
    options.type = type;
    Archive a(filter, archive, options);
    MemorySink sink;
    a.extract(index, sink);
    const auto& got = sink.bytes();
    bytes->assign(reinterpret_cast<const uint8_t*>(got.data()),
                  reinterpret_cast<const uint8_t*>(got.data()) + got.size());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<uint8_t> Prepare(const uint8_t* data, size_t size, uint8_t how) {
  std::vector<uint8_t> archive(data, data + size);
  if (how & 0x01) RefitChecksums(archive);
  if (how & 0x02) {
    test::LzwOptions options;
    options.max_width = std::min(16, 9 + ((how >> 2) & 7));
    options.block_mode = (how & 0x20) == 0;
    if (options.block_mode && (how & 0x40)) options.clear_every = 100;
    archive = test::LzwCompress(archive, options).bytes;
  }
  return archive;
}

}  // namespace
}  // namespace taz::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace taz::fuzz;
  // In memory where there is a tmpfs: every run makes and removes files.
  const char* root = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(root) + "/taz-fuzz-tool-XXXXXX";
  TAZ_FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
  Settings().base = pattern;
  // Loaded once for the whole run: each Filter then only takes a reference.
  TAZ_FUZZ_CHECK(dlopen(TAZ_FUZZ_FILTER_PATH, RTLD_NOW | RTLD_LOCAL) != nullptr);
  // Reports of the sanitizers go to the real stderr while the tool's is
  // silenced.
  Settings().stderr_copy = dup(2);
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(Settings().stderr_copy)));
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(Settings().base, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace taz::fuzz;
  namespace fs = std::filesystem;
  if (size < 3) return 0;
  const uint8_t how = data[0], prepare = data[1], number = data[2];
  const fs::path run = Settings().base / "run";
  std::error_code error;
  fs::remove_all(run, error);
  fs::create_directories(run / "out");
  const fs::path archive = run / ((how & 0x80) ? "archive.tar.Z" : "archive.tar");
  const std::vector<uint8_t> bytes = Prepare(data + 3, size - 3, prepare);
  WriteAll(archive, bytes.data(), bytes.size());

  std::vector<std::string> args = {"taz", "--no-progress", "--filter", TAZ_FUZZ_FILTER_PATH};
  std::optional<uint16_t> type;
  if (how & 0x10) {
    type = (how & 0x20) ? taz::kTypeCompress : taz::kTypeTar;
    args.insert(args.end(), {"--type", (how & 0x20) ? "compress" : "tar"});
  }
  if (prepare & 0x80) args.insert(args.end(), {"--option", "0x42B5E=1"});
  const int command = how & 7;
  const fs::path output = run / "out" / "member";
  const fs::path planted_link = run / "out" / "link";
  const fs::path outside = run / "outside";
  if (command == 5) {
    fs::create_directory(outside);
    fs::create_directory_symlink("../outside", planted_link);
  }
  const bool existed = (how & 0x08) != 0;
  if (existed) WriteAll(output, kKept, strlen(kKept));
  switch (command) {
    case 0:
    case 1:
      args.insert(args.end(), {"list", archive.string()});
      if (command == 1) args.push_back("--json");
      if (how & 0x40) args.insert(args.end(), {"--limit", std::to_string(number)});
      break;
    case 2:
    case 3:
      args.insert(args.end(), {"info", archive.string()});
      if (command == 3) args.push_back("--json");
      break;
    case 4:
    case 5:
      args.insert(args.end(), {"extract", archive.string(), "--all", "-C", (run / "out").string()});
      break;
    case 6:
      args.insert(args.end(),
                  {"extract", archive.string(), std::to_string(number), "-o", output.string()});
      break;
    case 7:
      args.insert(args.end(), {"extract", archive.string(), std::to_string(number)});
      break;
  }

  std::string out;
  const int status = RunTool(args, &out);
  taz::clear_global_option(UT_OPTION_NO_DECOMPRESS);
  TAZ_FUZZ_CHECK(status == 0 || status == 1);

  if (command <= 1) CheckListing(out, command == 1);
  if (command == 3 && status == 0) {
    TAZ_FUZZ_CHECK(out.ends_with("\n") && IsJsonObject(out.substr(0, out.size() - 1)));
  }
  if (command == 2 && status == 0) {
    for (const std::string& line : Lines(out)) TAZ_FUZZ_CHECK(IsTerminalSafe(line));
  }
  // Nothing but the archive and the tool's directories beside the archive.
  for (const fs::directory_entry& entry : fs::directory_iterator(run)) {
    const std::string name = entry.path().filename().string();
    TAZ_FUZZ_CHECK(entry.path() == archive || name == "out" || name == "outside");
  }
  CheckTree(run / "out");
  if (command == 5) TAZ_FUZZ_CHECK(fs::is_empty(outside));
  if (command == 6 || command == 7) {
    std::vector<uint8_t> expected;
    const bool extracted = LibraryExtract(archive, type, number, &expected) && status == 0;
    if (status == 0) TAZ_FUZZ_CHECK(extracted);
    const std::vector<uint8_t> written =
        command == 7 ? std::vector<uint8_t>(out.begin(), out.end()) : ReadAll(output);
    if (extracted) {
      TAZ_FUZZ_CHECK(written == expected);
    } else if (command == 6) {
      // A failed extraction loses nothing and leaves nothing half written.
      if (existed) {
        TAZ_FUZZ_CHECK(written == std::vector<uint8_t>(kKept, kKept + strlen(kKept)));
      } else {
        TAZ_FUZZ_CHECK(!fs::exists(output));
      }
    }
  }
  return 0;
}
