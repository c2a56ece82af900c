#include "file_kind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "fd.h"

namespace taz::tool {
namespace {

struct Magic {
  std::string_view bytes;
  const char* kind;
};

constexpr const char* kDecompress = "-compressed; decompress it first";

constexpr Magic kMagics[] = {
    {{"\x1f\x8b", 2}, "gzip"},
    {"BZh", "bzip2"},
    {{"\xfd"
      "7zXZ\x00",
      6},
     "xz"},
    {{"\x28\xb5\x2f\xfd", 4}, "zstd"},
    // A local file header, the end record of an empty archive, a split mark.
    {"PK\x03\x04", nullptr},
    {"PK\x05\x06", nullptr},
    {"PK\x07\x08", nullptr},
};

// The entry of kMagics that starts the regular file at path. Only a regular
// file: reading a pipe again would take bytes from it.
const Magic* magic_of(const std::string& path) {
  const Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (fd.get() < 0 || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  char head[8] = {};
  const ssize_t n = pread(fd.get(), head, sizeof head, 0);
  if (n <= 0) return nullptr;
  const std::string_view got(head, static_cast<std::size_t>(n));
  for (const Magic& magic : kMagics) {
    if (got.starts_with(magic.bytes)) return &magic;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> foreign_kind(const std::string& path) {
  const Magic* magic = magic_of(path);
  if (magic == nullptr) return std::nullopt;
  if (magic->kind == nullptr) return "the file is a zip archive, which taz does not read";
  return std::string("the file is ") + magic->kind + kDecompress;
}

std::optional<std::string> foreign_compressor(const std::string& path) {
  const Magic* magic = magic_of(path);
  if (magic == nullptr || magic->kind == nullptr) return std::nullopt;
  return magic->kind;
}

}  // namespace taz::tool
