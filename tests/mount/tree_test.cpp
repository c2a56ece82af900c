// The tree a mount shows for a listing: names split and refused as an
// extraction would, implied folders, replaced members, times and counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mount_tree.h"

namespace {

using taz::Record;
using taz::tool::LeftOut;
using taz::tool::MountNode;
using taz::tool::MountTree;
using taz::tool::split_mount_name;

// Checks how a member name is split into path components or refused, and how a list of records
// becomes a folder tree. The tree tests build records, hand them to MountTree::build together with
// a list that collects the members it leaves out, then inspect both results. One compares the
// whole tree as a flat list of paths, so order, nesting and the member behind each file are
// checked at once, then looks up single nodes for sizes, times and counts.
TEST(MountNames, SplitOrRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> components;
    // Empty when the name is accepted. A refused name must yield no components at all, even where
    // some came before the fault, as in "a/../b".
    const char* refusal;
  };
  const Case cases[] = {
      {"a", {"a"}, ""},
      {"a/b/c", {"a", "b", "c"}, ""},
      {"./a//b/./c", {"a", "b", "c"}, ""},
      {"..a/b..", {"..a", "b.."}, ""},
      {"/a", {}, "absolute name"},
      {"//a", {}, "absolute name"},
      {"..", {}, "name contains '..'"},
      {"a/../b", {}, "name contains '..'"},
      {"a/..", {}, "name contains '..'"},
      {"", {}, "empty name"},
      {".", {}, "empty name"},
      {"././/", {}, "empty name"},
  };
  for (const Case& c : cases) {
    const taz::tool::SplitName split = split_mount_name(c.name);
    EXPECT_EQ(split.components, c.components) << c.name;
    EXPECT_EQ(split.refusal, c.refusal) << c.name;
  }
}

// Builds records whose index is their position and whose size is ten times that, so a size tells
// which member a node came from: 40 can only be member 4.
std::vector<Record> records_of(const std::vector<std::pair<std::string, std::time_t>>& items) {
  std::vector<Record> records;
  for (const auto& [name, seconds] : items) {
    Record record;
    record.index = static_cast<std::uint32_t>(records.size());
    record.name = name;
    record.size = static_cast<std::uint32_t>(records.size() * 10);
    // 1980 + 2 s steps: the packed date of the seconds as the filter makes it.
    taz::DateTime time;
    time.year = 2000;
    // The seconds go straight into the seconds field, so they must stay below 60; times then
    // differ by exactly the numbers given.
    time.second = static_cast<int>(seconds);
    record.mtime = time;
    records.push_back(record);
  }
  return records;
}

// Every path of the tree ("d/", "d/f"), depth first in the order of the
// entries, with a file's member.
void walk(const MountTree& tree, std::uint32_t id, const std::string& path,
          std::vector<std::string>& out) {
  const MountNode& node = tree.node(id);
  for (std::uint32_t child : node.children) {
    const MountNode& c = tree.node(child);
    if (c.folder) {
      out.push_back(path + c.name + "/");
      // The path handed down ends in a slash, so children can append their bare names.
      walk(tree, child, path + c.name + "/", out);
    } else {
      out.push_back(path + c.name + "=" + std::to_string(c.member));
    }
  }
}

TEST(MountTree, ImpliedFoldersReplacedMembersAndConflicts) {
  const std::vector<Record> records = records_of({{"b/x", 0},
                                                  {"a", 2},
                                                  {"/etc/passwd", 4},
                                                  {"b/y/z", 6},
                                                  {"a", 8},
                                                  {"c", 10},
                                                  {"c/d", 12},
                                                  {"b/y", 14},
                                                  {"./b/x", 16}});
  std::vector<LeftOut> left_out;
  const MountTree tree = MountTree::build(records, {}, 99, left_out);
  std::vector<std::string> paths;
  walk(tree, MountTree::kRoot, "", paths);
  // Entries come in the order their names first appear in the listing.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"b/", "b/x=8", "b/y/", "b/y/z=3", "a=4", "c/", "c/d=6"}));
  // An assert, because the lines below index three entries. The replaced members 0 and 1 are not
  // reported here.
  ASSERT_EQ(left_out.size(), 3u);
  EXPECT_EQ(left_out[0].member, 2u);
  EXPECT_EQ(left_out[0].why, "absolute name");
  EXPECT_EQ(left_out[1].member, 5u);
  EXPECT_EQ(left_out[1].name, "c");
  EXPECT_EQ(left_out[1].why, "a folder of the same name comes from later members");
  EXPECT_EQ(left_out[2].member, 7u);
  EXPECT_EQ(left_out[2].why, "a folder of the same name comes from other members");

  // Sizes of the replacing member; a folder's time is the newest below it.
  const MountNode& a = tree.node(*tree.find("/a"));
  EXPECT_EQ(a.size, 40u);
  const std::time_t base = records[0].mtime->to_time_t();
  // The newest time below b is 16, from member 8, which replaced member 0.
  EXPECT_EQ(tree.node(*tree.find("/b")).mtime, base + 16);
  // Only b/y/z counts, with 6; the left-out member b/y, with 14, must not.
  EXPECT_EQ(tree.node(*tree.find("/b/y")).mtime, base + 6);
  EXPECT_EQ(tree.node(*tree.find("/c")).mtime, base + 12);
  EXPECT_EQ(tree.node(MountTree::kRoot).mtime, base + 16);
  EXPECT_EQ(tree.node(MountTree::kRoot).subfolders, 2u);
  EXPECT_EQ(tree.node(*tree.find("/b")).subfolders, 1u);
  // Members 4, 8, 3 and 6; replaced and left-out members add nothing.
  EXPECT_EQ(tree.total_size(), 40u + 80u + 30u + 60u);
  // The root counts too: root, b, b/y and c.
  EXPECT_EQ(tree.folder_count(), 4u);
  EXPECT_EQ(tree.find("/"), MountTree::kRoot);
  EXPECT_FALSE(tree.find("/b/q"));
  // A trailing slash asks for a folder, and b/x is a file.
  EXPECT_FALSE(tree.find("/b/x/"));
}

TEST(MountTree, RecordsWithoutSizeTakeTheGivenOneAndAnEmptyListingTheGivenTime) {
  Record lone;
  lone.name = "data";
  std::vector<LeftOut> left_out;
  // The pair gives member 0 its size, since the record carries none.
  const MountTree tree = MountTree::build({lone}, {{0, 123456}}, 7, left_out);
  EXPECT_EQ(tree.node(*tree.find("/data")).size, 123456u);
  EXPECT_TRUE(left_out.empty());
  const MountTree empty = MountTree::build({}, {}, 7, left_out);
  // The root exists even without members, and takes the fallback time 7.
  EXPECT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty.node(MountTree::kRoot).mtime, 7);
}

}  // namespace
