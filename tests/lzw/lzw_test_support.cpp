/*
 * Makes input bytes for the LZW suites, then decodes a compressed file and compares the result.
 * The seeded makers each start their own generator, so no state carries over from one call to the
 * next; the library input instead depends on what the machine has installed. A suite compresses
 * such an input, hands the stream to the extraction helper, and looks for the first index where
 * the decoded bytes leave the original.
 */
#include "lzw_test_support.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

namespace taz::test {

std::vector<uint8_t> BytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> TextInput(size_t size, uint32_t seed) {
  static const char* const kWords[] = {
      "the",   "archive", "member", "header", "block",  "code",   "table", "group",
      "width", "clear",   "string", "prefix", "suffix", "stream", "of",    "a",
      "and",   "is",      "to",     "in",     "file",   "bytes",  "read",  "restart"};
  // The raw generator output is reduced with %, because the standard fixes the sequence of mt19937
  // but not the algorithms of its distributions.
  std::mt19937 random(seed);
  std::vector<uint8_t> out;
  // The last round starts below size and adds at most 8 bytes (a 7-letter word and a separator),
  // so the 16 spare bytes rule out a reallocation.
  out.reserve(size + 16);
  while (out.size() < size) {
    const char* word = kWords[random() % (sizeof(kWords) / sizeof(kWords[0]))];
    out.insert(out.end(), word, word + std::char_traits<char>::length(word));
    uint32_t r = random() % 16;
    out.push_back(r == 0 ? '\n' : r == 1 ? '.' : ' ');
  }
  out.resize(size);
  return out;
}

std::vector<uint8_t> RandomInput(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> out(size);
  for (uint8_t& b : out) b = static_cast<uint8_t>(random());
  return out;
}

// max_run must not be 0, since it is a divisor. The last run is clipped to the room left, so the
// result has exactly size bytes.
std::vector<uint8_t> RunsInput(size_t size, uint32_t seed, size_t max_run) {
  std::mt19937 random(seed);
  std::vector<uint8_t> out;
  out.reserve(size);
  while (out.size() < size) {
    uint8_t value = static_cast<uint8_t>(random());
    if (out.empty() && value == 0) value = 'R';
    size_t run = 1 + random() % max_run;
    out.insert(out.end(), std::min(run, size - out.size()), value);
  }
  return out;
}

std::vector<uint8_t> LibraryInput(size_t size) {
  std::vector<uint8_t> out;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib"}) {
    // A directory that is missing sets ec and yields no entries, and the next directory's iterator
    // resets ec.
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const auto& p = it->path();
      if (it->is_regular_file(ec) && p.filename().string().find(".so") != std::string::npos) {
        files.push_back(p);
      }
    }
  }
  // Directory order is unspecified; sorting keeps the choice of files stable on one machine.
  std::sort(files.begin(), files.end());
  for (const auto& p : files) {
    if (out.size() >= size) break;
    std::ifstream in(p, std::ios::binary);
    // At most 256 KiB comes from one file, so 600000 bytes need at least three: 262144 + 262144 +
    // 75712.
    std::vector<char> chunk(std::min<size_t>(size - out.size(), 256 * 1024));
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // gcount is what really arrived: less than the chunk for a short file, 0 for one that did not
    // open.
    out.insert(out.end(), chunk.begin(), chunk.begin() + in.gcount());
  }
  return out;
}

std::vector<uint32_t> LiteralCodes(size_t n) {
  std::vector<uint32_t> codes(n);
  for (size_t i = 0; i < n; ++i) codes[i] = 'a' + static_cast<uint32_t>(i % 26);
  return codes;
}

// Must use the same formula as LiteralCodes, as byte i is what code i decodes to.
std::vector<uint8_t> LiteralBytes(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>('a' + i % 26);
  return bytes;
}

LoneExtraction ExtractLone(const EntryPoints& ep, const std::vector<uint8_t>& file) {
  LoneExtraction out;
  Session session(ep);
  FilterInfo info{};
  out.open = session.Open(file, VW_TYPE_UNIX_COMPRESS, "lone", &info);
  // On a failed open, result keeps its 0xBEEF default, which is neither the 0 nor the 1 that the
  // suites expect from an extraction.
  if (out.open != VW_OPEN_OK) return out;
  out.format = info.name;
  session.Section();
  session.Read();
  Session::Extraction x = session.Extract(0);
  out.result = x.result;
  out.bytes = std::move(x.bytes);
  out.aborted = x.aborted;
  return out;
}

long FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t n = std::min(a.size(), b.size());
  auto mismatch = std::mismatch(a.begin(), a.begin() + static_cast<long>(n), b.begin());
  if (mismatch.first != a.begin() + static_cast<long>(n)) return mismatch.first - a.begin();
  // When one is a prefix of the other, the shorter length is the answer: {1, 2} against {1, 2, 3}
  // gives 2.
  return a.size() == b.size() ? -1 : static_cast<long>(n);
}

bool IsPrefix(const std::vector<uint8_t>& prefix, const std::vector<uint8_t>& of) {
  return prefix.size() <= of.size() && std::equal(prefix.begin(), prefix.end(), of.begin());
}

}  // namespace taz::test
