// Restoring a tree from an archive, as tar -x does: every entry tar keeps
// (files, directories, hard and symbolic links, devices, FIFOs, sparse
// files), with its mode, times and, for root, its owner.
#ifndef TAZ_RESTORE_H
#define TAZ_RESTORE_H

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "taz/export.h"
#include "taz/filter.h"

namespace taz {

// Where a restore stands, for a progress display.
struct RestoreProgress {
  std::string name;           // the entry being written, as the archive names it
  std::uint64_t entries = 0;  // entries written before it
  std::uint64_t bytes = 0;    // bytes of file data written, this entry's so far included
};

struct RestoreOptions {
  // Shell patterns: only the entries whose name, or a leading part of it
  // that ends before a '/', matches one of them are restored ('*' and '?'
  // match '/' too, as in tar; a trailing '/' of a pattern is dropped).
  // Empty: every entry.
  std::vector<std::string> patterns;
  // The file type to open the archive as (see OpenOptions::type).
  std::optional<std::uint16_t> type;
  // Called with each warning as it arises, a line for a person that starts
  // with the archive's name: an entry refused or not written, an entry that
  // replaces one of the same name written before.
  std::function<void(const std::string&)> on_warning;
  // Called before each entry is written and as its data goes. Returning
  // false stops the restore (it then throws kStopped).
  std::function<bool(const RestoreProgress&)> on_progress;
};

struct RestoreResult {
  std::uint64_t entries = 0;           // entries written
  std::uint64_t bytes = 0;             // bytes of file data written
  std::vector<std::string> problems;   // one line per entry refused or not written
  std::vector<std::string> unmatched;  // the patterns that matched no entry
  bool ok() const noexcept { return problems.empty() && unmatched.empty(); }
};

// Restores the entries of archive (a tar archive, plain or compressed, or a
// lone compressed file, which becomes one file named as its record; "-" is
// standard input) below dir, creating dir when it is missing. The archive is
// read once, front to back, and each entry is written as it arrives, so a
// pipe streams.
//
// Nothing is ever written outside dir: an entry whose name is absolute,
// holds a ".." component, or leads through a symbolic link (one in dir
// before, or one the archive made) is refused, and every object is put in
// place relative to directories held open, never by a path that another
// process could redirect while the restore runs. A later entry of the same
// name replaces an earlier one, as with tar.
//
// Modes are the archive's less the process's umask (what tar gives a user
// who is not root); times are the archive's; owners are restored, by name
// where the system knows it, else by number, when the process runs as root
// (what tar does for root). Directories get their mode and time once
// everything below them is written.
//
// Entries that are refused or cannot be written are reported (on_warning,
// RestoreResult::problems) and the others still written. Throws taz::Error
// when the archive cannot be opened or read (kFile, kNotArchive), when its
// data turns out damaged or cut short (kDamaged, kTruncated: the entries
// before are written), when dir cannot be made or opened (kOutput), and
// kStopped when on_progress said so.
TAZ_API RestoreResult restore_tree(const Filter& filter, const std::filesystem::path& archive,
                                   const std::filesystem::path& dir,
                                   const RestoreOptions& options = {});

}  // namespace taz

// restore_tree for a program that loads the library with dlopen (the tool
// does, so that its other commands never load libarchive): returns 0 with
// *result filled, or 1 with what restore_tree threw in *error.
extern "C" TAZ_API int taz_restore_tree(const taz::Filter* filter, const char* archive,
                                        const char* dir, const taz::RestoreOptions* options,
                                        taz::RestoreResult* result, std::exception_ptr* error);
using TazRestoreTreeFn = int (*)(const taz::Filter*, const char*, const char*,
                                 const taz::RestoreOptions*, taz::RestoreResult*,
                                 std::exception_ptr*);

#endif  // TAZ_RESTORE_H
