/*
 * Lists the file named by SMOKE_FILE, extracts each listed record by its index and prints the
 * outcome, and is skipped when that variable is not set.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include "raw_host.h"
using namespace taz::test;
TEST(Smoke, ListAndExtract) {
  const char* f = std::getenv("SMOKE_FILE");
  if (!f) GTEST_SKIP();
  auto bytes = ReadFileBytes(f);
  Session s;
  FilterInfo info{};
  ASSERT_EQ(s.Open(bytes, TypeOf(bytes), "lone.txt", &info), 0);
  printf("format %s\n", info.name);
  s.Section();
  printf("read -> %d\n", s.Read());
  auto recs = Records(s.recorder.events);
  for (auto& r : recs) printf("rec %s size %u\n", r.texts[0].c_str(), r.Size());
  for (size_t i = 0; i < recs.size(); ++i) {
    auto x = s.Extract(i);
    printf("extract %zu: result %u bytes %zu aborted %d\n", i, x.result, x.bytes.size(), x.aborted);
    if (const char* out = std::getenv("SMOKE_OUT")) {
      // With SMOKE_OUT set to "out", record 0 is written to "out.0" and record 1 to "out.1".
      std::string p = std::string(out) + "." + std::to_string(i);
      FILE* o = fopen(p.c_str(), "wb"); fwrite(x.bytes.data(), 1, x.bytes.size(), o); fclose(o);
    }
  }
}
