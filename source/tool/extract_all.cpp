#include "extract_all.h"

#include <dlfcn.h>

#include <cstdio>

#include "taz/errors.h"
#include "taz/restore.h"
#include "text.h"

namespace taz::tool {
namespace {

// The restore library, loaded when a tree is restored: the tool's other
// commands never load libarchive and the libraries it needs. The tool's
// run path leads to it as to the host library.
TazRestoreTreeFn restore_function() {
#if defined(TAZ_RESTORE_LINKED)
  // Built into the program (the fuzzer's), with the host library's code.
  return &taz_restore_tree;
#elif defined(TAZ_NO_RESTORE)
  throw Error(ErrorKind::kLoad,
              "extract --all is not in this build: libarchive was not found when taz was built "
              "(install libarchive-dev and build again); taz cat ARCHIVE | tar -x restores the "
              "tree of a compressed archive");
#else
  static void* const library = dlopen("libtaz_restore.so." TAZ_SOVERSION, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    throw Error(ErrorKind::kLoad, std::string("cannot load the restore library: ") +
                                      (why != nullptr ? why : "unknown reason"));
  }
  void* symbol = dlsym(library, "taz_restore_tree");
  if (symbol == nullptr) {
    throw Error(ErrorKind::kLoad, "the restore library lacks taz_restore_tree");
  }
  return reinterpret_cast<TazRestoreTreeFn>(symbol);
#endif
}

}  // namespace

int extract_all(const Filter& filter, const std::string& archive, const std::filesystem::path& dir,
                const std::vector<std::string>& patterns, std::optional<std::uint16_t> type,
                ProgressBar& progress) {
  RestoreOptions options;
  options.patterns = patterns;
  options.type = type;
  options.on_warning = [&](const std::string& message) {
    progress.clear();
    std::fputs(message_line(message).c_str(), stderr);
  };
  // One line for the run: entries written, bytes and rate, and the entry
  // being written.
  options.on_progress = [&](const RestoreProgress& now) {
    if (!progress.due()) return true;
    progress.show(escape_for_terminal(now.name), "  [" + std::to_string(now.entries) + "]" +
                                                     bytes_and_rate(now.bytes, progress.elapsed()));
    return true;
  };
  progress.start();
  RestoreResult result;
  std::exception_ptr error;
  const std::string where = dir.string();
  if (restore_function()(&filter, archive.c_str(), where.c_str(), &options, &result, &error) != 0) {
    progress.clear();
    std::rethrow_exception(error);
  }
  if (progress.due(true)) {
    progress.show("",
                  "  [" + std::to_string(result.entries) + "]" +
                      bytes_and_rate(result.bytes, progress.elapsed()),
                  true);
  }
  progress.clear();
  return result.ok() ? 0 : 1;
}

}  // namespace taz::tool
