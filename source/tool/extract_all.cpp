#include "extract_all.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "taz/errors.h"
#include "temp_file.h"
#include "text.h"

namespace taz::tool {
namespace {

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// The components of a member name that may be written below the target
// directory, or the reason it may not.
struct SafeName {
  std::vector<std::string> components;
  std::string refusal;
};

SafeName split_member_name(const std::string& name) {
  SafeName result;
  if (!name.empty() && name.front() == '/') {
    result.refusal = "absolute name";
    return result;
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string component = name.substr(start, end - start);
    if (component == "..") {
      result.refusal = "name contains '..'";
      return result;
    }
    if (!component.empty() && component != ".") result.components.push_back(component);
    start = end + 1;
  }
  if (result.components.empty()) result.refusal = "empty name";
  return result;
}

struct Failure {
  bool refused;  // a rule of the target directory, not a failure of the system
  std::string why;
};

// Opens (creating when missing) each directory of the name below root.
std::optional<Failure> open_parent(int root, const std::vector<std::string>& components,
                                   Fd& parent) {
  parent = Fd(dup(root));
  if (parent.get() < 0) return Failure{false, std::strerror(errno)};
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    const char* component = components[i].c_str();
    if (mkdirat(parent.get(), component, 0777) != 0 && errno != EEXIST) {
      return Failure{false, "cannot create directory: " + std::string(std::strerror(errno))};
    }
    Fd next(openat(parent.get(), component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      const int error = errno;
      struct stat info {};
      if (error == ELOOP || (fstatat(parent.get(), component, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISLNK(info.st_mode))) {
        return Failure{true, "leads through a symbolic link"};
      }
      return Failure{false, std::string(component) + ": " + std::strerror(error)};
    }
    parent = std::move(next);
  }
  return std::nullopt;
}

std::optional<Failure> write_member(Archive& archive, const Record& record, int root,
                                    ProgressBar& progress) {
  const SafeName name = split_member_name(record.name);
  if (!name.refusal.empty()) return Failure{true, name.refusal};
  Fd parent;
  if (std::optional<Failure> failure = open_parent(root, name.components, parent)) return failure;
  try {
    TempFile file(parent.get(), name.components.back());
    FdSink sink(file.fd(), record.name);
    progress.start(escape_for_terminal(record.name));
    archive.extract(record.index, sink, [&](unsigned percent, std::uint64_t bytes) {
      progress.update(percent, bytes);
      return true;
    });
    progress.clear();
    std::optional<std::time_t> mtime;
    if (record.mtime) mtime = record.mtime->to_time_t();
    file.commit(mtime);
  } catch (const Error& e) {
    progress.clear();
    // The archive's errors start with its name; the member is named already.
    std::string why = e.what();
    const std::string prefix = archive.path().string() + ": ";
    if (why.starts_with(prefix)) why.erase(0, prefix.size());
    return Failure{false, why};
  } catch (const std::exception& e) {
    progress.clear();
    return Failure{false, e.what()};
  }
  return std::nullopt;
}

}  // namespace

int extract_all(Archive& archive, const std::filesystem::path& dir, ProgressBar& progress) {
  const std::string archive_name = archive.path().string();
  // The whole listing first: extracting moves the filter away from it.
  std::vector<Record> records;
  std::optional<std::string> listing_error;
  try {
    while (std::optional<Record> record = archive.next()) records.push_back(std::move(*record));
  } catch (const Error& e) {
    listing_error = e.what();
  }

  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "taz: %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  Fd root(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    std::fprintf(stderr, "taz: %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }

  int status = 0;
  for (const Record& record : records) {
    if (std::optional<Failure> failure = write_member(archive, record, root.get(), progress)) {
      std::fprintf(stderr, "taz: %s: %s member %u '%s': %s\n", archive_name.c_str(),
                   failure->refused ? "refusing" : "cannot extract", record.index,
                   escape_for_terminal(record.name).c_str(), failure->why.c_str());
      status = 1;
    }
  }
  if (listing_error) {
    std::fprintf(stderr, "taz: %s\n", listing_error->c_str());
    status = 1;
  }
  return status;
}

}  // namespace taz::tool
