// taz: list and extract tar archives and compressed files through the filter.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cat.h"
#include "extract_all.h"
#include "file_kind.h"
#ifdef TAZ_HAVE_FUSE
#include "mount.h"
#endif
#include "output_file.h"
#include "progress_bar.h"
#include "taz/taz.h"
#include "text.h"

namespace fs = std::filesystem;

namespace taz::tool {
namespace {

// Scripts see these values through main. cat_files and extract_all return their own 0 or 1, which
// run passes on unchanged, so these two must keep the same meaning there.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "Usage: taz [GLOBAL OPTIONS] COMMAND [OPTIONS] ARCHIVE ...\n"
    "\n"
    "List and extract UNIX tar archives, plain or compressed with compress (.Z),\n"
    "and lone .Z files.\n"
    "\n"
    "Commands:\n"
    "  list [--json] [--limit N] ARCHIVE      list the members\n"
    "  extract ARCHIVE INDEX [-o FILE]        write one member to stdout or FILE\n"
    "  extract ARCHIVE --name NAME [-o FILE]  the first member named NAME\n"
    "  extract ARCHIVE --all -C DIR [PATTERN...]\n"
    "                                         every member (or those matching) below DIR\n"
    "  info [--json] ARCHIVE                  format, compression, member count\n"
    "  cat [FILE...]                          the decoded data of compressed files\n"
    "  mount [-f] ARCHIVE MOUNTPOINT          show the members as a read-only directory\n"
    "ARCHIVE - reads standard input.\n"
    "\n"
    "Options may come before or after COMMAND.\n"
    "\n"
    "Global options:\n"
    "  --filter PATH       the filter library (default: beside the tool)\n"
    "  --type tar|compress open the file as this type instead of guessing\n"
    "  --option ID=VALUE   set a host option for the filter (hex or decimal)\n"
    "  --progress          show extraction progress even when stderr is no terminal\n"
    "  --no-progress       never show it\n"
    "  --help, --version (-V); taz help [COMMAND]\n"
    "\n"
    "Exit status: 0 success, 1 the file or a member could not be read or written,\n"
    "2 usage error.\n";

constexpr const char* kListHelp =
    "Usage: taz list [--json] [--limit N] ARCHIVE\n"
    "One line per member: owner/group, size, modification time, name.\n"
    "  --json     one JSON object per line\n"
    "  --limit N  stop after N members\n";
constexpr const char* kExtractHelp =
    "Usage: taz extract ARCHIVE INDEX [-o FILE]\n"
    "       taz extract ARCHIVE --name NAME [-o FILE]\n"
    "       taz extract ARCHIVE --all -C DIR [PATTERN...]\n"
    "INDEX counts listed members from 0. Without -o, or with -o -, the bytes\n"
    "go to stdout. FILE is written only once the member was read whole: replaced\n"
    "by a new file, or (where that would change it: more links, attributes,\n"
    "another owner) copied into from $TMPDIR. A device, FIFO or descriptor\n"
    "(/dev/stdout, /dev/fd/N) is written as the bytes come.\n"
    "With --all, names that are absolute, hold '..' or lead through a symbolic\n"
    "link are refused; the other members are still written. PATTERNs are shell\n"
    "patterns ('*' matches '/' too): only the members matching one are written.\n";
constexpr const char* kCatHelp =
    "Usage: taz cat [-d] [-c] [FILE|-]...\n"
    "Writes the decoded data of each compressed FILE (a .Z file or a .tar.Z\n"
    "archive, whole) to standard output, standard input when there is none.\n"
    "-d and -c are accepted as compress -dc takes them, so that\n"
    "tar -I 'taz cat' -xf ARCHIVE.tar.Z works.\n";
constexpr const char* kMountHelp =
    "Usage: taz mount [-f] ARCHIVE MOUNTPOINT\n"
    "Shows every listed member as a read-only file below MOUNTPOINT, with the\n"
    "directories its name implies. Unmount with 'fusermount3 -u MOUNTPOINT'.\n"
    "  -f, --foreground  stay in the foreground (SIGINT or SIGTERM unmounts);\n"
    "                    otherwise taz detaches once the mount is ready\n";
constexpr const char* kInfoHelp =
    "Usage: taz info [--json] ARCHIVE\n"
    "Format, compression, compress header, member count and total size.\n";

// Thrown for a mistake on the command line. It does not derive from std::exception, so a catch of
// that type lets it through: run needs its own handler, which also adds the hint about --help and
// gives status 2 instead of 1.
struct UsageError {
  std::string message;
};

// What parse_arguments found, before it is known whether it makes sense together. The optional
// fields keep "not given" apart from a given value: an unset limit means no limit, while a limit
// of 0 lists nothing. Combinations such as --all with --name are judged later, by the command that
// runs.
struct Options {
  std::string command;
  std::vector<std::string> operands;
  std::optional<fs::path> filter;
  std::optional<std::uint16_t> type;
  // Unset lets run decide by whether standard error is a terminal; --progress and --no-progress
  // force it, and the last one given wins.
  std::optional<bool> progress;
  bool json = false;
  std::optional<std::uint64_t> limit;
  std::optional<fs::path> output;
  std::optional<std::string> name;
  bool all = false;
  bool foreground = false;
  std::optional<fs::path> directory;
  bool help = false;
  bool version = false;
  // Options that belong to some commands, as spelled, with those commands;
  // checked once the command is known, since options may come before it.
  std::vector<std::pair<std::string, std::string>> scoped;
};

// "-5" is one; "-" alone and "-0x5" are not, as at least one character must follow the dash and
// each must be a decimal digit.
bool is_negative_number(const std::string& arg) {
  return arg.size() > 1 && arg[0] == '-' &&
         arg.find_first_not_of("0123456789", 1) == std::string::npos;
}

// The command is searched for with a space on both sides, in a list that is itself padded with
// spaces, so that whole words match: " info " is found in " list info ", while a command "in" is
// not. A list passed to scoped without its outer spaces would reject its first or last command.
// With no command there is nothing to check against, and run ends with the usage text or the help.
void check_scoped_options(const Options& options) {
  if (options.command.empty()) return;
  for (const auto& [spelling, commands] : options.scoped) {
    if (commands.find(" " + options.command + " ") == std::string::npos) {
      throw UsageError{options.command + ": unknown option '" + spelling + "'"};
    }
  }
}

// Guards values that become paths, so that `-o ""` or `--output=` is a usage error at once. --name
// does not go through here: an empty name is looked up like another.
std::string non_empty(std::string value, const char* what) {
  if (value.empty()) throw UsageError{std::string(what) + " is empty"};
  return value;
}

// Reads decimal, or hexadecimal after 0x: "31" and "0x1F" both give 31, and "010" is ten, not
// eight. The whole text has to be the number, so "12k" yields nothing, as do a sign, an empty text
// and a value beyond 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value, base);
  // The text is empty here for "0x" as well, since the prefix is already gone. Comparing stop with
  // end is what refuses trailing characters, which from_chars accepts without an error.
  if (text.empty() || error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

std::uint32_t parse_u32(const std::string& text, const std::string& what) {
  // Parsed with 64 bits and then compared, so that 4294967296 is refused rather than cut down to
  // 0.
  std::optional<std::uint64_t> value = parse_number(text);
  if (!value || *value > 0xFFFFFFFFu) throw UsageError{"invalid " + what + " '" + text + "'"};
  return static_cast<std::uint32_t>(*value);
}

// Splits at the first '=' and applies the setting right away, while the arguments are still being
// read. That puts it ahead of the Filter, which run creates after parsing.
void parse_option_setting(const std::string& text) {
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos) throw UsageError{"--option wants ID=VALUE, not '" + text + "'"};
  set_global_option(parse_u32(text.substr(0, equals), "option id"),
                    parse_u32(text.substr(equals + 1), "option value"));
}

// Goes through the arguments once, from left to right. The first one that is no option becomes the
// command and the later ones its operands, so options may stand anywhere. An option that belongs
// to certain commands is noted in scoped and checked at the end, when the command is known.
Options parse_arguments(int argc, char** argv) {
  Options options;
  std::vector<std::string> args(argv + 1, argv + argc);
  // Set by "--": from then on an argument that starts with a dash is an ordinary word, which
  // allows an archive or pattern named "-x".
  bool operands_only = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inline_value;
    if (!operands_only && arg.starts_with("--") && arg.find('=') != std::string::npos) {
      // Cut at the first '=', so "--option=5=0x10" becomes the option "--option" with the value
      // "5=0x10", which parse_option_setting splits again. The value is copied before arg is
      // shortened; the other order would lose it.
      inline_value = arg.substr(arg.find('=') + 1);
      arg.resize(arg.find('='));
    } else if (!operands_only && arg.size() > 2 &&
               (arg.starts_with("-o") || arg.starts_with("-C"))) {
      // The value joined to the letter, as in -oFILE and -CDIR.
      inline_value = arg.substr(2);
      arg.resize(2);
    }
    // Gives the joined value, or takes the next argument and moves i past it, so a branch must
    // call it just once. The next argument is taken whatever it looks like: in `-o --json` the
    // file is named "--json".
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) throw UsageError{"option " + arg + " needs a value"};
      return args[++i];
    };
    // Called by options without a value, so that "--json=1" is an error and the "=1" is not
    // silently dropped.
    auto flag = [&] {
      if (inline_value) throw UsageError{"option " + arg + " takes no value"};
    };
    // By now arg has lost any joined value, so a later message names the option alone: "--limit"
    // and not "--limit=5".
    auto scoped = [&](const char* commands) { options.scoped.emplace_back(arg, commands); };
    // A lone "-" stands for standard input and has to be caught here, before the tests for
    // options, where it would be reported as unknown.
    if (operands_only || arg == "-" || !arg.starts_with("-")) {
      if (options.command.empty()) {
        options.command = arg;
      } else {
        options.operands.push_back(arg);
      }
    } else if (arg == "--") {
      operands_only = true;
    } else if (arg == "--help" || arg == "-h") {
      flag();
      options.help = true;
    } else if (arg == "--version" || arg == "-V") {
      flag();
      options.version = true;
    } else if (arg == "--filter") {
      options.filter = value();
    } else if (arg == "--type") {
      const std::string type = value();
      if (type == "tar") {
        options.type = kTypeTar;
      } else if (type == "compress") {
        options.type = kTypeCompress;
      } else {
        throw UsageError{"--type is tar or compress, not '" + type + "'"};
      }
    } else if (arg == "--option") {
      parse_option_setting(value());
    } else if (arg == "--progress") {
      flag();
      options.progress = true;
    } else if (arg == "--no-progress") {
      flag();
      options.progress = false;
    } else if (arg == "--json") {
      flag();
      scoped(" list info ");
      options.json = true;
    } else if (arg == "--limit") {
      scoped(" list ");
      options.limit = parse_number(value());
      // A text that is no number must fail here: left unset, the limit would read as "no limit"
      // and the whole archive would be listed.
      if (!options.limit) throw UsageError{"--limit wants a number"};
    } else if (arg == "-o" || arg == "--output") {
      scoped(" extract ");
      options.output = non_empty(value(), "the FILE of -o");
    } else if (arg == "--name") {
      scoped(" extract ");
      options.name = value();
    } else if (arg == "--all") {
      flag();
      scoped(" extract ");
      options.all = true;
    } else if (arg == "-f" || arg == "--foreground") {
      flag();
      scoped(" mount ");
      options.foreground = true;
    } else if (arg == "-C" || arg == "--directory") {
      scoped(" extract ");
      options.directory = non_empty(value(), "the DIR of -C");
    } else if (arg == "-d" || arg == "-c" || arg == "-dc" || arg == "-cd") {
      // What a program that calls a decompressor passes (tar -I calls it with -d).
      scoped(" cat ");
    } else if (is_negative_number(arg) && options.command == "extract") {
      // Gives `taz extract a.tar -1` a message about INDEX instead of one about an unknown option.
      // It needs the command to have come first; in `taz -1 extract a.tar` the general message
      // below is used.
      throw UsageError{"extract: INDEX must be a non-negative integer, not '" + arg + "'"};
    } else {
      throw UsageError{options.command.empty()
                           ? "unknown option '" + arg + "'"
                           : options.command + ": unknown option '" + arg + "'"};
    }
  }
  // "taz help [COMMAND]" is "taz [COMMAND] --help".
  if (options.command == "help") {
    // Done before the scoped check, so that in `taz help list --json` the option is checked
    // against list and not against "help". Operands after the command's name are ignored.
    options.help = true;
    options.command = options.operands.empty() ? "" : options.operands[0];
  }
  // Runs even when help or the version was asked for, so `taz cat --json --help` is a usage error.
  check_scoped_options(options);
  return options;
}

// The link in /proc leads to the program's real file, so the result holds when taz was started
// through PATH or a symbolic link. An empty path means the link could not be read, and
// default_filter then skips the places beside the tool.
fs::path executable_dir() {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path{} : exe.parent_path();
}

// The filter built beside the tool, then the installed one.
fs::path default_filter() {
  const fs::path dir = executable_dir();
  std::vector<fs::path> candidates;
  if (!dir.empty()) {
    // For a tool in /opt/taz/bin this is /opt/taz/bin/../lib/libvs_taz.so, which the normalising
    // below turns into /opt/taz/lib/libvs_taz.so.
    candidates.push_back(dir / ".." / "lib" / "libvs_taz.so");
    candidates.push_back(dir / "libvs_taz.so");
  }
  candidates.push_back(TAZ_INSTALLED_FILTER);
  for (const fs::path& candidate : candidates) {
    std::error_code error;
    // The form of exists that takes an error code does not throw, so a place that cannot be looked
    // at counts as absent and the search goes on.
    if (fs::exists(candidate, error)) return candidate.lexically_normal();
  }
  // Nothing was found: the installed path is returned all the same, so the caller gets a path to
  // name and needs no case for "none".
  return candidates.back();
}

// keep_records: false for a command that walks the listing once.
OpenOptions open_options(const Options& options, bool keep_records = true) {
  OpenOptions open;
  open.type = options.type;
  open.keep_records = keep_records;
  // Such a walk never goes back: a pipe is read straight, not copied.
  open.rewind = keep_records;
  // A lone compressed file read from standard input is named as
  // decompressors name it.
  if (!options.operands.empty() &&
      (options.operands[0] == "-" || options.operands[0] == "/dev/stdin")) {
    open.member_name = "stdin";
  }
  return open;
}

// The reference points into options, so it is good for as long as options lives and its operands
// are not changed.
const std::string& archive_operand(const Options& options) {
  if (options.operands.empty()) throw UsageError{options.command + ": missing ARCHIVE"};
  return options.operands[0];
}

// Checks the upper bound alone and names the first operand too many: with count 1 and the operands
// a.tar and b.tar the message names b.tar. Missing operands are the caller's to check, before it
// uses them.
void expect_operands(const Options& options, std::size_t count) {
  if (options.operands.size() > count) {
    throw UsageError{options.command + ": unexpected operand '" + options.operands[count] + "'"};
  }
}

// Octal id texts of an old archive shown as numbers, like tar does.
std::string owner_for_display(const std::optional<std::string>& text, OwnerForm form) {
  // A missing owner or group becomes an empty text, so the slash between the two stays in
  // list_line and the columns after it keep their places.
  if (!text) return "";
  if (form == OwnerForm::kIds) {
    // An id text of "764" is octal and shows as 500. A text that holds no number falls through and
    // is shown as it stands, escaped.
    if (std::optional<std::uint64_t> id = octal_id(*text)) return std::to_string(*id);
  }
  return escape_for_terminal(*text);
}

std::string list_line(const Record& record, OwnerForm form) {
  if (form == OwnerForm::kNone) return escape_for_terminal(record.name);
  const std::string owners =
      owner_for_display(record.owner, form) + "/" + owner_for_display(record.group, form);
  const std::string size = record.size ? std::to_string(*record.size) : "-";
  // Owner and size share a column of 19, as in a verbose tar listing.
  const std::size_t used = owners.size() + size.size();
  // Owners "500/100" and size "1234" use 11 characters, so 8 spaces fill the column of 19. From 18
  // characters on, a single space keeps the two apart and the rest of the line moves to the right.
  const std::string pad(used < 18 ? 19 - used : 1, ' ');
  const std::string mtime = record.mtime ? record.mtime->format(' ') : "-";
  return owners + pad + size + " " + mtime + " " + escape_for_terminal(record.name);
}

// Starts with a comma, so another field must already be in the object. When json_string reports
// that the text could not carry the bytes exactly, a second field such as "name_hex" gives them in
// hexadecimal, so a reader of the JSON can still recover the name.
void append_json_text(std::string& line, const char* key, const std::string& bytes) {
  bool lossy = false;
  line += ",\"" + std::string(key) + "\":" + json_string(bytes, &lossy);
  if (lossy) line += ",\"" + std::string(key) + "_hex\":\"" + hex(bytes) + "\"";
}

// An owner or group: "uid"/"gid" numbers for the ids of an old archive,
// "owner"/"group" texts for names (and for an id text that holds no number).
void append_json_owner(std::string& line, const char* name_key, const char* id_key,
                       const std::optional<std::string>& text, OwnerForm form) {
  // A missing owner leaves the field out altogether, where the plain listing shows an empty text.
  if (!text) return;
  if (form == OwnerForm::kIds) {
    if (std::optional<std::uint64_t> id = octal_id(*text)) {
      line += ",\"" + std::string(id_key) + "\":" + std::to_string(*id);
      return;
    }
  }
  append_json_text(line, name_key, *text);
}

// The index comes first because it is always there and needs no comma; each later field brings its
// own. Size and mtime are left out when the record has none, so readers must not count on them.
std::string json_line(const Record& record, OwnerForm form) {
  std::string line = "{\"index\":" + std::to_string(record.index);
  append_json_text(line, "name", record.name);
  if (record.size) line += ",\"size\":" + std::to_string(*record.size);
  // The filter's times are UTC.
  if (record.mtime) line += ",\"mtime\":\"" + record.mtime->format('T') + "Z\"";
  append_json_owner(line, "owner", "uid", record.owner, form);
  append_json_owner(line, "group", "gid", record.group, form);
  return line + "}";
}

// What a complete listing found amiss, on standard error.
void print_warning(const Archive& archive) {
  if (archive.warning().empty()) return;
  // What has been listed goes out first, so that the warning follows it when both streams lead to
  // the same place.
  std::fflush(stdout);
  std::fputs(("taz: warning: " + escape_for_terminal(archive.warning()) + "\n").c_str(), stderr);
}

int run_list(const Filter& filter, const Options& options) {
  const std::string& path = archive_operand(options);
  expect_operands(options, 1);
  Archive archive(filter, path, open_options(options, /*keep_records=*/false));
  std::uint64_t shown = 0;
  // Tested after the archive was opened, so that `--limit 0` still reports a file that cannot be
  // opened.
  if (options.limit && *options.limit == 0) return kExitOk;
  archive.list([&](const Record& record) {
    const std::string line = options.json ? json_line(record, archive.owner_form())
                                          : list_line(record, archive.owner_form());
    // The results of these writes are not looked at here; a failure stays recorded in the stream,
    // and main finds it with ferror and turns it into status 1.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    ++shown;
    // The record just printed is already counted, so a limit of 2 stops at the second member
    // without asking for a third.
    return options.limit && shown >= *options.limit ? Next::kStop : Next::kContinue;
  });
  print_warning(archive);
  return kExitOk;
}

int run_info(const Filter& filter, const Options& options) {
  const std::string& path = archive_operand(options);
  expect_operands(options, 1);
  Archive archive(filter, path, open_options(options, /*keep_records=*/false));
  std::uint64_t members = 0;
  std::uint64_t total = 0;
  // A listing that ends in failure still shows what was found before it,
  // then the error.
  std::optional<std::string> failure;
  try {
    archive.list([&](const Record& record) {
      ++members;
      // A member without a size adds nothing, so the total covers the sizes the records give.
      total += record.size.value_or(0);
      return Next::kContinue;
    });
    if (!archive.is_tar()) {
      // A lone compressed file has no size field: decode it to count.
      CallbackSink counter([&](std::span<const std::byte> bytes) { total += bytes.size(); });
      archive.extract(0, counter);
    }
  } catch (const Error& e) {
    // Errors of the kinds that end a listing are kept for after the report, whether they came from
    // listing or from decoding a lone file; other kinds go to run, and no report is printed.
    if (!ends_listing(e.kind())) throw;
    failure = e.what();
  }
  const std::optional<CompressHeader> header = archive.compress_header();
  if (options.json) {
    // json_string wants somewhere to note a loss, but here the note is not used: unlike a member's
    // name, the format and the error get no "_hex" field.
    bool lossy = false;
    std::string line = "{\"format\":" + json_string(archive.format_name(), &lossy);
    line += std::string(",\"compressed\":") + (header ? "true" : "false");
    if (header) {
      line += ",\"max_bits\":" + std::to_string(header->max_bits);
      line += std::string(",\"block_mode\":") + (header->block_mode ? "true" : "false");
    }
    line += std::string(",\"archive\":") + (archive.is_tar() ? "true" : "false");
    line += ",\"members\":" + std::to_string(members);
    line += ",\"total_size\":" + std::to_string(total);
    // The failure goes into the object as well as to standard error below, so a program that reads
    // just the JSON can tell that the counts are partial.
    if (failure) line += ",\"error\":" + json_string(*failure, &lossy);
    line += "}";
    std::printf("%s\n", line.c_str());
  } else {
    std::printf("format: %s\n", escape_for_terminal(archive.format_name()).c_str());
    if (header) {
      std::printf("compressed: yes (max bits %u, block mode %s)\n", header->max_bits,
                  header->block_mode ? "on" : "off");
    } else {
      std::printf("compressed: no\n");
    }
    std::printf("members: %llu\n", static_cast<unsigned long long>(members));
    std::printf("total size: %llu\n", static_cast<unsigned long long>(total));
  }
  // The report above is already complete, so a failed listing gives both the partial counts and
  // status 1. The archive's warning is then not printed.
  if (failure) {
    std::fflush(stdout);
    std::fprintf(stderr, "taz: %s\n", escape_for_terminal(*failure).c_str());
    return kExitFailure;
  }
  print_warning(archive);
  return kExitOk;
}

// An inode number is unique only within its device, so both are compared. Hard links to one file
// therefore count as the same file.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::optional<struct stat> stat_of(const std::string& path) {
  struct stat info {};
  // "-" is looked up through the open descriptor, since it has no path. stat follows symbolic
  // links, so a link to the archive is recognised as the archive.
  const int status = path == "-" ? fstat(STDIN_FILENO, &info) : stat(path.c_str(), &info);
  if (status != 0) return std::nullopt;
  return info;
}

// The size of the archive when it is a regular file, else 0 (unknown).
std::uint64_t regular_file_size(const std::string& path) {
  const std::optional<struct stat> info = stat_of(path);
  // An empty regular file gives 0 too. extract_one treats both alike and shows no percentage,
  // which also keeps it from dividing by zero.
  if (!info || !S_ISREG(info->st_mode)) return 0;
  return static_cast<std::uint64_t>(info->st_size);
}

// Refuses an output that is the archive being read: writing it would destroy
// what is read.
void refuse_same_file(const std::string& archive, const std::optional<struct stat>& output,
                      const std::string& output_name) {
  const std::optional<struct stat> input = stat_of(archive);
  // The test is for regular files only: a terminal or /dev/null may well be both input and output,
  // and nothing is destroyed by that. When either side could not be looked up there is nothing to
  // compare, and the extraction goes on.
  if (!input || !output || !S_ISREG(input->st_mode) || !same_file(*input, *output)) return;
  const std::string input_name = archive == "-" ? "standard input" : "'" + archive + "'";
  throw std::runtime_error(input_name + " and " + output_name + " are the same file");
}

// Lists up to the member found() accepts with the progress line showing how
// far the listing has come, so that a long way to a late member is not
// silent. A listing that ends in failure before it is found throws, as the
// lookup would; one that ends after it leaves that to the extraction.
void list_to(Archive& archive, const std::string& label,
             const std::function<bool(const Record&)>& found, ProgressBar& progress) {
  // Without a progress line nothing is listed here at all, so callers must not rely on this
  // function having reached the member; they do their own lookup afterwards.
  if (!progress.enabled()) return;
  progress.start();
  std::uint64_t members = 0;
  bool hit = false;
  const auto show = [&] {
    if (!progress.due()) return;
    progress.show(label, "  listing: " + std::to_string(members) + " members" +
                             bytes_and_rate(archive.input_position(), progress.elapsed()));
  };
  try {
    archive.list(
        [&](const Record& record) {
          ++members;
          hit = found(record);
          show();
          return hit ? Next::kStop : Next::kContinue;
        },
        [&] {
          show();
          return Next::kContinue;
        });
  } catch (const Error& e) {
    if (!hit) throw;
  }
  // An exception that leaves this function skips this line; run clears the progress line before it
  // prints the message.
  progress.clear();
}

// The member's bytes to fd (standard output or FILE's), with the progress
// line. The percentage is the filter's for a member of known size; for a
// lone compressed file it is the part of the file read, which is known
// exactly where the file's size is, and not shown where it is not (a pipe).
// in_place: what fd gets reaches its reader as written, so what was decoded
// before a failure is written too, as a decompressor on a pipe gives it.
void extract_one(Archive& archive, const Record& record, int fd, const std::string& what,
                 bool in_place, ProgressBar& progress) {
  const std::string label = escape_for_terminal(record.name);
  const bool lone = !archive.is_tar();
  const std::uint64_t input_size = lone ? regular_file_size(archive.path().string()) : 0;
  const Progress report = [&](unsigned percent, std::uint64_t bytes) {
    // This looks at the percentage the filter gave; a lone file's own figure replaces it just
    // below, and then decides whether the line is drawn as the last one.
    if (!progress.due(percent == 100)) return true;
    std::string status;
    if (lone && input_size > 0) {
      // With 500 of 2000 bytes read this gives 500 * 100 / 2000 = 25. Multiplying first matters,
      // since 500 / 2000 is 0 in whole numbers. The bound keeps the figure at 100 should the
      // position lie beyond the size taken at the start.
      percent = static_cast<unsigned>(
          std::min<std::uint64_t>(100, archive.input_position() * 100 / input_size));
    }
    if (!lone || input_size > 0) status = "  " + std::to_string(percent) + "%";
    status += bytes_and_rate(bytes, progress.elapsed());
    progress.show(label, status, percent == 100);
    return true;
  };
  progress.start();
  FdSink sink(fd, what);
  try {
    archive.extract(record.index, sink, report);
  } catch (const Error& e) {
    // After a failed write, more writing would not help, and a stopped extraction is left as it
    // is. In the other cases the bytes decoded so far are written out. The error is thrown on
    // either way, so the exit status still says failure.
    if (in_place && e.kind() != ErrorKind::kOutput && e.kind() != ErrorKind::kStopped) {
      progress.clear();
      sink.finish();
    }
    throw;
  }
  progress.clear();
}

// The member asked for by name or index, listing as far as it with the
// progress line. The listing holds 65535 members (the member index is 16
// bits): one past them is found neither way, and the message says so.
Record member_asked(Archive& archive, const Options& options, std::optional<std::uint32_t> index,
                    ProgressBar& progress) {
  const std::string label = escape_for_terminal(archive.path().string());
  try {
    if (options.name) {
      list_to(
          archive, label, [&](const Record& r) { return r.name == *options.name; }, progress);
      // The result comes from this lookup and not from list_to, which may have listed nothing. The
      // name is compared as the archive holds it, so a name copied from a listing where it was
      // escaped does not match.
      return archive.find(*options.name);
    }
    // index must be set when no name was given; run_extract sees to that. The test is "at or
    // past", so the listing also ends if it meets a higher index without having met this one.
    list_to(
        archive, label, [&](const Record& r) { return r.index >= *index; }, progress);
    return archive.record(*index);
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::kTooManyMembers) throw;
    const std::string what =
        options.name ? "no member named '" + *options.name +
                           "' among the 65535 the listing holds; a member past the "
                           "65535-member limit of the listing cannot be extracted alone"
                     : "member " + std::to_string(*index) +
                           " lies past the 65535-member limit of the listing (the member index "
                           "is 16 bits)";
    // The kind is kept, so whoever catches the error judges it as before; the text alone is
    // replaced by one that names the member and points to --all.
    throw Error(ErrorKind::kTooManyMembers,
                archive.path().string() + ": " + what + "; extract --all restores every member");
  }
}

int run_extract(const Filter& filter, const Options& options, ProgressBar& progress) {
  const std::string& path = archive_operand(options);
  if (options.all) {
    if (!options.directory) throw UsageError{"extract --all needs -C DIR"};
    if (options.name || options.output) throw UsageError{"extract --all takes no --name or -o"};
    // archive_operand has already thrown if there were no operands, so begin() + 1 is within the
    // list. With the archive alone the patterns are empty.
    const std::vector<std::string> patterns(options.operands.begin() + 1, options.operands.end());
    return extract_all(filter, path, *options.directory, patterns, options.type, progress);
  }
  if (options.directory) throw UsageError{"-C DIR goes with extract --all"};
  std::optional<std::uint32_t> index;
  if (options.name) {
    // With --name the archive is the sole operand, so `extract a.tar 3 --name x` is refused for
    // the extra "3" instead of quietly preferring one of the two.
    expect_operands(options, 1);
  } else {
    if (options.operands.size() < 2) throw UsageError{"extract: missing INDEX (or --name NAME)"};
    expect_operands(options, 2);
    const std::optional<std::uint64_t> number = parse_number(options.operands[1]);
    // Catches what the parser lets by, such as -1 after "--", and an index too large for 32 bits.
    // "0x10" is accepted and means member 16.
    if (!number || *number > 0xFFFFFFFFu) {
      throw UsageError{"extract: INDEX must be a non-negative integer, not '" +
                       options.operands[1] + "'"};
    }
    index = static_cast<std::uint32_t>(*number);
  }
  // "-o -" is standard output.
  const bool to_file = options.output && options.output->string() != "-";
  // FILE first, so that a descriptor it names is one the tool was given.
  std::unique_ptr<OutputFile> output;
  if (to_file) output = std::make_unique<OutputFile>(options.output->string());
  std::optional<struct stat> written;
  if (output) {
    written = output->existing();
  } else if (struct stat info{}; fstat(STDOUT_FILENO, &info) == 0) {
    written = info;
  }
  // Done before the archive is opened and before a byte of the member is written. For standard
  // output this covers a redirection to the archive itself.
  refuse_same_file(path, written,
                   output ? "'" + options.output->string() + "'" : "standard output");
  const int fd = output ? output->fd() : STDOUT_FILENO;
  // Bytes for the terminal, or for the file the line goes to, would mix with it.
  struct stat error_info {};
  if (isatty(output ? fd : STDOUT_FILENO) == 1 ||
      (written && fstat(STDERR_FILENO, &error_info) == 0 && same_file(*written, error_info))) {
    // This also overrides --progress.
    progress.disable();
  }
  // Records are kept and going back is allowed here, because the member is looked up and extracted
  // after the listing has passed over it.
  Archive archive(filter, path, open_options(options));
  const Record record = member_asked(archive, options, index, progress);
  extract_one(archive, record, fd, output ? options.output->string() : "standard output",
              !output || output->in_place(), progress);
  // Reached only when the member was extracted without an error: an exception leaves before it, so
  // a damaged member does not replace an existing FILE.
  if (output) output->commit();
  print_warning(archive);
  return kExitOk;
}

int run_mount_command(const Filter& filter, const Options& options) {
  const std::string& path = archive_operand(options);
  if (options.operands.size() < 2) throw UsageError{"mount: missing MOUNTPOINT"};
  // The operands are checked in both builds, so a wrong command line gives status 2 even where
  // mounting is not built in; the refusal itself gives 1.
  expect_operands(options, 2);
#ifdef TAZ_HAVE_FUSE
  MountOptions mount;
  mount.archive = path;
  mount.mountpoint = options.operands[1];
  mount.foreground = options.foreground;
  mount.open = open_options(options);
  return run_mount(filter, mount);
#else
  (void)filter;
  (void)path;
  throw std::runtime_error("mount: this taz was built without libfuse3");
#endif
}

void print_usage_error(const UsageError& e) {
  std::fputs(message_line(e.message).c_str(), stderr);
  std::fputs("Try 'taz --help' for more information.\n", stderr);
}

// The message for a failure, with what the user may do about it where the
// tool can tell.
std::string failure_message(const std::exception& e, const Options& options) {
  // Casting a pointer gives null for another type of exception instead of throwing, so failures
  // that are no taz error fall through to the cases below.
  const auto* error = dynamic_cast<const Error*>(&e);
  if (error != nullptr && error->kind() == ErrorKind::kNotArchive && !options.operands.empty()) {
    // For a gzip file the message then ends in "the file is gzip-compressed; decompress it first".
    // When the file is of no known kind, the error keeps its own text.
    if (std::optional<std::string> kind = foreign_kind(options.operands[0])) {
      return std::string(e.what()) + ": " + *kind;
    }
  }
  // This exception carries no file name, so the first operand is put in front.
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr && !options.operands.empty()) {
    return options.operands[0] + ": " + describe(e);
  }
  return describe(e);
}

// Parses, answers version and help, checks the command and then hands over to it with a loaded
// filter. The early steps return before the filter is loaded, so `taz --help` works without one. A
// usage error gives status 2 wherever it is thrown, other exceptions give 1.
int run(int argc, char** argv) {
  Options options;
  try {
    options = parse_arguments(argc, argv);
  } catch (const UsageError& e) {
    print_usage_error(e);
    return kExitUsage;
  }
  if (options.version) {
    std::printf("taz %s\n", TAZ_VERSION);
    return kExitOk;
  }
  if (options.help) {
    const std::string& c = options.command;
    // A command without a help text of its own, known or not, gets the general usage and status 0.
    std::fputs(c == "list"      ? kListHelp
               : c == "extract" ? kExtractHelp
               : c == "info"    ? kInfoHelp
               : c == "cat"     ? kCatHelp
               : c == "mount"   ? kMountHelp
                                : kUsage,
               stdout);
    return kExitOk;
  }
  // Goes to standard error, unlike the same text after --help: here it reports a mistake, and a
  // pipe behind taz stays empty.
  if (options.command.empty()) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  // A new command needs its name here, its own line in the dispatch below and a help text above.
  // Extract is what remains at the end of the dispatch, so a name added here alone would run as
  // extract.
  if (options.command != "list" && options.command != "extract" && options.command != "info" &&
      options.command != "cat" && options.command != "mount") {
    print_usage_error(UsageError{"unknown command '" + options.command + "'"});
    return kExitUsage;
  }
  // An archive is never typed in: a terminal on standard input means a
  // forgotten file name, and waiting on it would look like a hang.
  if (!options.operands.empty() && options.operands[0] == "-" && isatty(STDIN_FILENO) == 1) {
    print_usage_error(UsageError{"refusing to read an archive from a terminal (standard input)"});
    return kExitUsage;
  }
  // Created outside the try block so that the handler below can still clear the line.
  ProgressBar progress(options.progress.value_or(isatty(STDERR_FILENO) == 1));
  try {
    // Loaded before the command checks its operands: a filter that fails to load is reported ahead
    // of a missing ARCHIVE.
    const Filter filter(options.filter ? *options.filter : default_filter());
    if (options.command == "list") return run_list(filter, options);
    if (options.command == "info") return run_info(filter, options);
    if (options.command == "cat") return cat_files(filter, options.operands, options.type);
    if (options.command == "mount") return run_mount_command(filter, options);
    return run_extract(filter, options, progress);
  } catch (const UsageError& e) {
    print_usage_error(e);
    return kExitUsage;
  } catch (const std::exception& e) {
    // The progress line is removed and pending output sent before the message, so that the message
    // starts on a clean line after what was already written.
    progress.clear();
    std::fflush(stdout);
    std::fputs(message_line(failure_message(e, options)).c_str(), stderr);
    return kExitFailure;
  }
}

}  // namespace
}  // namespace taz::tool

int main(int argc, char** argv) {
  const int status = taz::tool::run(argc, argv);
  // Standard output is buffered, so a full disk may show only at this flush, while ferror finds a
  // write that failed earlier. Either one replaces the command's status by 1, so a listing cut
  // short is not taken for a complete one.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "taz: standard output: %s\n", std::strerror(errno));
    return 1;
  }
  return status;
}
