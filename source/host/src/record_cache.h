// The records an archive's listing has delivered, by index.
#ifndef TAZ_HOST_RECORD_CACHE_H
#define TAZ_HOST_RECORD_CACHE_H

#include <cstdint>
#include <optional>
#include <vector>

#include "taz/record.h"

namespace taz::detail {

// Every record when they are kept; otherwise only each record's size field,
// which an extraction checks the bytes it gets against. Either way known()
// is the number of records delivered.
class RecordCache {
 public:
  explicit RecordCache(bool keep = true) : keep_(keep) {}

  // A record delivered; one listed again (after a restore) takes its place.
  void add(const Record& record) {
    // Past the end only after restoring a foreign save point.
    if (record.index >= sizes_.size()) sizes_.resize(record.index + 1);
    sizes_[record.index] = record.size;
    if (!keep_) return;
    if (record.index >= records_.size()) records_.resize(record.index + 1);
    records_[record.index] = record;
  }

  bool kept() const noexcept { return keep_; }
  std::uint32_t known() const noexcept { return static_cast<std::uint32_t>(sizes_.size()); }
  std::optional<std::uint32_t> size(std::uint32_t index) const { return sizes_.at(index); }
  // The records, when kept (empty otherwise).
  const std::vector<Record>& records() const noexcept { return records_; }

 private:
  bool keep_;
  std::vector<Record> records_;
  std::vector<std::optional<std::uint32_t>> sizes_;
};

}  // namespace taz::detail

#endif  // TAZ_HOST_RECORD_CACHE_H
