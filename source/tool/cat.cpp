#include "cat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "file_kind.h"
#include "taz/taz.h"
#include "text.h"

namespace taz::tool {
namespace {

// The name a file goes by in messages: standard input is "stdin", as
// compress and gzip call it.
std::string shown_name(const std::string& file) { return file == "-" ? "stdin" : file; }

// The host's message, which starts with the path as given, under the name
// the file goes by.
std::string renamed(const std::string& message, const std::string& file) {
  const std::string prefix = file + ": ";
  if (message.starts_with(prefix)) return shown_name(file) + ": " + message.substr(prefix.size());
  return message;
}

bool empty_regular_file(const std::string& file) {
  struct stat info {};
  const int status = file == "-" ? fstat(STDIN_FILENO, &info) : stat(file.c_str(), &info);
  return status == 0 && S_ISREG(info.st_mode) && info.st_size == 0 &&
         (file != "-" || lseek(STDIN_FILENO, 0, SEEK_CUR) == 0);
}

// Why a file the filter would not open as a compressed stream is refused.
std::string not_compressed(const std::string& file) {
  std::string message = shown_name(file) + ": not compressed data";
  if (file != "-") {
    if (std::optional<std::string> compressor = foreign_compressor(file)) {
      return message + ": the file is " + *compressor + "-compressed; decompress it with " +
             *compressor;
    }
    if (empty_regular_file(file)) return message + ": the file is empty";
  }
  return message + " (taz cat decodes .Z files and .tar.Z archives)";
}

void warn(const std::string& message) {
  std::fflush(stdout);
  std::fputs(message_line(message).c_str(), stderr);
}

// Decodes one file to standard output; returns whether it was decoded whole.
bool cat_one(const Filter& filter, const std::string& file, std::optional<std::uint16_t> type) {
  if (file == "-" && isatty(STDIN_FILENO) == 1) {
    warn("compressed data is not read from a terminal: give a FILE, or redirect standard input");
    return false;
  }
  OpenOptions options;
  options.type = type;
  options.keep_records = false;
  options.whole_stream = true;
  // One pass from the start: a pipe is read straight, not copied.
  options.rewind = false;
  FdSink out(STDOUT_FILENO, "standard output");
  std::uint64_t written = 0;
  CallbackSink sink([&](std::span<const std::byte> bytes) {
    out.write(bytes);
    written += bytes.size();
  });
  try {
    Archive archive(filter, file, options);
    try {
      archive.extract(0, sink);
      out.finish();
    } catch (const Error& e) {
      // What was decoded before the failure is the data's own: it goes out,
      // then the failure is reported, as a decompressor in a pipe does.
      if (e.kind() != ErrorKind::kDamaged) throw;
      out.finish();
      warn(shown_name(file) + ": damaged or cut-short compressed data after " +
           std::to_string(written) + " decoded bytes");
      return false;
    }
  } catch (const Error& e) {
    const std::string what = e.what();
    if (e.kind() == ErrorKind::kNotArchive &&
        (what.ends_with(": not compressed") || what.ends_with(": not a compressed file"))) {
      warn(not_compressed(file));
    } else {
      warn(renamed(what, file));
    }
    return false;
  } catch (const std::exception& e) {
    warn(shown_name(file) + ": " + describe(e));
    return false;
  }
  return true;
}

// A pipe on standard output is widened to 1 MiB, the most a user gets by
// default: the reader then wakes once a megabyte instead of once every
// 64 KiB, which halved the system time of a decode into a pipe.
void widen_output_pipe() {
  struct stat info {};
  if (fstat(STDOUT_FILENO, &info) != 0 || !S_ISFIFO(info.st_mode)) return;
  (void)fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
}

}  // namespace

int cat_files(const Filter& filter, const std::vector<std::string>& files,
              std::optional<std::uint16_t> type) {
  const std::vector<std::string> all = files.empty() ? std::vector<std::string>{"-"} : files;
  widen_output_pipe();
  bool ok = true;
  for (const std::string& file : all) ok = cat_one(filter, file, type) && ok;
  return ok ? 0 : 1;
}

}  // namespace taz::tool
