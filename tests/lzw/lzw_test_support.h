// Inputs and decoding helpers shared by the LZW suites.
#ifndef TAZ_TESTS_LZW_LZW_TEST_SUPPORT_H
#define TAZ_TESTS_LZW_LZW_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "raw_host.h"
#include "tool_runner.h"

namespace taz::test {

std::vector<uint8_t> BytesOf(const std::string& text);

// Inputs, generated from a seed so that every run sees the same bytes.
std::vector<uint8_t> TextInput(size_t size, uint32_t seed);
std::vector<uint8_t> RandomInput(size_t size, uint32_t seed);
// Runs of one byte value, of random lengths up to max_run; never starts with
// a 0 byte, so that the data does not pass for a tar archive.
std::vector<uint8_t> RunsInput(size_t size, uint32_t seed, size_t max_run = 2000);
// Bytes of the shared libraries found under /usr/lib (empty if none).
std::vector<uint8_t> LibraryInput(size_t size);

// n codes that are byte values ('a' to 'z' in turn): a valid stream, one
// decoded byte per code, at any width; and the bytes they decode to.
std::vector<uint32_t> LiteralCodes(size_t n);
std::vector<uint8_t> LiteralBytes(size_t n);

// A compressed file opened through the given entry points and, when it
// opens, listed and extracted as its member 0.
struct LoneExtraction {
  int32_t open = 1;          // VwStreamOpen's result
  std::string format;        // format name when opened
  uint16_t result = 0xBEEF;  // extraction result word
  std::vector<uint8_t> bytes;
  bool aborted = false;
};
LoneExtraction ExtractLone(const EntryPoints& ep, const std::vector<uint8_t>& file);

// The first index at which a and b differ, or -1 when a equals b.
long FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
bool IsPrefix(const std::vector<uint8_t>& prefix, const std::vector<uint8_t>& of);

}  // namespace taz::test

#endif  // TAZ_TESTS_LZW_LZW_TEST_SUPPORT_H
