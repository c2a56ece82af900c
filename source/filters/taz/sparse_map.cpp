// Sparse maps, read entry by entry.
#include "sparse_map.h"

#include "tar_format.h"

namespace taz {

namespace {

// Numbers above this cannot be part of a sound map; reading stops growing
// them here, so no count of digits can overflow.
constexpr uint64_t kSaturated = uint64_t{1} << 33;

void AddNumber(DecimalList* list, SparseSink* sink, uint64_t value) {
  if (list->Counted != 0 && list->HaveCount == 0) {
    list->HaveCount = 1;
    list->EntriesLeft = value;
    if (value == 0) list->Done = 1;
    return;
  }
  if (list->HaveOffset == 0) {
    list->Offset = value;
    list->HaveOffset = 1;
    return;
  }
  list->HaveOffset = 0;
  AddSparseEntry(sink, list->Offset, value);
  if (list->Counted != 0 && --list->EntriesLeft == 0) list->Done = 1;
}

}  // namespace

void BeginSparseSink(SparseSink* sink, SparseExtent* cache, uint32_t capacity, uint32_t skip) {
  sink->End = 0;
  sink->Stored = 0;
  sink->Entries = 0;
  sink->Bad = 0;
  sink->Full = 0;
  sink->Cache = cache;
  sink->Capacity = cache != nullptr ? capacity : 0;
  sink->Held = 0;
  sink->Skip = skip;
}

void AddSparseEntry(SparseSink* sink, uint64_t offset, uint64_t length) {
  if (sink->Bad != 0) return;
  // In order and within 32 bits: a real size is below 2^32, so an entry
  // that ends past it cannot be sound (and the sums below cannot wrap).
  if (offset < sink->End || offset > UINT32_MAX || length > UINT32_MAX - offset) {
    sink->Bad = 1;
    return;
  }
  sink->End = offset + length;
  sink->Stored += length;
  ++sink->Entries;
  if (sink->Cache == nullptr) return;
  if (sink->Skip != 0) {
    --sink->Skip;
  } else if (sink->Held < sink->Capacity) {
    sink->Cache[sink->Held].Offset = static_cast<uint32_t>(offset);
    sink->Cache[sink->Held].Length = static_cast<uint32_t>(length);
    ++sink->Held;
  } else {
    sink->Full = 1;
  }
}

bool SparseMapFits(const SparseSink* sink, uint64_t real_size, uint64_t stored) {
  return sink->Bad == 0 && real_size <= UINT32_MAX && sink->End <= real_size &&
         sink->Stored == stored;
}

void BeginDecimalList(DecimalList* list, uint8_t counted) {
  list->Value = 0;
  list->Offset = 0;
  list->Digits = 0;
  list->HaveOffset = 0;
  list->Counted = counted;
  list->HaveCount = 0;
  list->Done = 0;
  list->Fed = 0;
  list->EntriesLeft = 0;
}

uint32_t FeedDecimalList(DecimalList* list, SparseSink* sink, uint8_t separator,
                         const uint8_t* bytes, uint32_t count) {
  uint32_t i = 0;
  if (count != 0) list->Fed = 1;
  while (i < count && list->Done == 0) {
    const uint8_t c = bytes[i++];
    if (c >= '0' && c <= '9') {
      if (list->Value < kSaturated) list->Value = list->Value * 10 + (c - '0');
      list->Digits = 1;
    } else if (c == separator && list->Digits != 0) {
      AddNumber(list, sink, list->Value);
      list->Value = 0;
      list->Digits = 0;
    } else {
      sink->Bad = 1;
      list->Done = 1;
    }
  }
  return i;
}

void EndDecimalList(DecimalList* list, SparseSink* sink) {
  // An empty list is a map of no entries; otherwise it ends in a number
  // that completes an entry.
  if (list->Digits != 0) {
    AddNumber(list, sink, list->Value);
  } else if (list->Fed != 0) {
    sink->Bad = 1;
  }
  if (list->HaveOffset != 0) sink->Bad = 1;
  list->Done = 1;
}

bool ParseDecimal(const char* text, uint32_t length, uint64_t* value) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    if (v < kSaturated) v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = v;
  return length != 0;
}

void FeedOldSparseEntries(SparseSink* sink, const uint8_t* entries, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const char* entry = reinterpret_cast<const char*>(entries + i * kOldSparseEntryWidth);
    if (entry[12] == '\0') return;
    int64_t offset, length;
    if (NumericField(entry, 12, true, &offset) != 0 ||
        NumericField(entry + 12, 12, true, &length) != 0 || offset < 0 || length < 0) {
      sink->Bad = 1;
      return;
    }
    AddSparseEntry(sink, static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
  }
}

}  // namespace taz
