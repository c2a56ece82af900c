#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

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

bool group_of_user(gid_t group) {
  if (group == getegid()) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
}

// Whether a new file renamed over the existing one leaves what the user had:
// the other names of the file still name it (one link), nothing the new file
// cannot carry (extended attributes, ACLs), the same owner and group, and a
// directory where the user may create and rename.
bool replaceable(const std::string& target, const std::string& dir, const struct stat& info) {
  if (info.st_nlink != 1) return false;
  const ssize_t attributes = listxattr(target.c_str(), nullptr, 0);
  if (attributes != 0 && !(attributes < 0 && (errno == ENOTSUP || errno == ENOSYS))) return false;
  if (geteuid() != 0 && (info.st_uid != geteuid() || !group_of_user(info.st_gid))) return false;
  return faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// An unnamed file for bytes on their way elsewhere: O_TMPFILE where the file
// system has it, else a named file removed at once. -1 with errno set.
int open_scratch_file(const std::string& dir) {
  const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = dir + "/taz-output-XXXXXX";
  const int named = mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) unlink(name.c_str());
  return named;
}

bool write_all(int fd, const char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t n = write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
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
    struct stat info {};
    if (fstat(descriptor_, &info) == 0) existing_ = info;
    return;
  }
  existing_ = target.info;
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
  if (existing != nullptr && !replaceable(target, dir, *existing)) {
    open_copy(target);
    return;
  }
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

// FILE is opened now, without truncating it, so that a file the user may
// not write fails before anything is read.
void OutputFile::open_copy(const std::string& target) {
  target_ = Fd(open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (target_.get() < 0) throw std::runtime_error(path_ + ": " + std::strerror(errno));
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  copy_ = Fd(open_scratch_file(dir));
  if (copy_.get() < 0) {
    throw std::runtime_error(path_ + ": cannot create a temporary file in " + dir + ": " +
                             std::strerror(errno));
  }
}

OutputFile::~OutputFile() = default;

int OutputFile::fd() const noexcept {
  if (descriptor_ >= 0) return descriptor_;
  if (temp_) return temp_->fd();
  if (copy_.get() >= 0) return copy_.get();
  return in_place_.get();
}

void OutputFile::commit() {
  if (copy_.get() >= 0) {
    copy_in();
    return;
  }
  if (!temp_) return;
  try {
    temp_->commit();
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(path_ + ": " + e.what());
  }
}

// The whole member is in copy_: FILE gets its bytes, as '>' would have
// written them (an error from here on leaves FILE part written).
void OutputFile::copy_in() {
  const auto fail = [&](const char* what) {
    throw std::runtime_error(path_ + ": " + what + ": " + std::strerror(errno));
  };
  if (ftruncate(target_.get(), 0) != 0) fail("cannot truncate");
  static constexpr std::size_t kChunk = 1 << 20;
  std::unique_ptr<char[]> buffer;
  off_t offset = 0;
  bool by_kernel = true;  // the kernel copies between files on its own where it can
  for (;;) {
    if (by_kernel) {
      const ssize_t n = copy_file_range(copy_.get(), &offset, target_.get(), nullptr, kChunk, 0);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      if (n == 0) break;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        fail("write failed");
      }
      by_kernel = false;
    }
    if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kChunk);
    const ssize_t got = pread(copy_.get(), buffer.get(), kChunk, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("cannot read the temporary file");
    if (got == 0) break;
    if (!write_all(target_.get(), buffer.get(), static_cast<std::size_t>(got))) {
      fail("write failed");
    }
    offset += got;
  }
  copy_ = Fd();
  if (close(target_.release()) != 0) fail("write failed");
}

}  // namespace taz::tool
