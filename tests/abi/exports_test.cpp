// The library's dynamic symbol table: exactly the interface's names are
// defined, and the host's utility functions are left for the loader.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "raw_host.h"

#if defined(__SANITIZE_ADDRESS__)
#define TAZ_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature. The call stands in its own nested #if because
// a preprocessor without that operator could not parse it in the same condition as the defined()
// test.
#define TAZ_TEST_SANITIZED 1
#endif
#endif

namespace taz::test {
namespace {

// These two sets are the whole permitted export list: an export missing from both fails the first
// test, as does a listed name the library lacks.
const std::set<std::string> kFunctions = {"VwGetRtns",
                                          "VwGetInfo",
                                          "VwAllocProc",
                                          "VwFreeProc",
                                          "VwStreamReadRecord",
                                          "VwStreamTell",
                                          "VwStreamSeek",
                                          "VwGetSectionDataFunc",
                                          "VwSetSectionDataFunc",
                                          "VwLocalUp",
                                          "VwLocalDown",
                                          "VwSetSoRtn",
                                          "VwSetUser",
                                          "SODummy",
                                          "VwGetData",
                                          "VwSetData",
                                          "VwStreamOpen",
                                          "VwStreamSection",
                                          "VwStreamRead",
                                          "VwDoSpecial",
                                          "VwStreamClose"};
const std::set<std::string> kData = {"VwZOverlayId", "ZInit"};

// The shell's exit status is the answer: 0 only when "command -v" finds nm.
bool HaveNm() { return std::system("command -v nm >/dev/null 2>&1") == 0; }

// name -> nm's type letter, from "nm -D --format=posix <options>".
std::map<std::string, char> DynamicSymbols(const std::string& options) {
  std::string command = "nm -D --format=posix " + options + " '" + FilterPath() + "'";
  std::map<std::string, char> out;
  FILE* pipe = popen(command.c_str(), "r");
  // A failed popen records no failure here. The empty map makes a caller's check that a name is
  // present fail instead.
  if (pipe == nullptr) return out;
  char line[1024];
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    std::istringstream fields(line);
    std::string name, type;
    // Only the first two columns are needed; a line with fewer is skipped. For a name without '@',
    // find gives npos and substr keeps it whole.
    if (fields >> name >> type) {
      // Versioned names read "name@VERSION" or "name@@VERSION".
      out[name.substr(0, name.find('@'))] = type[0];
    }
  }
  // nm's exit status arrives only with pclose. A non-zero one fails the test, but the symbols read
  // so far are still returned.
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

// Names the sanitizer runtime adds to every library built with it.
bool SanitizerName(const std::string& name) {
#ifdef TAZ_TEST_SANITIZED
  // rfind with position 0 can match only at the start, so this is a prefix test: "__asan_init"
  // passes, "my__name" does not.
  return name.rfind("__", 0) == 0 || name.rfind("_ZN6__asan", 0) == 0 ||
         name.rfind("_ZN7__ubsan", 0) == 0;
#else
  (void)name;
  return false;
#endif
}

TEST(DynamicSymbols, DefinesExactlyTheInterfaceNames) {
  if (!HaveNm()) GTEST_SKIP() << "nm not found in PATH";
  std::map<std::string, char> defined = DynamicSymbols("--defined-only");
  for (const std::string& name : kFunctions) {
    // The ASSERT must come before defined[name], which would insert a missing name with type '\0'.
    ASSERT_TRUE(defined.count(name)) << name << " is not exported";
    EXPECT_EQ(defined[name], 'T') << name << " is a function in the text section";
  }
  for (const std::string& name : kData) {
    ASSERT_TRUE(defined.count(name)) << name << " is not exported";
    // Constant data: the filter writes no global data.
    EXPECT_EQ(defined[name], 'R') << name << " is read-only data";
  }
  // 21 functions and 2 data objects. A name entered twice collapses in its set and lowers the sum.
  EXPECT_EQ(kFunctions.size() + kData.size(), 23u);
  // The opposite direction: whatever the library defines must be on a list or come from the
  // sanitizer.
  for (const auto& [name, type] : defined) {
    if (kFunctions.count(name) || kData.count(name) || SanitizerName(name)) continue;
    ADD_FAILURE() << "unexpected exported name " << name << " (" << type << ")";
  }
}

TEST(DynamicSymbols, HostUtilityFunctionsAreLeftUndefined) {
  if (!HaveNm()) GTEST_SKIP() << "nm not found in PATH";
  std::map<std::string, char> undefined = DynamicSymbols("--undefined-only");
  // An undefined entry shows that the filter refers to the function and leaves its address to the
  // loader.
  EXPECT_TRUE(undefined.count("UTGetGlobalOption"));
  EXPECT_TRUE(undefined.count("UTBailOut"));
  std::map<std::string, char> defined = DynamicSymbols("--defined-only");
  EXPECT_FALSE(defined.count("UTGetGlobalOption"));
  EXPECT_FALSE(defined.count("UTBailOut"));
}

// No global writable data: every instance's state lives in its own record, so
// instances on different threads share nothing they write. The only objects
// in the writable data sections are the C runtime's start-up files' own.
TEST(WritableData, TheFilterHasNoneOfItsOwn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtime adds writable data of its own";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the sanitizer runtime adds writable data of its own";
#endif
#endif
  // Unlike nm -D, objdump -t reads the full symbol table, so file-local statics are seen too.
  if (std::system("command -v objdump >/dev/null 2>&1") != 0) GTEST_SKIP() << "no objdump";
  const std::string command = std::string("objdump -t '") + FilterPath() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  const std::set<std::string> runtime = {"completed.0", "__dso_handle", "__TMC_END__"};
  // Initialized, zeroed and the two thread-local sections. Names are compared whole, so
  // .data.rel.ro, which holds constants needing relocation, does not count.
  const std::set<std::string> writable = {".data", ".bss", ".tdata", ".tbss"};
  size_t symbols = 0;
  char line[1024];
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    // address, flags..., section, size, name
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    // Drops blank lines and short headings such as "SYMBOL TABLE:".
    if (words.size() < 4) continue;
    ++symbols;
    // The flags split into a varying number of words, so columns are counted from the end. In
    // "address l O .bss size completed.0" there are six words, and index 6 - 3 = 3 is the section.
    const std::string& section = words[words.size() - 3];
    const std::string& name = words.back();
    if (writable.count(section) && !runtime.count(name)) {
      ADD_FAILURE() << "writable global " << name << " in " << section;
    }
  }
  EXPECT_EQ(pclose(pipe), 0) << command;
  // Without this, a stripped library would pass, since the loop would have no symbols to object
  // to.
  EXPECT_GT(symbols, 20u) << "the symbol table was not read";
}

}  // namespace
}  // namespace taz::test
