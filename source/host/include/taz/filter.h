// A format filter library, loaded and ready to be driven.
#ifndef TAZ_FILTER_H
#define TAZ_FILTER_H

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "taz/export.h"

namespace taz {

namespace detail {
struct Routines;  // the filter's routine table, typed (see src/routines.h)
}

// One file type the filter declares it reads.
struct FileType {
  std::uint16_t id = 0;
  std::string name;
};

// The two file types of the tar filter.
inline constexpr std::uint16_t kTypeCompress = 0x070E;
inline constexpr std::uint16_t kTypeTar = 0x070F;

// Loads a filter with dlopen(RTLD_NOW | RTLD_LOCAL), fetches its routine
// table and its file-type table. Throws taz::Error (ErrorKind::kLoad) when
// the library cannot be loaded or an entry point is missing. The library stays
// loaded as long as the Filter lives; every Archive opened through it must be
// destroyed first.
class TAZ_API Filter {
 public:
  explicit Filter(const std::filesystem::path& library);
  ~Filter();
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  const std::vector<FileType>& file_types() const noexcept { return file_types_; }
  // Name of the declared file type with this id, or "" when it is not declared.
  std::string file_type_name(std::uint16_t id) const;

  const detail::Routines& routines() const noexcept { return *routines_; }

 private:
  std::filesystem::path path_;
  void* handle_ = nullptr;
  std::unique_ptr<detail::Routines> routines_;
  std::vector<FileType> file_types_;
};

}  // namespace taz

#endif  // TAZ_FILTER_H
