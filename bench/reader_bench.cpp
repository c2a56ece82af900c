// One member's bytes through Archive::extract into a sink that drops them,
// or through a MemberReader in reads of a given size: what the pull costs
// beside the push. bench/run times both with hyperfine.
//
//   taz_reader_bench extract FILE INDEX
//   taz_reader_bench read FILE INDEX [READ_SIZE]     (65536 by default)
//   taz_reader_bench thread FILE INDEX [READ_SIZE]
//
// "thread" is the design the reader did not take, for comparison: the
// extraction on a producer thread writing into a bounded buffer (256 KiB),
// the reads taking from it.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "taz/taz.h"

namespace {

class BoundedBuffer {
 public:
  void put(std::span<const std::byte> bytes) {
    std::unique_lock lock(mutex_);
    while (!bytes.empty()) {
      room_.wait(lock, [&] { return used_ < kSize; });
      const std::size_t n = std::min(bytes.size(), kSize - used_);
      const std::size_t at = (start_ + used_) % kSize;
      const std::size_t first = std::min(n, kSize - at);
      std::memcpy(data_.data() + at, bytes.data(), first);
      std::memcpy(data_.data(), bytes.data() + first, n - first);
      used_ += n;
      bytes = bytes.subspan(n);
      filled_.notify_one();
    }
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    filled_.notify_one();
  }
  std::size_t take(std::span<std::uint8_t> out) {
    std::unique_lock lock(mutex_);
    std::size_t got = 0;
    while (got < out.size()) {
      filled_.wait(lock, [&] { return used_ > 0 || closed_; });
      if (used_ == 0) break;
      const std::size_t n = std::min(out.size() - got, used_);
      const std::size_t first = std::min(n, kSize - start_);
      std::memcpy(out.data() + got, data_.data() + start_, first);
      std::memcpy(out.data() + got + first, data_.data(), n - first);
      start_ = (start_ + n) % kSize;
      used_ -= n;
      got += n;
      room_.notify_one();
    }
    return got;
  }

 private:
  static constexpr std::size_t kSize = 256 * 1024;
  std::vector<std::byte> data_ = std::vector<std::byte>(kSize);
  std::size_t start_ = 0, used_ = 0;
  bool closed_ = false;
  std::mutex mutex_;
  std::condition_variable room_, filled_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s extract|read FILE INDEX [READ_SIZE]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const auto index = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const std::size_t read_size = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 65536;
  try {
    const taz::Filter filter(TAZ_FILTER_PATH);
    taz::Archive archive(filter, argv[2]);
    std::uint64_t total = 0;
    if (mode == "extract") {
      taz::CallbackSink sink([&](std::span<const std::byte> bytes) { total += bytes.size(); });
      archive.extract(index, sink);
    } else if (mode == "thread") {
      BoundedBuffer buffer;
      std::thread producer([&] {
        taz::CallbackSink sink([&](std::span<const std::byte> bytes) { buffer.put(bytes); });
        archive.extract(index, sink);
        buffer.close();
      });
      std::vector<std::uint8_t> out(read_size);
      while (const std::size_t n = buffer.take(out)) total += n;
      producer.join();
    } else {
      std::unique_ptr<taz::MemberReader> reader = archive.open_member(index);
      std::vector<std::uint8_t> buffer(read_size);
      while (const std::size_t n = reader->read(buffer)) total += n;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(total));
  } catch (const taz::Error& e) {
    std::fprintf(stderr, "taz_reader_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
