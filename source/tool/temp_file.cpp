#include "temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

namespace taz::tool {
namespace {

std::string random_suffix() {
  static std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string suffix;
  for (int i = 0; i < 12; ++i) suffix += kDigits[generator() % 36];
  return suffix;
}

// what + the reason of errno, taken before anything else can change it.
std::runtime_error system_error(const char* what, const std::string& name = {}) {
  const int error = errno;
  return std::runtime_error(std::string(what) + name + ": " + std::strerror(error));
}

// Named temporary files that exist right now, for the signal handler to
// remove. A slot is in use while dir holds a descriptor; its name is written
// before dir is set and dir is cleared before the slot is reused, so the
// handler never reads a name being written.
struct PendingName {
  std::atomic<int> dir{-1};
  char name[32] = {};
};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kSlots = 4;
PendingName pending[kSlots];

extern "C" void remove_pending_and_reraise(int signal_number) {
  for (PendingName& slot : pending) {
    const int dir = slot.dir.load();
    if (dir >= 0) unlinkat(dir, slot.name, 0);
  }
  // The default action now, as if the handler had never been there.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

void install_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction old {};
    if (sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_pending_and_reraise;
    sigfillset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
  }
}

int claim_slot(int dir, const std::string& name) {
  install_handlers();
  for (int i = 0; i < kSlots; ++i) {
    if (pending[i].dir.load() >= 0) continue;
    std::strncpy(pending[i].name, name.c_str(), sizeof pending[i].name - 1);
    pending[i].dir.store(dir);
    return i;
  }
  return -1;  // more at once than this tool ever makes: left to the destructor
}

void release_slot(int& slot) {
  if (slot >= 0) pending[slot].dir.store(-1);
  slot = -1;
}

bool unnamed_files_wanted() {
  const char* setting = std::getenv("TAZ_TMPFILE");
  if (setting != nullptr && std::strcmp(setting, "0") == 0) return false;
  // Linking the file in goes through its /proc/self/fd entry.
  return access("/proc/self/fd", X_OK) == 0;
}

}  // namespace

TempFile::TempFile(int dir_fd, const std::string& dir_name, std::string final_name,
                   const std::optional<struct stat>& like)
    : dir_fd_(dir_fd), final_name_(std::move(final_name)), like_(like) {
  // Owner-only until commit() when the file takes another's mode.
  const mode_t mode = like_ ? 0600 : 0666;
  if (unnamed_files_wanted()) {
    fd_ = openat(dir_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd_ >= 0) return;
    // Not every file system has unnamed files; the others fail alike.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      throw system_error("cannot create a temporary file in ", dir_name);
    }
  }
  create_named(dir_name);
}

void TempFile::create_named(const std::string& dir_name) {
  const mode_t mode = like_ ? 0600 : 0666;
  // Hidden and short, so it fits any name length the directory allows.
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    temp_name_ = ".taz-" + random_suffix() + ".part";
    slot_ = claim_slot(dir_fd_, temp_name_);
    fd_ = openat(dir_fd_, temp_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 mode);
    if (fd_ >= 0) return;
    const int error = errno;
    release_slot(slot_);
    errno = error;
    if (errno != EEXIST) break;
  }
  temp_name_.clear();
  throw system_error("cannot create a temporary file in ", dir_name);
}

TempFile::~TempFile() {
  if (fd_ >= 0) close(fd_);
  if (!committed_ && !temp_name_.empty()) unlinkat(dir_fd_, temp_name_.c_str(), 0);
  release_slot(slot_);
}

// Links the unnamed file in under the final name when that is free (true).
// Otherwise gives it a hidden name beside the final one, which rename then
// puts in place atomically, over the existing entry (linkat would not).
bool TempFile::link_unnamed() {
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  if (linkat(AT_FDCWD, self.c_str(), dir_fd_, final_name_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return true;
  }
  if (errno != EEXIST) throw system_error("cannot create ", final_name_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_name_ = ".taz-" + random_suffix() + ".part";
    slot_ = claim_slot(dir_fd_, temp_name_);
    if (linkat(AT_FDCWD, self.c_str(), dir_fd_, temp_name_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return false;
    }
    const int error = errno;
    release_slot(slot_);
    temp_name_.clear();
    errno = error;
    if (errno != EEXIST) break;
  }
  throw system_error("cannot link the temporary file in");
}

void TempFile::commit(std::optional<std::time_t> mtime) {
  if (like_) {
    // Owner first: changing it may clear set-id bits that fchmod then sets.
    // Another owner needs privileges; the group may still be one of ours.
    if (fchown(fd_, like_->st_uid, like_->st_gid) != 0) {
      (void)fchown(fd_, static_cast<uid_t>(-1), like_->st_gid);
    }
    if (fchmod(fd_, like_->st_mode & 07777) != 0) throw system_error("cannot set the file mode");
  }
  if (mtime) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {*mtime, 0}};
    if (futimens(fd_, times) != 0) throw system_error("cannot set the modification time");
  }
  const bool in_place = temp_name_.empty() && link_unnamed();
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) {
    const int error = errno;
    if (in_place) unlinkat(dir_fd_, final_name_.c_str(), 0);
    errno = error;
    throw system_error("cannot write the file");
  }
  if (in_place) {
    committed_ = true;
    return;
  }
  if (renameat(dir_fd_, temp_name_.c_str(), dir_fd_, final_name_.c_str()) != 0) {
    throw system_error("cannot create ", final_name_);
  }
  committed_ = true;
  release_slot(slot_);
}

}  // namespace taz::tool
