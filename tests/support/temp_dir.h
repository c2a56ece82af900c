// A fresh directory for a test's files, removed with everything in it at
// destruction.
#ifndef TAZ_TESTS_SUPPORT_TEMP_DIR_H
#define TAZ_TESTS_SUPPORT_TEMP_DIR_H

#include <filesystem>
#include <string_view>

namespace taz::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace taz::test

#endif  // TAZ_TESTS_SUPPORT_TEMP_DIR_H
