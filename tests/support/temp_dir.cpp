/*
 * Makes a uniquely named directory on construction and deletes its whole tree on destruction.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>

namespace taz::test {

TempDir::TempDir() {
  std::string base = (std::filesystem::temp_directory_path() / "taz-test-XXXXXX").string();
  // mkdtemp replaces the X's in base itself, so base then holds the real path.
  if (mkdtemp(base.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = base;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace taz::test
