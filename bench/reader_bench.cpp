// One member's bytes through Archive::extract into a sink that drops them,
// or through a MemberReader in reads of a given size: what the pull costs
// beside the push. bench/run times both with hyperfine.
//
//   taz_reader_bench extract FILE INDEX
//   taz_reader_bench read FILE INDEX [READ_SIZE]   (65536 by default)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "taz/taz.h"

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
