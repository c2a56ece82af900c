// Lists an archive through the filter and writes one member to stdout.
//
//   list_and_extract FILTER ARCHIVE [INDEX]
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "taz/taz.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILTER ARCHIVE [INDEX]\n", argv[0]);
    return 2;
  }
  try {
    const taz::Filter filter(argv[1]);
    taz::Archive archive(filter, argv[2]);
    std::fprintf(stderr, "%s (%s)\n", archive.format_name().c_str(),
                 archive.compressed() ? "compressed" : "plain");

    // Records arrive one by one; returning kStop would end the listing early.
    archive.list([](const taz::Record& record) {
      std::fprintf(stderr, "%4u %10lu %s\n", record.index,
                   static_cast<unsigned long>(record.size.value_or(0)), record.name.c_str());
      return taz::Next::kContinue;
    });

    if (argc > 3) {
      taz::StreamSink out(std::cout);
      archive.extract(static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)), out);
    }
  } catch (const taz::Error& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
