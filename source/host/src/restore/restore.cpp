// Restoring a tree: libarchive's tar reader over the archive's bytes (the
// file itself, or the filter's whole decoded stream), libarchive's disk
// writer for each object, and the placing of every object below the target
// directory through directories held open.
//
// The disk writer finds where to write by path, checking each component
// before it uses the path; another process that swaps a directory for a
// symbolic link in between redirects the write out of the target (with
// ARCHIVE_EXTRACT_SECURE_SYMLINKS set, hundreds of files of a 3000-file
// archive landed outside under such a race). So the writer only ever gets a
// one-component name, its working directory (the restore thread's own where
// the system allows, unshare(CLONE_FS)) being the entry's parent, opened
// from the target down with O_NOFOLLOW: a regular file or symbolic link is
// made there in place; a FIFO or device, whose mode the writer sets by name,
// in a private staging directory, then renamed into place with renameat().
// Directories and hard links are made here, relative to such parents.
#include "taz/restore.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <thread>
#include <utility>

#include "taz/archive.h"
#include "taz/errors.h"
#include "taz/member_reader.h"

namespace taz {
namespace {

namespace fs = std::filesystem;

class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

std::string errno_text(int error) { return std::strerror(error); }

// The process's umask, read without changing it.
mode_t current_umask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// --- names -----------------------------------------------------------------

std::string join(const std::vector<std::string>& components, std::size_t count) {
  std::string joined;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) joined += '/';
    joined += components[i];
  }
  return joined;
}

// The name patterns are matched against: no leading "./", no trailing '/'.
std::string match_name(std::string name) {
  while (name.starts_with("./")) name.erase(0, 2);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return name;
}

bool matches(const std::string& pattern, const std::string& name) {
  if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
  for (std::size_t slash = name.find('/'); slash != std::string::npos;
       slash = name.find('/', slash + 1)) {
    if (fnmatch(pattern.c_str(), name.substr(0, slash).c_str(), 0) == 0) return true;
  }
  return false;
}

// --- input -----------------------------------------------------------------

// The archive's bytes as the tar reader takes them.
class Input {
 public:
  virtual ~Input() = default;
  // Up to size bytes into out; 0 only at the end. Throws taz::Error.
  virtual std::size_t read(std::uint8_t* out, std::size_t size) = 0;
};

// A file read front to back: a plain archive's own bytes.
class FdInput final : public Input {
 public:
  FdInput(Fd fd, int raw, std::string name)
      : fd_(std::move(fd)), raw_(raw), name_(std::move(name)) {}
  std::size_t read(std::uint8_t* out, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::read(raw_, out, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) {
        throw Error(ErrorKind::kFile, name_ + ": read failed: " + errno_text(errno));
      }
    }
  }

 private:
  Fd fd_;    // owned, or -1 for standard input
  int raw_;  // the descriptor read
  std::string name_;
};

// The filter's whole decoded stream of a compressed file.
class StreamInput final : public Input {
 public:
  explicit StreamInput(std::unique_ptr<MemberReader> reader) : reader_(std::move(reader)) {}
  std::size_t read(std::uint8_t* out, std::size_t size) override {
    return reader_->read(std::span<std::uint8_t>(out, size));
  }

 private:
  std::unique_ptr<MemberReader> reader_;
};

// The first bytes of the input at fd, without taking them from it: pread
// for a regular file, tee(2) into a scratch pipe for a pipe. Empty when the
// input is of another kind (a device, a socket) and cannot be peeked at.
std::optional<std::vector<std::uint8_t>> peek(int fd, std::size_t count) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return std::nullopt;
  std::vector<std::uint8_t> head(count);
  if (S_ISREG(info.st_mode)) {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    const ssize_t n = pread(fd, head.data(), count, at < 0 ? 0 : at);
    head.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return head;
  }
  if (!S_ISFIFO(info.st_mode)) return std::nullopt;
  int scratch[2];
  if (pipe2(scratch, O_CLOEXEC) != 0) return std::nullopt;
  const Fd read_end(scratch[0]), write_end(scratch[1]);
  // tee copies what the pipe holds and leaves it there; it waits for the
  // first bytes, and is asked again (after a moment) while fewer than count
  // have come and the writer is still there.
  for (;;) {
    const ssize_t n = tee(fd, write_end.get(), count, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    const ssize_t got =
        n > 0 ? ::read(read_end.get(), head.data(), static_cast<std::size_t>(n)) : 0;
    if (got != n) return std::nullopt;
    if (n == 0 || static_cast<std::size_t>(n) >= count) {
      head.resize(static_cast<std::size_t>(n));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return head;
}

// --- the libarchive reader -------------------------------------------------

// What the read callback works with. Until the first header is read, every
// block handed to the reader is kept, so that data which turns out to be no
// tar archive (a lone compressed file) can still be written as it came.
struct ReadContext {
  Input* input = nullptr;
  std::vector<std::uint8_t> block;
  bool keeping = true;
  std::vector<std::uint8_t> kept;
  std::uint64_t delivered = 0;
  std::exception_ptr error;
};

constexpr std::size_t kBlockSize = 256 * 1024;
// The errno libarchive gives when the data is of no format it reads
// ("Unrecognized archive format"): EILSEQ on Linux, which has no EFTYPE.
constexpr int kNoFormat = EILSEQ;

la_ssize_t read_callback(struct archive* reader, void* data, const void** buffer) {
  auto* context = static_cast<ReadContext*>(data);
  try {
    const std::size_t n = context->input->read(context->block.data(), context->block.size());
    if (context->keeping) {
      context->kept.insert(context->kept.end(), context->block.begin(), context->block.begin() + n);
    }
    context->delivered += n;
    *buffer = context->block.data();
    return static_cast<la_ssize_t>(n);
  } catch (...) {
    if (!context->error) context->error = std::current_exception();
    archive_set_error(reader, EIO, "the archive's data could not be read");
    return -1;
  }
}

struct ArchiveFree {
  void operator()(struct archive* a) const noexcept {
    if (a == nullptr) return;
    if (archive_read_free(a) != ARCHIVE_OK) {
    }
  }
};
struct WriterFree {
  void operator()(struct archive* a) const noexcept {
    if (a != nullptr) archive_write_free(a);
  }
};

// --- the restore -----------------------------------------------------------

// A directory's mode, times and owner, set once everything below it is in.
struct DirFixup {
  std::vector<std::string> components;  // empty: the target itself
  mode_t mode;
  bool has_mtime;
  struct timespec mtime;
  bool owner;
  uid_t uid;
  gid_t gid;
};

class Restore {
 public:
  Restore(std::string archive_name, const fs::path& dir, const RestoreOptions& options)
      : archive_name_(std::move(archive_name)),
        dir_(dir.string()),
        options_(options),
        umask_(current_umask()),
        root_user_(geteuid() == 0),
        matched_(options.patterns.size(), false) {
    for (std::string pattern : options.patterns) {
      while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
      patterns_.push_back(std::move(pattern));
    }
  }
  ~Restore() { remove_staging(); }

  RestoreResult run(Input& input, bool compressed, const std::string& lone_name) {
    open_target();
    ReadContext context;
    context.input = &input;
    context.block.resize(kBlockSize);
    std::unique_ptr<struct archive, ArchiveFree> reader(archive_read_new());
    writer_.reset(archive_write_disk_new());
    if (!reader || !writer_) throw Error(ErrorKind::kFile, archive_name_ + ": out of memory");
    archive_read_support_format_tar(reader.get());
    int flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;
    if (root_user_) flags |= ARCHIVE_EXTRACT_OWNER;
    archive_write_disk_set_options(writer_.get(), flags);
    if (root_user_) archive_write_disk_set_standard_lookup(writer_.get());
    // Compressed data that holds no tar archive is one file, as it is.
    const auto no_tar = [&] {
      return compressed && !context.error && archive_errno(reader.get()) == kNoFormat;
    };
    bool first = true;
    bool lone = false;
    if (archive_read_open(reader.get(), &context, nullptr, read_callback, nullptr) != ARCHIVE_OK) {
      if (!no_tar()) fail_reading(reader.get(), context, compressed);
      lone = true;
    }
    while (!lone) {
      struct archive_entry* entry = nullptr;
      const int status = archive_read_next_header(reader.get(), &entry);
      if (status == ARCHIVE_EOF) break;
      // ARCHIVE_RETRY: a block that is no valid header, past which libarchive
      // would search for the next one it recognises; going on would report a
      // damaged archive as restored whole.
      if (status < ARCHIVE_WARN || status == ARCHIVE_RETRY) {
        if (first && no_tar()) {
          lone = true;
          break;
        }
        fail_reading(reader.get(), context, compressed);
      }
      first = false;
      context.keeping = false;
      context.kept.clear();
      context.kept.shrink_to_fit();
      restore_entry(reader.get(), entry, context, compressed);
    }
    if (lone) write_lone(context, lone_name);
    finish_directories();
    if (archive_write_close(writer_.get()) != ARCHIVE_OK) {
      problem("cannot finish writing: " + std::string(archive_error_string(writer_.get())));
    }
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
      if (!matched_[i]) {
        result_.unmatched.push_back(options_.patterns[i]);
        warn(archive_name_ + ": no member matches '" + options_.patterns[i] + "'");
      }
    }
    return result_;
  }

 private:
  // --- messages

  void warn(const std::string& message) {
    if (options_.on_warning) options_.on_warning(message);
  }
  void problem(const std::string& what) {
    const std::string message = archive_name_ + ": " + what;
    result_.problems.push_back(message);
    warn(message);
  }
  void refuse(const std::string& name, const std::string& why) {
    problem("refusing '" + name + "': " + why);
  }
  void cannot(const std::string& name, const std::string& why) {
    problem("cannot extract '" + name + "': " + why);
  }

  void progress(const std::string& name) {
    if (!options_.on_progress) return;
    if (!options_.on_progress(RestoreProgress{name, result_.entries, result_.bytes})) {
      throw Error(ErrorKind::kStopped, archive_name_ + ": restore stopped");
    }
  }

  // The reader failed: the input's own error when it had one, else what the
  // reader says of the data.
  [[noreturn]] void fail_reading(struct archive* reader, const ReadContext& context,
                                 bool compressed) {
    const std::string restored = std::to_string(result_.entries) +
                                 (result_.entries == 1 ? " entry restored" : " entries restored");
    if (context.error) {
      // The filter's decoding, or the file's read, failed.
      try {
        std::rethrow_exception(context.error);
      } catch (const Error& e) {
        if (e.kind() != ErrorKind::kDamaged && e.kind() != ErrorKind::kTruncated) throw;
        throw Error(e.kind(),
                    archive_name_ + ": damaged or cut-short compressed data (" + restored + ")");
      }
    }
    const char* said = archive_error_string(reader);
    const std::string why = said != nullptr ? said : "unreadable data";
    if (archive_errno(reader) == kNoFormat && index_ == 0) {
      if (context.delivered == 0) {
        throw Error(ErrorKind::kNotArchive,
                    archive_name_ + ": not a tar archive: the file is empty");
      }
      throw Error(ErrorKind::kNotArchive,
                  archive_name_ + (compressed ? ": the decoded data is not a tar archive"
                                              : ": not a tar archive"));
    }
    if (why.find("runcated") != std::string::npos) {
      throw Error(ErrorKind::kTruncated, archive_name_ +
                                             ": ends without the end-of-archive block (" +
                                             restored + "; it may be cut short)");
    }
    throw Error(ErrorKind::kDamaged,
                archive_name_ + ": damaged archive: " + why + " (" + restored + ")");
  }

  // --- the target and the staging directory

  void open_target() {
    if (mkdir(dir_.c_str(), 0777) != 0 && errno != EEXIST) {
      throw Error(ErrorKind::kOutput, dir_ + ": " + errno_text(errno));
    }
    root_ = Fd(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_.get() < 0) throw Error(ErrorKind::kOutput, dir_ + ": " + errno_text(errno));
    enter(root_.get());
  }

  // The disk writer's working directory: where it makes each object, by a
  // one-component name.
  void enter(int dir) {
    if (fchdir(dir) != 0) {
      throw Error(ErrorKind::kOutput, dir_ + ": cannot enter a directory: " + errno_text(errno));
    }
  }

  // The private staging directory, made when first needed; false with why
  // when it cannot be.
  bool ensure_staging(std::string& why) {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && staging_.get() < 0; ++attempt) {
      std::string name = ".taz-restore-" + std::to_string(random() % 1000000000u);
      if (mkdirat(root_.get(), name.c_str(), 0700) == 0) {
        staging_ =
            Fd(openat(root_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        staging_name_ = name;
      } else if (errno != EEXIST) {
        break;
      }
    }
    if (staging_.get() >= 0) return true;
    why = "cannot create a staging directory in " + dir_ + ": " + errno_text(errno);
    return false;
  }

  void remove_staging() noexcept {
    if (staging_.get() < 0) return;
    if (!staged_.empty()) (void)unlinkat(staging_.get(), staged_.c_str(), 0);
    (void)unlinkat(root_.get(), staging_name_.c_str(), AT_REMOVEDIR);
    staging_ = Fd();
  }

  // --- directories below the target

  // Opens one directory of the walk: component below at, created when
  // missing and create is set. A symbolic link there refuses the entry
  // (refused set), never followed; other failures set why.
  Fd open_step(int at, const std::string& component, const std::string& shown, bool create,
               std::string& why, bool& refused) {
    Fd next(openat(at, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0 && errno == ENOENT && create) {
      if (mkdirat(at, component.c_str(), 0777) != 0 && errno != EEXIST) {
        why = "cannot create directory " + shown + ": " + errno_text(errno);
        return next;
      }
      next = Fd(openat(at, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (next.get() < 0) {
      const int error = errno;
      struct stat info {};
      if (error == ELOOP || (fstatat(at, component.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISLNK(info.st_mode))) {
        refused = true;
        why = "leads through a symbolic link";
      } else {
        why = shown + ": " + errno_text(error);
      }
    }
    return next;
  }

  // The directory of components [0, count) below the target, missing ones
  // created, as a descriptor kept open until the next call; -1 when it
  // fails. The directories on the way stay open, so the entries beside and
  // below the last one open only what is new to them (a tar archive lists a
  // directory's entries together).
  int walk_to(const std::vector<std::string>& components, std::size_t count, std::string& why,
              bool& refused) {
    std::size_t kept = 0;
    while (kept < walked_.size() && kept < count && walked_[kept] == components[kept]) ++kept;
    walked_.resize(kept);
    walked_fds_.resize(kept);
    std::string shown = dir_ + (kept > 0 ? "/" + join(components, kept) : "");
    for (std::size_t i = kept; i < count; ++i) {
      shown += "/" + components[i];
      const int at = i == 0 ? root_.get() : walked_fds_[i - 1].get();
      Fd next = open_step(at, components[i], shown, true, why, refused);
      if (next.get() < 0) return -1;
      walked_.push_back(components[i]);
      walked_fds_.push_back(std::move(next));
    }
    return count == 0 ? root_.get() : walked_fds_[count - 1].get();
  }

  // The existing directory of components [0, count), opened anew (a hard
  // link's target, a directory whose mode and time are set at the end).
  std::optional<Fd> open_existing(const std::vector<std::string>& components, std::size_t count,
                                  std::string& why, bool& refused) {
    Fd at(dup(root_.get()));
    std::string shown = dir_;
    for (std::size_t i = 0; i < count; ++i) {
      shown += "/" + components[i];
      Fd next = open_step(at.get(), components[i], shown, false, why, refused);
      if (next.get() < 0) return std::nullopt;
      at = std::move(next);
    }
    return at;
  }

  // Something that was a directory may have gone: the walk starts afresh.
  void forget_parent() {
    walked_.clear();
    walked_fds_.clear();
  }

  // Puts the staged object in place as leaf of parent, replacing what is
  // there (a file, a link: never followed; an empty directory); false with
  // why when it cannot.
  bool put_in_place(int parent, const std::string& leaf, std::string& why) {
    if (renameat(staging_.get(), staged_.c_str(), parent, leaf.c_str()) == 0) return true;
    int error = errno;
    if (error == EISDIR || error == ENOTEMPTY || error == EEXIST) {
      if (unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) == 0) {
        forget_parent();
        if (renameat(staging_.get(), staged_.c_str(), parent, leaf.c_str()) == 0) return true;
        error = errno;
      } else {
        why = "a directory of that name is in the way: " + errno_text(errno);
        return false;
      }
    }
    why = errno_text(error);
    return false;
  }

  // Makes room for a hard link at leaf: an empty directory there goes, a
  // full one stays (false, with why).
  bool clear_for_link(int parent, const std::string& leaf, std::string& why) {
    struct stat info {};
    if (fstatat(parent, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (!S_ISDIR(info.st_mode)) return true;
    if (unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) == 0) {
      forget_parent();
      return true;
    }
    why = "a directory of that name is in the way: " + errno_text(errno);
    return false;
  }

  // --- owners, as tar gives them to root: by name where the system knows
  // it, else by number

  std::pair<uid_t, gid_t> owner_of(struct archive_entry* entry) const {
    uid_t uid = static_cast<uid_t>(archive_entry_uid(entry));
    gid_t gid = static_cast<gid_t>(archive_entry_gid(entry));
    if (const char* name = archive_entry_uname(entry); name != nullptr && *name != '\0') {
      if (const struct passwd* user = getpwnam(name)) uid = user->pw_uid;
    }
    if (const char* name = archive_entry_gname(entry); name != nullptr && *name != '\0') {
      if (const struct group* group = getgrnam(name)) gid = group->gr_gid;
    }
    return {uid, gid};
  }

  // --- entries

  void restore_entry(struct archive* reader, struct archive_entry* entry, ReadContext& context,
                     bool compressed) {
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw != nullptr ? raw : "";
    ++index_;
    if (!wanted(name)) return;
    const NameParts safe = split_member_name(name);
    if (!safe.refusal.empty()) return refuse(name, safe.refusal);
    const mode_t type = archive_entry_filetype(entry);
    const char* link = archive_entry_hardlink(entry);
    progress(name);
    if (safe.components.empty()) {
      // "." or "./": the target itself, which takes the entry's mode and
      // time as tar gives them.
      if (type == AE_IFDIR) note_directory(entry, {});
      return;
    }
    std::string why;
    bool refused = false;
    const int parent = walk_to(safe.components, safe.components.size() - 1, why, refused);
    if (parent < 0) return refused ? refuse(name, why) : cannot(name, why);
    const std::string& leaf = safe.components.back();
    const std::string key = join(safe.components, safe.components.size());

    if (type == AE_IFDIR && link == nullptr) {
      make_directory(entry, name, parent, leaf, safe.components);
      return;
    }
    if (link != nullptr) {
      make_hard_link(name, link, parent, leaf, key);
      return;
    }
    write_object(reader, entry, name, parent, leaf, key, context, compressed);
  }

  bool wanted(const std::string& name) {
    if (patterns_.empty()) return true;
    const std::string plain = match_name(name);
    bool wanted = false;
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
      if (matches(patterns_[i], plain)) matched_[i] = wanted = true;
    }
    return wanted;
  }

  void note_directory(struct archive_entry* entry, std::vector<std::string> components) {
    DirFixup fixup{};
    fixup.components = std::move(components);
    fixup.mode = static_cast<mode_t>(archive_entry_perm(entry)) & ~umask_;
    fixup.has_mtime = archive_entry_mtime_is_set(entry) != 0;
    fixup.mtime.tv_sec = archive_entry_mtime(entry);
    fixup.mtime.tv_nsec = archive_entry_mtime_nsec(entry);
    fixup.owner = root_user_;
    std::tie(fixup.uid, fixup.gid) = owner_of(entry);
    fixups_.push_back(std::move(fixup));
  }

  void make_directory(struct archive_entry* entry, const std::string& name, int parent,
                      const std::string& leaf, const std::vector<std::string>& components) {
    struct stat info {};
    if (fstatat(parent, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode)) {
      // A file or link where the directory goes is replaced, as tar does.
      if (unlinkat(parent, leaf.c_str(), 0) != 0) return cannot(name, errno_text(errno));
      forget_parent();
    }
    if (mkdirat(parent, leaf.c_str(), 0700) != 0 && errno != EEXIST) {
      return cannot(name, errno_text(errno));
    }
    note_directory(entry, components);
    ++result_.entries;
  }

  void make_hard_link(const std::string& name, const std::string& target, int parent,
                      const std::string& leaf, const std::string& key) {
    const NameParts to = split_member_name(target);
    if (!to.refusal.empty()) return refuse(name, "link target: " + to.refusal);
    if (to.components.empty()) return refuse(name, "link to the directory itself");
    std::string why;
    bool refused = false;
    std::optional<Fd> from = open_existing(to.components, to.components.size() - 1, why, refused);
    if (!from) return refused ? refuse(name, "link target " + why) : cannot(name, why);
    if (!clear_for_link(parent, leaf, why)) return cannot(name, why);
    const std::string& target_leaf = to.components.back();
    if (linkat(from->get(), target_leaf.c_str(), parent, leaf.c_str(), 0) != 0) {
      if (errno != EEXIST) return cannot(name, "link to '" + target + "': " + errno_text(errno));
      // Unlink what stands there, unless it is the target itself.
      struct stat a {
      }, b{};
      if (fstatat(from->get(), target_leaf.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 &&
          fstatat(parent, leaf.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 && a.st_dev == b.st_dev &&
          a.st_ino == b.st_ino) {
        return written(name, key);
      }
      if (unlinkat(parent, leaf.c_str(), 0) != 0 ||
          linkat(from->get(), target_leaf.c_str(), parent, leaf.c_str(), 0) != 0) {
        return cannot(name, "link to '" + target + "': " + errno_text(errno));
      }
    }
    written(name, key);
  }

  // Everything else goes through the disk writer, as a staged object that
  // is then put in place.
  // Everything else goes through the disk writer. A regular file or a
  // symbolic link is made in place, the writer's working directory being
  // its parent (held open) and its name one component: the writer creates
  // it without following anything (O_EXCL, symlink()) and sets its mode,
  // owner and times through its descriptor or without following links. A
  // FIFO or device, whose mode the writer would set by name, is made in the
  // private staging directory and then renamed into place.
  void write_object(struct archive* reader, struct archive_entry* entry, const std::string& name,
                    int parent, const std::string& leaf, const std::string& key,
                    ReadContext& context, bool compressed) {
    const mode_t type = archive_entry_filetype(entry);
    const bool in_place = type == AE_IFREG || type == AE_IFLNK;
    std::string failure;
    if (!in_place && !ensure_staging(failure)) return cannot(name, failure);
    const int where = in_place ? parent : staging_.get();
    const std::string made = in_place ? leaf : "e" + std::to_string(index_);
    enter(where);
    staged_ = in_place ? std::string() : made;
    archive_entry_set_pathname(entry, made.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(archive_entry_perm(entry)) & ~umask_);
    bool created = true;
    if (archive_write_header(writer_.get(), entry) < ARCHIVE_WARN) {
      const int error = archive_errno(writer_.get());
      failure = error > 0 ? "cannot create " + dir_ + "/" + key + ": " + errno_text(error)
                          : std::string(archive_error_string(writer_.get()));
      created = false;
    }
    if (type == AE_IFREG && archive_entry_size(entry) > 0) {
      try {
        copy_data(reader, context, compressed, name, failure);
      } catch (...) {
        // The file is not written whole: it goes.
        if (created) (void)unlinkat(where, made.c_str(), 0);
        staged_.clear();
        throw;
      }
    }
    if (failure.empty() && archive_write_finish_entry(writer_.get()) < ARCHIVE_WARN) {
      failure = archive_error_string(writer_.get());
    }
    if (failure.empty() && !in_place) (void)put_in_place(parent, leaf, failure);
    staged_.clear();
    if (!failure.empty()) {
      if (created) (void)unlinkat(where, made.c_str(), 0);
      return cannot(name, failure);
    }
    written(name, key);
  }

  void copy_data(struct archive* reader, ReadContext& context, bool compressed,
                 const std::string& name, std::string& failure) {
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int status = archive_read_data_block(reader, &block, &size, &offset);
      if (status == ARCHIVE_EOF) return;
      if (status < ARCHIVE_WARN) fail_reading(reader, context, compressed);
      if (failure.empty() &&
          archive_write_data_block(writer_.get(), block, size, offset) < ARCHIVE_WARN) {
        failure = archive_error_string(writer_.get());
      }
      result_.bytes += size;
      progress(name);
    }
  }

  // The later of two entries with one name wins, as with tar; say so.
  void written(const std::string& name, const std::string& key) {
    ++result_.entries;
    auto [it, fresh] = names_.try_emplace(key, name);
    if (fresh) return;
    warn(archive_name_ + ": '" + name + "' replaces '" + it->second +
         "' of the same name written before");
    it->second = name;
  }

  // A compressed file that holds no tar archive: its decoded bytes, as one
  // file named as its record.
  void write_lone(ReadContext& context, const std::string& name) {
    if (name.empty()) {
      throw Error(ErrorKind::kNotArchive,
                  archive_name_ +
                      ": a compressed file read through a descriptor has no name to write it "
                      "under; extract it with -o FILE");
    }
    const NameParts safe = split_member_name(name);
    if (!safe.refusal.empty() || safe.components.size() != 1) {
      return refuse(name, safe.refusal.empty() ? "not a file name" : safe.refusal);
    }
    if (!wanted(name)) return;
    progress(name);
    std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> entry(
        archive_entry_new(), archive_entry_free);
    enter(root_.get());
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0666 & ~umask_);
    std::string failure;
    bool created = true;
    if (archive_write_header(writer_.get(), entry.get()) < ARCHIVE_WARN) {
      failure = archive_error_string(writer_.get());
      created = false;
    }
    std::vector<std::uint8_t> block = std::move(context.kept);
    try {
      while (failure.empty() && !block.empty()) {
        if (archive_write_data(writer_.get(), block.data(), block.size()) < 0) {
          failure = archive_error_string(writer_.get());
          break;
        }
        result_.bytes += block.size();
        progress(name);
        block.resize(kBlockSize);
        block.resize(context.input->read(block.data(), block.size()));
      }
    } catch (...) {
      // Not decoded whole: no file.
      if (created) (void)unlinkat(root_.get(), name.c_str(), 0);
      throw;
    }
    if (failure.empty() && archive_write_finish_entry(writer_.get()) < ARCHIVE_WARN) {
      failure = archive_error_string(writer_.get());
    }
    if (!failure.empty()) {
      if (created) (void)unlinkat(root_.get(), name.c_str(), 0);
      return cannot(name, failure);
    }
    written(name, name);
  }

  // Modes, times and owners of the directories, the deepest first, once
  // nothing more is written below them.
  void finish_directories() {
    forget_parent();
    std::stable_sort(fixups_.begin(), fixups_.end(), [](const DirFixup& a, const DirFixup& b) {
      return a.components.size() > b.components.size();
    });
    for (const DirFixup& fixup : fixups_) {
      std::string why;
      bool refused = false;
      std::optional<Fd> dir =
          open_existing(fixup.components, fixup.components.size(), why, refused);
      const std::string name =
          fixup.components.empty() ? "." : join(fixup.components, fixup.components.size());
      if (!dir) {
        cannot(name, why);
        continue;
      }
      if (fixup.owner && fchown(dir->get(), fixup.uid, fixup.gid) != 0) {
        cannot(name, "cannot set the owner: " + errno_text(errno));
      }
      if (fchmod(dir->get(), fixup.mode) != 0) {
        cannot(name, "cannot set the mode: " + errno_text(errno));
      }
      if (fixup.has_mtime) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, fixup.mtime};
        if (futimens(dir->get(), times) != 0) {
          cannot(name, "cannot set the time: " + errno_text(errno));
        }
      }
    }
  }

  std::string archive_name_;
  std::string dir_;
  const RestoreOptions& options_;
  mode_t umask_;
  bool root_user_;
  std::vector<std::string> patterns_;
  std::vector<bool> matched_;
  Fd root_;
  Fd staging_;
  std::string staging_name_;
  std::string staged_;  // the object in the staging directory, while there is one
  // The directories of the last walk, from the target down, held open.
  std::vector<std::string> walked_;
  std::vector<Fd> walked_fds_;
  std::unique_ptr<struct archive, WriterFree> writer_;
  std::uint64_t index_ = 0;
  std::vector<DirFixup> fixups_;
  std::map<std::string, std::string> names_;  // name below the target -> the entry's name
  RestoreResult result_;
};

// The name a lone compressed file's one file gets: the file's own without
// ".Z", "stdin" for standard input (as gzip names it).
// A file read through another descriptor (a shell's <(...)) has none: empty.
std::string lone_name(const fs::path& archive) {
  const std::string path = archive.string();
  if (path == "-" || path == "/dev/stdin") return "stdin";
  if (path.starts_with("/dev/fd/") || path.starts_with("/proc/self/fd/")) return "";
  std::string name = archive.filename().string();
  if (name.size() > 2 && (name.ends_with(".Z") || name.ends_with(".z"))) {
    name.resize(name.size() - 2);
  }
  return name;
}

// Runs the restore with the working directory as a private matter of this
// thread where the system allows it, else of the process (put back after).
RestoreResult run_restore(const Filter& filter, const fs::path& archive, const fs::path& dir,
                          const RestoreOptions& options) {
  const std::string name = archive.string();
  const bool standard_input = archive == "-";
  Fd owned;
  int fd = STDIN_FILENO;
  if (!standard_input) {
    owned = Fd(open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (owned.get() < 0) throw Error(ErrorKind::kFile, name + ": " + errno_text(errno));
    fd = owned.get();
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) throw Error(ErrorKind::kFile, name + ": " + errno_text(errno));
  if (S_ISDIR(info.st_mode)) throw Error(ErrorKind::kFile, name + ": " + errno_text(EISDIR));
  bool compressed = false;
  if (options.type) {
    compressed = *options.type == kTypeCompress;
  } else if (std::optional<std::vector<std::uint8_t>> head = peek(fd, 2)) {
    compressed = head->size() == 2 && (*head)[0] == 0x1F && (*head)[1] == 0x9D;
  } else {
    throw Error(ErrorKind::kFile,
                name + ": cannot be restored from (neither a file nor a pipe); pipe it in");
  }

  // The working directory of the disk writer is the restore's own.
  const Fd was_here(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct PutBack {
    int fd;
    ~PutBack() {
      if (fd >= 0) (void)fchdir(fd);
    }
  } put_back{was_here.get()};

  Restore restore(name, dir, options);
  if (!compressed) {
    FdInput input(std::move(owned), fd, name);
    return restore.run(input, false, lone_name(archive));
  }
  owned = Fd();
  OpenOptions open;
  open.type = kTypeCompress;
  open.keep_records = false;
  open.whole_stream = true;
  open.member_name = lone_name(archive);
  Archive opened(filter, archive, open);
  StreamInput input(opened.open_member(0));
  return restore.run(input, true, lone_name(archive));
}

}  // namespace

RestoreResult restore_tree(const Filter& filter, const fs::path& archive, const fs::path& dir,
                           const RestoreOptions& options) {
  RestoreResult result;
  std::exception_ptr error;
  bool private_directory = false;
  std::thread worker([&] {
    private_directory = unshare(CLONE_FS) == 0;
    if (!private_directory) return;
    try {
      result = run_restore(filter, archive, dir, options);
    } catch (...) {
      error = std::current_exception();
    }
  });
  worker.join();
  // Where a thread cannot have a working directory of its own, the process's
  // serves, and is put back at the end.
  if (!private_directory) return run_restore(filter, archive, dir, options);
  if (error) std::rethrow_exception(error);
  return result;
}

}  // namespace taz

extern "C" int taz_restore_tree(const taz::Filter* filter, const char* archive, const char* dir,
                                const taz::RestoreOptions* options, taz::RestoreResult* result,
                                std::exception_ptr* error) {
  try {
    *result = taz::restore_tree(*filter, archive, dir, *options);
    return 0;
  } catch (...) {
    *error = std::current_exception();
    return 1;
  }
}
