/*
 * Builds shell commands from writer templates, runs the writers found in PATH, and turns GNU tar's
 * output into values tests can compare. A test passes ForEachWriter a callback, which can use
 * WriteCommand to make an archive and ForPlainAndCompressed to repeat its checks on compressed
 * copies. The two tar readers redirect output into a scratch file the caller names, overwriting
 * what it held.
 */
#include "real_archives.h"

#include <cstdio>
#include <fstream>

#include "tool_runner.h"

namespace taz::test {

namespace fs = std::filesystem;

std::string Fill(std::string text, const std::string& key, const std::string& value) {
  // The search resumes after the inserted value, so a value that contains the key is not expanded
  // again.
  for (size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += value.size()) {
    text.replace(at, key.size(), value);
  }
  return text;
}

std::string WriteCommand(const ToolWriter& w, const std::string& tool, const fs::path& tree,
                         const std::vector<std::string>& names, const fs::path& archive,
                         const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string quoted;
  // Each name brings its own leading space, and an empty list leaves {names} blank.
  for (const std::string& n : names) quoted.append(" ").append(ShellQuote(n));
  std::string command = Fill(w.command, "{tool}", ShellQuote(tool));
  command = Fill(command, "{out}", ShellQuote(archive.string()));
  // Names go in after {tool} and {out}, so a member name holding either text stays intact.
  command = Fill(command, "{names}", quoted);
  for (const auto& [key, value] : extra) command = Fill(command, key, value);
  // The cd comes first, so a relative archive path would resolve inside the tree.
  return "cd " + ShellQuote(tree.string()) + " && " + command;
}

size_t ForEachWriter(std::span<const ToolWriter> writers,
                     const std::function<void(const ToolWriter&, const std::string& tool)>& check) {
  size_t checked = 0;
  for (const ToolWriter& w : writers) {
    SCOPED_TRACE(w.label);
    std::string tool = FindTool(w.tool);
    if (tool.empty()) {
      std::printf("skipping %s: %s not in PATH\n", w.label.c_str(), w.tool.c_str());
      continue;
    }
    // A fatal assertion inside the callback leaves only the callback: the loop goes on and the
    // writer still counts.
    check(w, tool);
    ++checked;
  }
  return checked;
}

void ForPlainAndCompressed(
    const Bytes& tar, const std::string& label,
    const std::function<void(const Bytes& file, bool compressed, const std::string& what)>& check) {
  // The plain archive goes first, so it is checked even where compress is missing.
  check(tar, false, label);
  for (int bits : {16, 12}) {
    Bytes z;
    TAZ_COMPRESS_OR_SKIP(z, tar, bits);
    check(z, true, label + " -b" + std::to_string(bits));
  }
}

std::ostream& operator<<(std::ostream& out, const TarLine& l) {
  return out << l.owners << " " << l.size << " " << l.date << " " << l.name;
}

std::vector<TarLine> TarListsRegularFiles(const std::string& gnu_tar, const fs::path& archive,
                                          const fs::path& out) {
  std::string command = "TZ=UTC " + ShellQuote(gnu_tar) + " -tvf " + ShellQuote(archive.string()) +
                        " > " + ShellQuote(out.string()) + " 2>/dev/null";
  EXPECT_EQ(0, RunShell(command)) << command;
  std::ifstream in(out);
  std::vector<TarLine> lines;
  // "-rw-r--r-- owner/group size date time name"; only '-' lines are files.
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '-') continue;
    std::vector<size_t> starts;
    size_t at = 0;
    for (int field = 0; field < 5; ++field) {
      // Jumps past the current word and any padding; the first pass skips the mode. For
      // "-rw-r--r-- a/b  5 2020-01-02 03:04 x y" the starts are 11, 16, 18, 29 and 35.
      at = line.find_first_not_of(' ', line.find(' ', at));
      starts.push_back(at);
    }
    auto field = [&](size_t i) {
      return line.substr(starts[i], line.find(' ', starts[i]) - starts[i]);
    };
    TarLine l;
    l.owners = field(0);
    l.size = std::stoull(field(1));
    l.date = field(2) + " " + field(3);
    // Taken to the end of the line, since names may contain spaces.
    l.name = line.substr(starts[4], 255);
    lines.push_back(l);
  }
  return lines;
}

std::optional<Bytes> TarExtracts(const std::string& gnu_tar, const fs::path& archive,
                                 const std::string& member, const fs::path& out) {
  // The -- keeps a member name that starts with a dash from being read as an option.
  std::string command = ShellQuote(gnu_tar) + " -xO -f " + ShellQuote(archive.string()) + " -- " +
                        ShellQuote(member) + " > " + ShellQuote(out.string()) + " 2>/dev/null";
  if (RunShell(command) != 0) return std::nullopt;
  return ReadFileBytes(out.string());
}

}  // namespace taz::test
