// A pull reader of one member over Archive::extract, standing in for the host
// library's member reader: each read extracts the member again from its
// start, passing over the bytes before the position. One lock serializes
// every reader of the archive.
#ifndef TAZ_TOOL_MOUNT_READER_H
#define TAZ_TOOL_MOUNT_READER_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>

#include "taz/taz.h"

namespace taz::tool {

class ExtractReader {
 public:
  ExtractReader(Archive& archive, std::mutex& lock, std::uint32_t index)
      : archive_(archive), lock_(lock), index_(index) {
    std::lock_guard guard(lock_);
    size_ = archive_.record(index).size.value_or(0);
  }
  std::uint64_t size() const noexcept { return size_; }
  std::uint64_t tell() const noexcept { return position_; }
  void seek(std::uint64_t offset) { position_ = offset; }
  std::size_t read(std::span<std::uint8_t> out) {
    std::lock_guard guard(lock_);
    std::uint64_t seen = 0;
    std::size_t got = 0;
    struct Full {};
    CallbackSink sink([&](std::span<const std::byte> bytes) {
      const std::uint64_t start = seen;
      seen += bytes.size();
      if (seen <= position_) return;
      const std::uint64_t from = position_ > start ? position_ - start : 0;
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - from, out.size() - got));
      std::memcpy(out.data() + got, bytes.data() + from, take);
      got += take;
      if (got == out.size()) throw Full{};
    });
    try {
      archive_.extract(index_, sink);
    } catch (const Full&) {
    }
    position_ += got;
    return got;
  }

 private:
  Archive& archive_;
  std::mutex& lock_;
  std::uint32_t index_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
};

}  // namespace taz::tool

#endif  // TAZ_TOOL_MOUNT_READER_H
