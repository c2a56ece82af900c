#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace taz::tool {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows in one path

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool all_digits(const std::string& text) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether dir is this process's (or one of its threads') descriptor
// directory in /proc, where every entry stands for an open descriptor.
bool is_descriptor_directory(const std::string& dir) {
  char resolved[PATH_MAX];
  if (realpath(dir.c_str(), resolved) == nullptr) return false;
  const std::string proc = "/proc/" + std::to_string(getpid());
  const std::string text = resolved;
  if (text == proc + "/fd") return true;
  return text.starts_with(proc + "/task/") && text.ends_with("/fd");
}

// Where FILE leads once its symbolic links are followed: a path (which may not
// exist yet) or an open descriptor of this process.
struct Target {
  std::string path;
  std::optional<struct stat> info;  // when the path exists
  int descriptor = -1;
};

Target resolve(const std::string& given) {
  std::string path = given;
  for (int links = 0; links <= kMaxLinks; ++links) {
    const std::string dir = directory_of(path);
    const std::string entry = base_of(path);
    // Whether or not it is open: the entry of a closed one is missing.
    if (all_digits(entry) && is_descriptor_directory(dir)) {
      return {path, std::nullopt, std::atoi(entry.c_str())};
    }
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) return {path, std::nullopt, -1};
      throw std::runtime_error(given + ": " + std::strerror(errno));
    }
    if (!S_ISLNK(info.st_mode)) return {path, info, -1};
    char link[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    if (n < 0) throw std::runtime_error(given + ": " + std::strerror(errno));
    const std::string to(link, static_cast<std::size_t>(n));
    path = to.starts_with('/') ? to : dir + "/" + to;
  }
  throw std::runtime_error(given + ": " + std::strerror(ELOOP));
}

}  // namespace

OutputFile::OutputFile(const std::string& path) : path_(path) {
  const Target target = resolve(path);
  if (target.descriptor >= 0) {
    const int flags = fcntl(target.descriptor, F_GETFL);
    if (flags < 0) throw std::runtime_error(path_ + ": " + std::strerror(errno));
    if ((flags & O_ACCMODE) == O_RDONLY) {
      throw std::runtime_error(path_ + ": the descriptor is not open for writing");
    }
    descriptor_ = target.descriptor;
    return;
  }
  if (target.info && S_ISDIR(target.info->st_mode)) {
    throw std::runtime_error(path_ + ": " + std::strerror(EISDIR));
  }
  if (target.info && !S_ISREG(target.info->st_mode)) {
    // Written in place: a file renamed over a device would replace the device.
    in_place_ = Fd(open(target.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (in_place_.get() < 0) throw std::runtime_error(path_ + ": " + std::strerror(errno));
    return;
  }
  if (target.path.ends_with('/')) {
    throw std::runtime_error(path_ + ": a directory name, not a file name (it ends with '/')");
  }
  open_regular(target.path, target.info ? &*target.info : nullptr);
}

void OutputFile::open_regular(const std::string& target, const struct stat* existing) {
  // The same test as a shell's '>' or cp: replacing the file is writing it.
  if (existing != nullptr && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    throw std::runtime_error(path_ + ": " + std::strerror(errno));
  }
  const std::string dir = directory_of(target);
  dir_ = Fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_.get() < 0) throw std::runtime_error(path_ + ": " + dir + ": " + std::strerror(errno));
  std::optional<struct stat> like;
  if (existing != nullptr) like = *existing;
  try {
    temp_ = std::make_unique<TempFile>(dir_.get(), dir, base_of(target), like);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(path_ + ": " + e.what());
  }
}

OutputFile::~OutputFile() = default;

int OutputFile::fd() const noexcept {
  if (descriptor_ >= 0) return descriptor_;
  if (temp_) return temp_->fd();
  return in_place_.get();
}

void OutputFile::commit() {
  if (!temp_) return;
  try {
    temp_->commit();
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(path_ + ": " + e.what());
  }
}

}  // namespace taz::tool
