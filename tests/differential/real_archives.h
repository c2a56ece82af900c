// Archives written at test time by real tar programs from a scratch tree,
// and what GNU tar lists and extracts from them: the scaffolding the
// differential tests that run real writers share.
#ifndef TAZ_TESTS_DIFFERENTIAL_REAL_ARCHIVES_H
#define TAZ_TESTS_DIFFERENTIAL_REAL_ARCHIVES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "raw_host.h"
#include "temp_dir.h"

namespace taz::test {

// One way of writing an archive. The command names {tool}, {out} and
// {names}, and any further key the caller fills in.
struct ToolWriter {
  std::string label;
  std::string tool;  // looked up in PATH
  std::string command;
};

// text with every `key` replaced by `value`.
std::string Fill(std::string text, const std::string& key, const std::string& value);

// The shell command that has `w` (found at `tool`) pack `names` from inside
// `tree` into `archive`; `extra` keys are filled in after the usual ones.
std::string WriteCommand(const ToolWriter& w, const std::string& tool,
                         const std::filesystem::path& tree, const std::vector<std::string>& names,
                         const std::filesystem::path& archive,
                         const std::vector<std::pair<std::string, std::string>>& extra = {});

// Calls `check` for each writer whose tool is in PATH, under a trace of its
// label; says which are skipped. Returns how many were checked.
size_t ForEachWriter(std::span<const ToolWriter> writers,
                     const std::function<void(const ToolWriter&, const std::string& tool)>& check);

// Calls `check` with the archive as it is and compressed with 16 and with
// 12 bit codes (skipping the test where compress is not in PATH); `what`
// is the label, with the code width added for the compressed ones.
void ForPlainAndCompressed(
    const Bytes& tar, const std::string& label,
    const std::function<void(const Bytes& file, bool compressed, const std::string& what)>& check);

// One regular file as `tar -tvf` lists it (in UTC): "owner/group", size,
// "YYYY-MM-DD HH:MM" and the name, cut to the 255 bytes a record holds.
struct TarLine {
  std::string owners;
  uint64_t size = 0;
  std::string date;
  std::string name;
  bool operator==(const TarLine&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TarLine& l);

// The regular files GNU tar lists in the archive, in order; `out` is a
// scratch file for its output.
std::vector<TarLine> TarListsRegularFiles(const std::string& gnu_tar,
                                          const std::filesystem::path& archive,
                                          const std::filesystem::path& out);

// What GNU tar extracts for one member; nothing where tar fails.
std::optional<Bytes> TarExtracts(const std::string& gnu_tar, const std::filesystem::path& archive,
                                 const std::string& member, const std::filesystem::path& out);

// A fixture whose suite shares one scratch folder, with the tree `Make`
// writes in its "tree" folder; Make returns the names given to the writers.
template <std::vector<std::string> (*Make)(const std::filesystem::path&)>
class ScratchTreeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new TempDir;
    std::filesystem::create_directories(*scratch_ / "tree");
    names_ = new std::vector<std::string>(Make(*scratch_ / "tree"));
  }
  static void TearDownTestSuite() {
    delete names_;
    delete scratch_;
    names_ = nullptr;
    scratch_ = nullptr;
  }
  static std::filesystem::path Tree() { return *scratch_ / "tree"; }
  static inline TempDir* scratch_ = nullptr;
  static inline std::vector<std::string>* names_ = nullptr;
};

}  // namespace taz::test

#endif  // TAZ_TESTS_DIFFERENTIAL_REAL_ARCHIVES_H
