// GNU tar's sparse members: a member whose real content has holes (runs of
// zero bytes) stores only the stretches that are not holes, with a map of
// where each stretch lies. The map is read as it comes, entry by entry,
// with fixed-size state: it is checked on the way, and an extraction keeps
// the entries that fit its cache (see docs/tar-headers.md for the forms).
#ifndef TAZ_FILTERS_TAZ_SPARSE_MAP_H
#define TAZ_FILTERS_TAZ_SPARSE_MAP_H

#include <stdint.h>

namespace taz {

// One map entry: Length stored bytes that belong at Offset of the real
// content. Both fit 32 bits in a map that passes the checks.
struct SparseExtent {
  uint32_t Offset;
  uint32_t Length;
};

// Takes a map's entries in the order they come. It checks each (in order,
// not overlapping the one before, within 32 bits) and, when a cache is
// given, keeps them there: the first Skip entries are passed over (an
// extraction hands them out in an earlier pass), then up to Capacity are
// kept; an entry after those marks the cache Full.
struct SparseSink {
  uint64_t End;      // end of the last entry (offset + length)
  uint64_t Stored;   // bytes the entries hold
  uint32_t Entries;  // entries taken
  uint8_t Bad;       // 1 once an entry failed a check or did not parse
  uint8_t Full;      // 1 once an entry did not fit the cache
  SparseExtent* Cache;
  uint32_t Capacity;
  uint32_t Held;
  uint32_t Skip;
};

void BeginSparseSink(SparseSink* sink, SparseExtent* cache, uint32_t capacity, uint32_t skip);
void AddSparseEntry(SparseSink* sink, uint64_t offset, uint64_t length);
// True when the map taken is whole and sound for a member of real_size
// bytes (below 2^32) that stores stored bytes: no entry failed, the last
// ends within the real size, and the entries hold exactly the bytes stored.
bool SparseMapFits(const SparseSink* sink, uint64_t real_size, uint64_t stored);

// A list of decimal numbers, each ended by a separator byte, as the pax
// forms write a map: "OFFSET,LENGTH,OFFSET,LENGTH" in one record (the end of
// the record ends the last number), or "COUNT\nOFFSET\nLENGTH\n..." at the
// start of the member's data. Numbers pair up into entries. A number with
// no digit, or a byte that is neither digit nor separator, makes the sink
// Bad.
struct DecimalList {
  uint64_t Value;   // the number being read (saturates above 2^32)
  uint64_t Offset;  // the first number of an entry whose second is due
  uint8_t Digits;   // digits of Value so far (counted up to 1)
  uint8_t HaveOffset;
  // The data-map form: its first number counts the entries that follow.
  uint8_t Counted;    // 1 for that form
  uint8_t HaveCount;  // the count has been read
  uint8_t Done;       // every entry counted has been read
  uint8_t Fed;        // a byte has been fed
  uint64_t EntriesLeft;
};

void BeginDecimalList(DecimalList* list, uint8_t counted);
// Feeds count bytes; returns the bytes taken: all of them, or, in the
// counted form, those up to the separator after the last entry.
uint32_t FeedDecimalList(DecimalList* list, SparseSink* sink, uint8_t separator,
                         const uint8_t* bytes, uint32_t count);
// The end of a comma-separated list: its last number is complete.
void EndDecimalList(DecimalList* list, SparseSink* sink);

// Reads a whole decimal number (digits only, at least one). Values above
// 2^32 saturate; false when the text is no number.
bool ParseDecimal(const char* text, uint32_t length, uint64_t* value);

// The old GNU form ('S'): entries of two 12-byte numeric fields (offset,
// length) in the header and in extension blocks after it. An entry whose
// length field starts with a NUL ends the entries of its block.
constexpr uint32_t kOldSparseEntriesOffset = 386;  // in the header
constexpr uint32_t kOldSparseHeaderEntries = 4;
constexpr uint32_t kOldSparseExtendedOffset = 482;  // header: 1 when an extension block follows
constexpr uint32_t kOldSparseRealSizeOffset = 483;  // header: the real size, 12 bytes
constexpr uint32_t kOldSparseBlockEntries = 21;     // in an extension block, from offset 0
constexpr uint32_t kOldSparseBlockExtendedOffset = 504;
constexpr uint32_t kOldSparseEntryWidth = 24;

// Adds the entries of one block (count slots from `entries`) to the sink.
void FeedOldSparseEntries(SparseSink* sink, const uint8_t* entries, uint32_t count);

}  // namespace taz

#endif  // TAZ_FILTERS_TAZ_SPARSE_MAP_H
