// The FUSE side of taz mount: the listing becomes a tree before the mount,
// the kernel's requests are answered from that tree, and file reads go to
// the member readers of a ReaderPool.
#define FUSE_USE_VERSION 312
#include "mount.h"

#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mount_readers.h"
#include "mount_tree.h"
#include "text.h"

namespace fs = std::filesystem;

namespace taz::tool {
namespace {

// The archive does not change while it is mounted (the mount is read-only
// and shows a listing made once), so the kernel may keep names, attributes
// and file pages for as long as it likes.
constexpr double kForever = 365.0 * 24 * 3600;

// Readers alive at once: one per file being read (the kernel's requests are
// served by at most kMaxThreads threads) and the idle ones of files read
// last. A reader of a compressed archive holds at most 4.7 MiB of decoder
// state, a 256 KiB stack and 8 bytes per member listed (about 1.9 MiB
// touched after short reads); one of a plain archive under 0.5 MiB. The
// readers of the four files closed last stay open where they stopped: the
// next open of one of those members reads on from there (reading the last
// 50 MB of a 150 MB member after its first 100 MB: 140 ms so, 265 ms when
// the member starts again; medians of 6).
constexpr ReaderLimits kReaderLimits{.live = 12, .kept = 4};
constexpr unsigned kMaxThreads = 8;

// One open file: the node it shows and its place in the reader pool.
struct OpenFile {
  std::uint32_t node = 0;
  bool short_reads = false;  // the member may end before its size: pass short reads on
  std::unique_ptr<ReaderPool::File> file;
};

struct Mounted {
  Mounted(MountTree tree_in, ReaderPool::Open open)
      : tree(std::move(tree_in)), pool(std::move(open), kReaderLimits) {}

  MountTree tree;
  ReaderPool pool;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t file_mode = 0444;
  mode_t folder_mode = 0555;
  // Members whose bytes may end before the size the mount shows: the last
  // member of a listing that ended early, a lone stream that failed.
  std::unordered_set<std::uint32_t> may_end_short;
  // Lone streams whose decoding failed when their size was counted: where
  // their true bytes end.
  std::unordered_map<std::uint32_t, std::uint64_t> fails_at;

  std::mutex mutex;  // for the two below
  std::unordered_map<OpenFile*, std::unique_ptr<OpenFile>> open_files;
  std::unordered_set<std::uint32_t> reported;  // members whose read failure was told

  // Tells a member's read failure once.
  void report(std::uint32_t member, const std::string& message) {
    {
      std::lock_guard lock(mutex);
      if (!reported.insert(member).second) return;
    }
    std::fputs(message_line(message).c_str(), stderr);
  }
};

Mounted& mounted() { return *static_cast<Mounted*>(fuse_get_context()->private_data); }

void fill_stat(const Mounted& m, std::uint32_t id, struct stat* st) {
  const MountNode& node = m.tree.node(id);
  *st = {};
  st->st_ino = id + 1;
  st->st_uid = m.uid;
  st->st_gid = m.gid;
  st->st_mtim.tv_sec = node.mtime;
  st->st_atim = st->st_mtim;
  st->st_ctim = st->st_mtim;
  st->st_blksize = 4096;
  if (node.folder) {
    st->st_mode = S_IFDIR | m.folder_mode;
    st->st_nlink = 2 + node.subfolders;
  } else {
    st->st_mode = S_IFREG | m.file_mode;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(node.size);
    st->st_blocks = static_cast<blkcnt_t>((node.size + 511) / 512);
  }
}

// Every operation answers with an errno instead of letting an exception
// into the library's C code.
template <typename Body>
int guarded(Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  } catch (...) {
    return -EIO;
  }
}

int op_getattr(const char* path, struct stat* st, fuse_file_info*) {
  return guarded([&] {
    Mounted& m = mounted();
    const std::optional<std::uint32_t> id = m.tree.find(path == nullptr ? "" : path);
    if (!id) return -ENOENT;
    fill_stat(m, *id, st);
    return 0;
  });
}

int op_readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t offset,
               fuse_file_info*, fuse_readdir_flags flags) {
  return guarded([&] {
    Mounted& m = mounted();
    const std::optional<std::uint32_t> id = m.tree.find(path == nullptr ? "" : path);
    if (!id) return -ENOENT;
    const MountNode& folder = m.tree.node(*id);
    if (!folder.folder) return -ENOTDIR;
    // Entries with offsets (each the next one's place: ".", "..", then the
    // children), so that the library hands the kernel each entry's
    // attributes with it and a find over the mount makes no lookups.
    const auto fill = (flags & FUSE_READDIR_PLUS) ? FUSE_FILL_DIR_PLUS : fuse_fill_dir_flags{};
    struct stat st {};
    const std::size_t count = folder.children.size() + 2;
    for (auto at = static_cast<std::size_t>(std::max<off_t>(offset, 0)); at < count; ++at) {
      const std::uint32_t entry = at == 0 ? *id : at == 1 ? folder.parent : folder.children[at - 2];
      fill_stat(m, entry, &st);
      const char* name = at == 0 ? "." : at == 1 ? ".." : m.tree.node(entry).name.c_str();
      if (filler(buffer, name, &st, static_cast<off_t>(at + 1), fill) != 0) break;
    }
    return 0;
  });
}

int op_open(const char* path, fuse_file_info* fi) {
  return guarded([&] {
    Mounted& m = mounted();
    const std::optional<std::uint32_t> id = m.tree.find(path == nullptr ? "" : path);
    if (!id) return -ENOENT;
    const MountNode& node = m.tree.node(*id);
    if (node.folder) return -EISDIR;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    auto file = std::make_unique<OpenFile>();
    file->node = *id;
    file->short_reads = m.may_end_short.contains(node.member);
    file->file = m.pool.open(node.member);
    OpenFile* raw = file.get();
    {
      std::lock_guard lock(m.mutex);
      m.open_files.emplace(raw, std::move(file));
    }
    fi->fh = reinterpret_cast<std::uint64_t>(raw);
    fi->keep_cache = 1;
    // The kernel takes a short answer of a cached read as the end of the
    // file and fills the rest of the page with zeros; reads that pass
    // around the page cache give the program exactly the bytes there were.
    fi->direct_io = raw->short_reads ? 1 : 0;
    return 0;
  });
}

int op_read(const char*, char* buffer, std::size_t size, off_t offset, fuse_file_info* fi) {
  return guarded([&] {
    Mounted& m = mounted();
    OpenFile& file = *reinterpret_cast<OpenFile*>(fi->fh);
    const MountNode& node = m.tree.node(file.node);
    if (offset < 0) return -EINVAL;
    const auto at = static_cast<std::uint64_t>(offset);
    if (at >= node.size) return 0;
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, node.size - at));
    if (auto fails = m.fails_at.find(node.member); fails != m.fails_at.end()) {
      if (at >= fails->second) return -EIO;
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, fails->second - at));
    }
    const ReaderPool::ReadResult result =
        m.pool.read(*file.file, at, std::span(reinterpret_cast<std::uint8_t*>(buffer), want));
    if (result.bytes == want) return static_cast<int>(want);
    m.report(node.member, result.error.empty()
                              ? "member " + std::to_string(node.member) + " ends before its size"
                              : result.error);
    // Bytes up to the failure are the member's own; a cached read cannot
    // take fewer bytes than asked without zeros filling the rest.
    if (file.short_reads && result.bytes > 0) return static_cast<int>(result.bytes);
    return -EIO;
  });
}

int op_release(const char*, fuse_file_info* fi) {
  return guarded([&] {
    Mounted& m = mounted();
    auto* raw = reinterpret_cast<OpenFile*>(fi->fh);
    std::unique_ptr<OpenFile> file;
    {
      std::lock_guard lock(m.mutex);
      auto found = m.open_files.find(raw);
      if (found == m.open_files.end()) return 0;
      file = std::move(found->second);
      m.open_files.erase(found);
    }
    m.pool.close(std::move(file->file));
    return 0;
  });
}

int op_statfs(const char*, struct statvfs* st) {
  return guarded([&] {
    const Mounted& m = mounted();
    *st = {};
    st->f_bsize = 4096;
    st->f_frsize = 4096;
    st->f_blocks = (m.tree.total_size() + 4095) / 4096;
    st->f_files = m.tree.size();
    st->f_namemax = 255;
    return 0;
  });
}

void* op_init(fuse_conn_info* connection, fuse_config* config) {
  // Reads of a file in order, one at a time: asynchronous read-ahead sends
  // several reads of one file at once, which then reach its reader out of
  // order, and a read behind the reader's position starts the member again
  // (reading a 150 MB member of a .tar.Z took 0.8 to 1.5 s so, 0.5 s in
  // order).
  connection->want &= ~FUSE_CAP_ASYNC_READ;
  config->use_ino = 1;
  config->kernel_cache = 1;
  config->entry_timeout = kForever;
  config->attr_timeout = kForever;
  config->negative_timeout = kForever;
  return fuse_get_context()->private_data;
}

fuse_operations operations() {
  fuse_operations ops{};
  ops.getattr = op_getattr;
  ops.open = op_open;
  ops.read = op_read;
  ops.release = op_release;
  ops.statfs = op_statfs;
  ops.readdir = op_readdir;
  ops.init = op_init;
  return ops;
}

// The text of a mount option's value: commas and backslashes escaped.
std::string option_value(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == ',' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

void check_mountpoint(const fs::path& mountpoint) {
  struct stat info {};
  if (stat(mountpoint.c_str(), &info) != 0) {
    const int error = errno;
    if (error == ENOTCONN) {
      throw std::runtime_error(
          mountpoint.string() +
          ": a mount is still there whose program has ended (transport endpoint is not "
          "connected); unmount it with 'fusermount3 -u " +
          mountpoint.string() + "' and mount again");
    }
    throw std::runtime_error(mountpoint.string() + ": " + std::strerror(error));
  }
  if (!S_ISDIR(info.st_mode)) throw std::runtime_error(mountpoint.string() + ": not a directory");
}

}  // namespace

int run_mount(const Filter& filter, const MountOptions& options) {
  // Absolute paths: a detached mount runs in "/".
  const fs::path archive_path = fs::absolute(options.archive);
  const fs::path mountpoint = fs::absolute(options.mountpoint).lexically_normal();
  check_mountpoint(mountpoint);

  Archive archive(filter, archive_path, options.open);
  bool listing_complete = true;
  try {
    archive.all_records();
  } catch (const Error& e) {
    if (!ends_listing(e.kind())) throw;
    listing_complete = false;
    const std::size_t count = archive.records().size();
    std::fputs(
        message_line(std::string(e.what()) + "; the mount shows the " + std::to_string(count) +
                     " member" + (count == 1 ? "" : "s") + " listed before it")
            .c_str(),
        stderr);
  }
  const std::vector<Record>& records = archive.records();
  ReaderPool::Open open_reader = [&archive](std::uint32_t member) {
    return archive.open_member(member);
  };

  // A record without a size (a lone compressed file) is decoded once to
  // learn it. When that fails, the file shows one byte more than the bytes
  // read before the failure, and reads from there fail, so that reading it
  // to the end meets the failure.
  std::unordered_map<std::uint32_t, std::uint64_t> sizes;
  std::unordered_map<std::uint32_t, std::uint64_t> fails_at;
  std::unordered_set<std::uint32_t> may_end_short;
  if (!listing_complete && !records.empty()) may_end_short.insert(records.back().index);
  for (const Record& record : records) {
    if (record.size) continue;
    std::unique_ptr<MemberStream> reader = open_reader(record.index);
    std::vector<std::uint8_t> buffer(1 << 20);
    std::uint64_t total = 0;
    try {
      while (std::size_t got = reader->read(buffer)) total += got;
    } catch (const Error& e) {
      std::fputs(message_line(std::string(e.what()) + "; the mount shows the " +
                              std::to_string(total) + " bytes before it")
                     .c_str(),
                 stderr);
      fails_at[record.index] = total;
      may_end_short.insert(record.index);
      ++total;
    }
    sizes[record.index] = total;
  }

  struct stat archive_info {};
  if (stat(archive_path.c_str(), &archive_info) != 0) {
    archive_info.st_uid = getuid();
    archive_info.st_gid = getgid();
    archive_info.st_mode = 0444;
  }
  std::vector<LeftOut> left_out;
  MountTree tree = MountTree::build(records, sizes, archive_info.st_mtim.tv_sec, left_out);
  for (const LeftOut& item : left_out) {
    std::fputs(message_line(archive_path.string() + ": leaving out member " +
                            std::to_string(item.member) + " '" + item.name + "': " + item.why)
                   .c_str(),
               stderr);
  }

  auto state = std::make_unique<Mounted>(std::move(tree), open_reader);
  // The mount lets read what the archive file lets read, to the same owner,
  // group and others; nothing is writable, and folders may be searched by
  // whoever may read them.
  state->uid = archive_info.st_uid;
  state->gid = archive_info.st_gid;
  state->file_mode = archive_info.st_mode & 0444;
  state->folder_mode = state->file_mode | (state->file_mode >> 2);
  state->may_end_short = std::move(may_end_short);
  state->fails_at = std::move(fails_at);

  const std::string mount_options =
      "ro,default_permissions,subtype=taz,fsname=" + option_value(archive_path.string());
  std::vector<std::string> arg_texts = {"taz", "-o", mount_options};
  std::vector<char*> argv;
  for (std::string& text : arg_texts) argv.push_back(text.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  const fuse_operations ops = operations();
  fuse* session = fuse_new(&args, &ops, sizeof(ops), state.get());
  fuse_opt_free_args(&args);
  if (session == nullptr) throw std::runtime_error("cannot set up the mount");
  if (fuse_mount(session, mountpoint.c_str()) != 0) {
    fuse_destroy(session);
    throw std::runtime_error(mountpoint.string() + ": cannot mount the archive there");
  }
  int status = 0;
  if (fuse_set_signal_handlers(fuse_get_session(session)) != 0) {
    status = 1;
  } else {
    // Detached, the parent returns once the mount stands, so that the
    // command after "taz mount" finds it.
    if (fuse_daemonize(options.foreground ? 1 : 0) != 0) {
      status = 1;
    } else {
      fuse_loop_config* config = fuse_loop_cfg_create();
      fuse_loop_cfg_set_max_threads(config, kMaxThreads);
      if (fuse_loop_mt(session, config) < 0) status = 1;
      fuse_loop_cfg_destroy(config);
    }
    fuse_remove_signal_handlers(fuse_get_session(session));
  }
  fuse_unmount(session);
  fuse_destroy(session);
  return status;
}

}  // namespace taz::tool
