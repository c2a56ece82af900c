// The folder tree a mounted archive shows: one file per listed member under
// its name, and the folders those names imply.
#ifndef TAZ_TOOL_MOUNT_TREE_H
#define TAZ_TOOL_MOUNT_TREE_H

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "taz/record.h"

namespace taz::tool {

struct MountNode {
  std::string name;          // the last component; empty for the root
  std::uint32_t parent = 0;  // the root is its own parent
  bool folder = false;
  std::uint32_t member = 0;             // a file's member index
  std::uint64_t size = 0;               // a file's size
  std::time_t mtime = 0;                // a file's time; a folder's is the newest below it
  std::vector<std::uint32_t> children;  // a folder's entries, in listing order
  std::uint32_t subfolders = 0;         // how many of them are folders
};

// A member the tree leaves out, and why.
struct LeftOut {
  std::uint32_t member;
  std::string name;
  std::string why;
};

class MountTree {
 public:
  static constexpr std::uint32_t kRoot = 0;

  // The tree of the records, which are in listing order (records[i] has
  // index i). A member whose name is
  // absolute, holds a ".." component or is empty once "." components and
  // repeated slashes are dropped is left out. A later member of a name
  // replaces an earlier one, as an extraction leaves the later one. A folder
  // wins over a file of the same name, in either order: dropping the folder
  // would drop everything below it. sizes gives the size of a record that
  // carries none (by member index); empty_time is the root's time when
  // nothing is listed.
  static MountTree build(const std::vector<Record>& records,
                         const std::unordered_map<std::uint32_t, std::uint64_t>& sizes,
                         std::time_t empty_time, std::vector<LeftOut>& left_out);

  const MountNode& node(std::uint32_t id) const { return nodes_[id]; }
  std::size_t size() const noexcept { return nodes_.size(); }
  // The node at a path as the kernel gives it ("/", "/a/b"), or nothing.
  std::optional<std::uint32_t> find(std::string_view path) const;
  std::uint32_t folder_count() const noexcept { return folders_; }
  std::uint64_t total_size() const noexcept { return total_size_; }

 private:
  std::vector<MountNode> nodes_;
  std::unordered_map<std::string, std::uint32_t> by_path_;  // "a/b" -> node; the root is ""
  std::uint32_t folders_ = 0;
  std::uint64_t total_size_ = 0;
};

// The components of a member name, or the reason it is refused ("absolute
// name", "name contains '..'", "empty name").
// The host library's name rules, with an empty name refused too: a mount
// has no place for a member that is the folder itself.
using SplitName = NameParts;
SplitName split_mount_name(std::string_view name);

}  // namespace taz::tool

#endif  // TAZ_TOOL_MOUNT_TREE_H
