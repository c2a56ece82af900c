#include "extract_all.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fd.h"
#include "taz/errors.h"
#include "temp_file.h"
#include "text.h"

namespace taz::tool {
namespace {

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
// shown names the directory reached, for messages ("DIR/a/b").
std::optional<Failure> open_parent(int root, const std::vector<std::string>& components, Fd& parent,
                                   std::string& shown) {
  parent = Fd(dup(root));
  if (parent.get() < 0) return Failure{false, std::strerror(errno)};
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    const char* component = components[i].c_str();
    shown += "/" + components[i];
    if (mkdirat(parent.get(), component, 0777) != 0 && errno != EEXIST) {
      const int error = errno;
      return Failure{false, "cannot create directory " + shown + ": " + std::strerror(error)};
    }
    Fd next(openat(parent.get(), component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      const int error = errno;
      struct stat info {};
      if (error == ELOOP || (fstatat(parent.get(), component, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISLNK(info.st_mode))) {
        return Failure{true, "leads through a symbolic link"};
      }
      return Failure{false, shown + ": " + std::strerror(error)};
    }
    parent = std::move(next);
  }
  return std::nullopt;
}

std::string join(const std::vector<std::string>& components) {
  std::string joined;
  for (const std::string& component : components) {
    if (!joined.empty()) joined += '/';
    joined += component;
  }
  return joined;
}

// One run of extract --all: what has been written and the progress line.
class Run {
 public:
  Run(Archive& archive, const std::filesystem::path& dir, ProgressBar& progress)
      : archive_(archive), dir_(dir.string()), progress_(progress) {}

  void warn(const std::string& message) {
    progress_.clear();
    std::fputs(message_line(message).c_str(), stderr);
  }

  // Writes each record below root; returns whether all were written.
  bool write_all(const std::vector<Record>& records, int root) {
    progress_.start();
    total_ = records.size();
    bool ok = true;
    for (const Record& record : records) {
      std::optional<Failure> failure = write_member(record, root);
      ++done_;
      if (failure) {
        warn(archive_.path().string() + ": " +
             (failure->refused ? "refusing member " : "cannot extract member ") +
             std::to_string(record.index) + " '" + record.name + "': " + failure->why);
        ok = false;
      }
    }
    show(true);
    progress_.clear();
    return ok;
  }

 private:
  void show(bool final = false) {
    if (!progress_.due(final)) return;
    const std::string status = "  [" + std::to_string(done_) + "/" + std::to_string(total_) + "]" +
                               bytes_and_rate(bytes_ + current_, progress_.elapsed());
    progress_.show(label_, status, final);
  }

  std::optional<Failure> write_member(const Record& record, int root) {
    const SafeName name = split_member_name(record.name);
    if (!name.refusal.empty()) return Failure{true, name.refusal};
    Fd parent;
    std::string shown = dir_;
    if (std::optional<Failure> failure = open_parent(root, name.components, parent, shown)) {
      return failure;
    }
    label_ = escape_for_terminal(record.name);
    current_ = 0;
    show();
    try {
      TempFile file(parent.get(), shown, name.components.back());
      FdSink sink(file.fd(), record.name);
      archive_.extract(record.index, sink, [&](unsigned, std::uint64_t bytes) {
        current_ = bytes;
        show();
        return true;
      });
      std::optional<std::time_t> mtime;
      if (record.mtime) mtime = record.mtime->to_time_t();
      file.commit(mtime);
    } catch (const Error& e) {
      // The archive's errors start with its name; the member is named already.
      std::string why = e.what();
      const std::string prefix = archive_.path().string() + ": ";
      if (why.starts_with(prefix)) why.erase(0, prefix.size());
      return Failure{false, why};
    } catch (const std::exception& e) {
      return Failure{false, describe(e)};
    }
    bytes_ += current_;
    current_ = 0;
    note_written(record, join(name.components));
    return std::nullopt;
  }

  // The later of two members with one name wins, as with tar; say so.
  void note_written(const Record& record, const std::string& key) {
    auto [it, fresh] = written_.try_emplace(key, record.index);
    if (fresh) return;
    warn(archive_.path().string() + ": member " + std::to_string(record.index) + " '" +
         record.name + "' replaces member " + std::to_string(it->second) +
         " of the same name written before");
    it->second = record.index;
  }

  Archive& archive_;
  std::string dir_;
  ProgressBar& progress_;
  std::map<std::string, std::uint32_t> written_;  // name below DIR -> member index
  std::size_t total_ = 0;
  std::size_t done_ = 0;
  std::uint64_t bytes_ = 0;    // of the members written
  std::uint64_t current_ = 0;  // of the member being written
  std::string label_;
};

}  // namespace

bool member_matches(const std::string& pattern, const std::string& name) {
  if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
  for (std::size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    if (fnmatch(pattern.c_str(), name.substr(0, slash).c_str(), 0) == 0) return true;
  }
  return false;
}

int extract_all(Archive& archive, const std::filesystem::path& dir,
                const std::vector<std::string>& patterns, ProgressBar& progress) {
  const std::string archive_name = archive.path().string();
  // The whole listing first: extracting moves the filter away from it.
  std::vector<Record> records;
  std::vector<bool> matched(patterns.size(), false);
  std::optional<std::string> listing_error;
  try {
    while (std::optional<Record> record = archive.next()) {
      bool wanted = patterns.empty();
      for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (member_matches(patterns[i], record->name)) matched[i] = wanted = true;
      }
      if (wanted) records.push_back(std::move(*record));
    }
  } catch (const Error& e) {
    listing_error = e.what();
  }

  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    const int error = errno;
    std::fputs(message_line(dir.string() + ": " + std::strerror(error)).c_str(), stderr);
    return 1;
  }
  Fd root(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    const int error = errno;
    std::fputs(message_line(dir.string() + ": " + std::strerror(error)).c_str(), stderr);
    return 1;
  }

  Run run(archive, dir, progress);
  int status = run.write_all(records, root.get()) ? 0 : 1;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (matched[i]) continue;
    run.warn(archive_name + ": no member matches '" + patterns[i] + "'");
    status = 1;
  }
  if (listing_error) {
    run.warn(*listing_error);
    status = 1;
  }
  return status;
}

}  // namespace taz::tool
