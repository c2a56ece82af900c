#include "mount_tree.h"

#include <algorithm>

namespace taz::tool {

SplitName split_mount_name(std::string_view name) {
  SplitName split = split_member_name(name);
  if (split.refusal.empty() && split.components.empty()) split.refusal = "empty name";
  return split;
}

MountTree MountTree::build(const std::vector<Record>& records,
                           const std::unordered_map<std::uint32_t, std::uint64_t>& sizes,
                           std::time_t empty_time, std::vector<LeftOut>& left_out) {
  MountTree tree;
  tree.nodes_.emplace_back();
  tree.nodes_[kRoot].folder = true;
  tree.by_path_.emplace("", kRoot);
  auto add = [&tree](std::string path, std::string name, std::uint32_t parent) {
    const auto id = static_cast<std::uint32_t>(tree.nodes_.size());
    MountNode& node = tree.nodes_.emplace_back();
    node.name = std::move(name);
    node.parent = parent;
    tree.by_path_.emplace(std::move(path), id);
    return id;
  };
  for (const Record& record : records) {
    SplitName split = split_mount_name(record.name);
    if (!split.refusal.empty()) {
      left_out.push_back({record.index, record.name, split.refusal});
      continue;
    }
    std::string path;
    std::uint32_t parent = kRoot;
    for (std::size_t i = 0; i + 1 < split.components.size(); ++i) {
      if (!path.empty()) path += '/';
      path += split.components[i];
      auto found = tree.by_path_.find(path);
      std::uint32_t id = 0;
      if (found == tree.by_path_.end()) {
        id = add(path, split.components[i], parent);
        tree.nodes_[id].folder = true;
      } else {
        id = found->second;
        MountNode& node = tree.nodes_[id];
        if (!node.folder) {
          left_out.push_back({node.member, records[node.member].name,
                              "a folder of the same name comes from later members"});
          node.folder = true;
          node.mtime = 0;
          node.size = 0;
        }
      }
      parent = id;
    }
    if (!path.empty()) path += '/';
    path += split.components.back();
    auto found = tree.by_path_.find(path);
    std::uint32_t id = 0;
    if (found == tree.by_path_.end()) {
      id = add(path, split.components.back(), parent);
    } else if (tree.nodes_[found->second].folder) {
      left_out.push_back(
          {record.index, record.name, "a folder of the same name comes from other members"});
      continue;
    } else {
      id = found->second;  // the later member of a name replaces the earlier
    }
    MountNode& file = tree.nodes_[id];
    file.member = record.index;
    if (record.size) {
      file.size = *record.size;
    } else {
      auto size = sizes.find(record.index);
      file.size = size == sizes.end() ? 0 : size->second;
    }
    file.mtime = record.mtime ? record.mtime->to_time_t() : 0;
  }
  // Children come after their parents, so one pass from the end carries
  // every folder's newest time up to the root.
  for (std::size_t id = tree.nodes_.size(); id-- > 1;) {
    MountNode& node = tree.nodes_[id];
    MountNode& parent = tree.nodes_[node.parent];
    parent.mtime = std::max(parent.mtime, node.mtime);
    parent.children.push_back(static_cast<std::uint32_t>(id));
    if (node.folder) {
      ++parent.subfolders;
    } else {
      tree.total_size_ += node.size;
    }
  }
  if (tree.nodes_.size() == 1) tree.nodes_[kRoot].mtime = empty_time;
  for (MountNode& node : tree.nodes_) {
    if (!node.folder) continue;
    ++tree.folders_;
    // Entries in the order their names first come in the listing (nodes are
    // made in that order; the pass above met them from the end): a program
    // that walks the folder, as find does, then reads the members in the
    // archive's order, each a short step on from the one before, where name
    // order would send the readers back and forth across the archive.
    std::reverse(node.children.begin(), node.children.end());
  }
  return tree;
}

std::optional<std::uint32_t> MountTree::find(std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto found = by_path_.find(std::string(path));
  if (found == by_path_.end()) return std::nullopt;
  return found->second;
}

}  // namespace taz::tool
