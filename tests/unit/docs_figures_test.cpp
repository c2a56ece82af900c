// The sizes the host guide and the design notes state are the filter's: the
// stream part VwGetInfo reports, the instance record, and what an open of
// each kind of stream allocates, block by block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <numeric>
#include <regex>
#include <sstream>
#include <string>

#include "allocation_log.h"
#include "byte_source.h"
#include "vs_taz.h"

namespace taz::test {
namespace {

std::string ReadDoc(const char* name) {
  std::ifstream in(std::string(TAZ_DOCS_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

// The number (digits with thousands commas) that the first match of pattern
// holds in its group 1, or 0 when nothing matches.
uint64_t Figure(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) {
    ADD_FAILURE() << "no figure for /" << pattern << "/";
    return 0;
  }
  std::string digits = m[1].str();
  std::erase(digits, ',');
  return std::strtoull(digits.c_str(), nullptr, 10);
}

// The requests an open of the kind makes, as the allocation log sees them.
std::vector<uint32_t> OpenRequests(bool compressed) {
  TazProc* p = static_cast<TazProc*>(std::calloc(1, sizeof(TazProc)));
  p->Compressed = compressed ? 1 : 0;
  Allocations().Reset();
  EXPECT_EQ(AllocBuffers(p), 0);
  std::vector<uint32_t> sizes = Allocations().sizes;
  FreeBuffers(p);
  std::free(p);
  Allocations().Reset();
  return sizes;
}

uint64_t Sum(const std::vector<uint32_t>& sizes) {
  return std::accumulate(sizes.begin(), sizes.end(), uint64_t{0});
}

bool Requested(const std::vector<uint32_t>& sizes, uint64_t size) {
  return std::find(sizes.begin(), sizes.end(), size) != sizes.end();
}

TEST(DocFigures, HostGuideAndDesignNotesStateTheSizesTheFilterHas) {
  const std::string guide = ReadDoc("host-interface.md");
  const std::string notes = ReadDoc("design-notes.md");
  const std::vector<uint32_t> plain = OpenRequests(false);
  const std::vector<uint32_t> compressed = OpenRequests(true);

  uint16_t stream_part = 0;
  ASSERT_EQ(VwGetInfo(&stream_part, 2, nullptr), 1);
#if defined(__x86_64__)
  EXPECT_EQ(Figure(guide, R"(instance an open clears \(([\d,]+) on x86-64\))"), stream_part);
  EXPECT_EQ(Figure(guide, R"(instance record \(`VwAllocProc`\) \| ([\d,]+) on x86-64)"),
            sizeof(TazProc));
#endif

  EXPECT_EQ(Figure(guide, R"(open plain tar stream \| ([\d,]+))"), Sum(plain));
  EXPECT_EQ(Figure(guide, R"(open compressed stream \| ([\d,]+))"), Sum(compressed));
  for (const char* block : {"dictionary", "output window", "stack", "input block"}) {
    const uint64_t size = Figure(guide, std::string(block) + R"( \(([\d,]+)\))");
    EXPECT_TRUE(Requested(compressed, size)) << block << " " << size;
  }

  EXPECT_EQ(Figure(notes, R"(Memory per stream: ([\d,]+) bytes for a plain archive)"), Sum(plain));
  EXPECT_EQ(Figure(notes, R"(([\d,]+) bytes \([\d.]+ MiB\) allocated at the open for a)"),
            Sum(compressed));
  // The block table of the notes: each row's size is one request, and the
  // rows add up to the whole.
  uint64_t rows = 0;
  for (const char* block : {"read buffer, first location table", "dictionary", "output window",
                            "decode stack", "input block"}) {
    const uint64_t size = Figure(notes, "\\| " + std::string(block) + R"( \| ([\d,]+) \|)");
    rows += size;
    if (std::string(block).starts_with("read buffer")) continue;  // two requests in one row
    EXPECT_TRUE(Requested(compressed, size)) << block << " " << size;
  }
  EXPECT_EQ(rows, Sum(compressed));
}

}  // namespace
}  // namespace taz::test
