// Random 4 KiB reads of an archive's members, through a taz mount of it and
// through the member reader alone, which decodes from the member's restart
// point: the cost of the mount's read against the decoding it cannot avoid.
//
//   taz_mount_reads FILTER ARCHIVE MOUNTPOINT COUNT SEED OUT_PREFIX
//
// Picks COUNT (member, offset) pairs, uniformly among the members of at
// least 4 KiB and uniformly in each, and times each pair both ways in turn:
// open, pread of 4 KiB, close on the mount (a fresh mount, so nothing is in
// the page cache); open_member, seek, read of 4 KiB through the host
// library. Checks that both give the same bytes. Writes OUT_PREFIX.median.tsv
// (every read, "taz" for the mount and "restart decode" for the reader) and
// OUT_PREFIX.worst.tsv (the slowest read of each), as report.py reads them.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "mount_tree.h"
#include "taz/taz.h"

namespace {

constexpr std::size_t kRead = 4096;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s FILTER ARCHIVE MOUNTPOINT COUNT SEED OUT_PREFIX\n", argv[0]);
    return 2;
  }
  const taz::Filter filter(argv[1]);
  taz::Archive archive(filter, argv[2]);
  const std::string mountpoint = argv[3];
  const int count = std::atoi(argv[4]);
  std::mt19937_64 random(std::strtoull(argv[5], nullptr, 10));
  const std::string out = argv[6];

  // The members the mount shows under their own name (the tree leaves out
  // refused names and members a later one replaces).
  const std::vector<taz::Record>& records = archive.all_records();
  std::vector<taz::tool::LeftOut> left_out;
  const taz::tool::MountTree tree = taz::tool::MountTree::build(records, {}, 0, left_out);
  struct Candidate {
    std::uint32_t member;
    std::string path;
    std::uint64_t size;
  };
  std::vector<Candidate> candidates;
  for (const taz::Record& record : records) {
    if (record.size.value_or(0) < kRead) continue;
    const taz::tool::SplitName split = taz::tool::split_mount_name(record.name);
    if (!split.refusal.empty()) continue;
    std::string path;
    for (const std::string& component : split.components) path += "/" + component;
    const std::optional<std::uint32_t> node = tree.find(path);
    if (!node || tree.node(*node).folder || tree.node(*node).member != record.index) continue;
    candidates.push_back({record.index, mountpoint + path, *record.size});
  }
  if (candidates.empty()) {
    std::fprintf(stderr, "no member of at least %zu bytes\n", kRead);
    return 1;
  }

  std::vector<double> mount_times, reader_times;
  std::vector<std::uint8_t> a(kRead), b(kRead);
  for (int i = 0; i < count; ++i) {
    const Candidate& c = candidates[random() % candidates.size()];
    const std::uint64_t offset = random() % (c.size - kRead + 1);

    auto start = std::chrono::steady_clock::now();
    const int fd = open(c.path.c_str(), O_RDONLY);
    const ssize_t got = fd < 0 ? -1 : pread(fd, a.data(), kRead, static_cast<off_t>(offset));
    if (fd >= 0) close(fd);
    mount_times.push_back(seconds_since(start));

    start = std::chrono::steady_clock::now();
    std::unique_ptr<taz::MemberReader> reader = archive.open_member(c.member);
    reader->seek(offset);
    std::size_t have = 0;
    while (have < kRead) {
      const std::size_t n = reader->read(std::span(b).subspan(have));
      if (n == 0) break;
      have += n;
    }
    reader.reset();
    reader_times.push_back(seconds_since(start));

    if (got != static_cast<ssize_t>(kRead) || have != kRead || a != b) {
      std::fprintf(stderr, "%s at %llu: the mount and the reader disagree\n", c.path.c_str(),
                   static_cast<unsigned long long>(offset));
      return 1;
    }
  }
  std::ofstream median(out + ".median.tsv");
  for (double t : mount_times) median << "taz\t" << t << "\n";
  for (double t : reader_times) median << "restart decode\t" << t << "\n";
  std::ofstream worst(out + ".worst.tsv");
  worst << "taz\t" << *std::max_element(mount_times.begin(), mount_times.end()) << "\n";
  worst << "restart decode\t" << *std::max_element(reader_times.begin(), reader_times.end())
        << "\n";
  return median && worst ? 0 : 1;
}
