// Prints the format name and member names of an archive, through the
// installed filter.
#include <cstdio>

#include "taz/taz.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    const taz::Filter filter(TAZ_FILTER_PATH);
    taz::Archive archive(filter, argv[1]);
    std::printf("%s\n", archive.format_name().c_str());
    for (const taz::Record& record : archive.all_records())
      std::printf("%s\n", record.name.c_str());
  } catch (const taz::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
