// Tar format: the 512-byte header, the archive kind, and the record a
// member's header becomes. See docs/tar-headers.md for the rules applied.
#ifndef TAZ_FILTERS_TAZ_TAR_FORMAT_H
#define TAZ_FILTERS_TAZ_TAR_FORMAT_H

#include <stdint.h>

#include "sparse_map.h"
#include "taz_proc.h"

namespace taz {

constexpr uint32_t kTarBlockSize = 512;

// Results of ReadTarHeader.
enum TarHeaderResult : int32_t { kHeaderValid = 0, kHeaderInvalid = 1, kHeaderEndOfArchive = 2 };

// Reads one block from the byte source and decodes it into info.
int32_t ReadTarHeader(EntryInfo* info, TazProc* proc);
// 0 when the 512-byte block passes the header validity test, else 1.
int32_t BadTarChecksum(const unsigned char* header);
// Finds the digits of an octal text field of width bytes: spaces and tabs
// before them are passed over, and they end at the field's end, at a NUL or
// at white space, after which nothing is read (a field that starts with a
// NUL is empty and reads 0). Sets [first, end) to the digits; false when a
// byte of another kind ends them.
bool OctalDigits(const char* field, uint32_t width, uint32_t* first, uint32_t* end);
// Decodes an octal text field as OctalDigits reads it; 0 when valid, 1 when
// another character ends the digits. The value of the digits before that
// character, modulo 2^32, is written either way.
int32_t OctalASCIItoDWORD(const char* field, int32_t length, uint32_t* value);
// Reads a numeric header field: octal text, or where allowed the base-256
// form (first byte 0x80 for a positive value, 0xFF for a negative one, then
// big-endian bytes). The value saturates to the 64-bit range. 0 when valid.
int32_t NumericField(const char* field, uint32_t width, bool base256, int64_t* value);
// Probes the first block at the archive's start and sets ArchiveKind;
// 0 when the probe could be made, 1 when the byte source failed.
int32_t SetTarType(uint32_t restart_pos, uint32_t skip_count, TazProc* proc);

// The packed date and time handed to the host: time word then date word,
// each low byte first.
struct DateTimeRec {
  uint8_t bytes[4];
};
// Times before 1980 give 1 January 1980 (negative ones at 00:00:00), times
// past the last packed date 31 December 2107, 23:59:58.
void SecToDateTime(int64_t seconds, DateTimeRec* out);

// --- extension headers: what GNU long-name ('L') and pax extended ('x')
// headers say about the next member.

// 'L', 'K', 'x' and 'g' describe the member after them.
bool IsExtensionType(char type);

// The name extension headers carry for the next member that is not itself
// an extension header.
struct LongName {
  char Text[256];
  uint16_t Length;       // 0: none
  uint16_t FromPax;      // rank of the name: 0 a GNU long name, 1 a pax path,
                         // 2 a pax GNU.sparse.name; a lower rank does not
                         // replace a higher one
  uint16_t EndsInSlash;  // 1: the whole name, before any cut to 255 bytes, ends in '/'
};

// Which pax records of the header fields were read (of each key the last
// stands).
enum PaxHave : uint16_t {
  kPaxSize = 1,
  kPaxMtime = 2,
  kPaxUid = 4,
  kPaxGid = 8,
  kPaxUname = 16,
  kPaxGname = 32,
  kPaxBadSize = 64,  // a size that is no decimal number, or 2^32 or more
};

// The header fields pax records override, beside the name.
struct PaxFields {
  uint16_t Have;  // PaxHave bits
  uint32_t Size;
  int64_t MTime;  // whole seconds; a fraction is dropped
  int64_t Uid;
  int64_t Gid;
  char Uname[32];  // at most 31 bytes, as the header's fields
  char Gname[32];
};

// What pax records said of the next member's sparse form (see
// sparse_map.h): the numbers they give, and the map entries of the 0.0 and
// 0.1 forms, which go to a sink as they come.
struct PaxSparse {
  uint64_t RealSize;       // GNU.sparse.size or GNU.sparse.realsize
  uint64_t NumBlocks;      // GNU.sparse.numblocks: the entries the map holds
  uint64_t Major;          // GNU.sparse.major and minor: 1.0 keeps its map
  uint64_t Minor;          // at the start of the member's data
  uint64_t PendingOffset;  // a GNU.sparse.offset whose numbytes is due
  uint8_t HaveRealSize;
  uint8_t HaveNumBlocks;
  uint8_t HaveMajor;
  uint8_t HaveMinor;
  uint8_t HaveMap;     // a map record came (offset, numbytes, numblocks or map)
  uint8_t HaveOffset;  // PendingOffset is set
  uint8_t Broken;      // a record of a header that carried sparse records did not parse
  DecimalList Map;     // the GNU.sparse.map value being read
};

void ClearPaxSparse(PaxSparse* sparse);
// True when the records make the next regular member a sparse one.
bool IsPaxSparse(const PaxSparse* sparse);

// Reads the data of one extension header, fed in pieces, keeping only what
// it says of the next member: the name (at most 255 bytes, and whether the
// whole name ends in '/') and the header fields pax records override, so
// memory stays bounded whatever the data's size. A GNU long name is the data up to its first NUL;
// pax data is read record by record ("LENGTH KEY=VALUE\n") and a record that does not parse ends
// the reading, the last complete `path` standing. With ReadSparseRecords, GNU.sparse.* records go
// to a PaxSparse and its sink.
struct ExtensionReader {
  char Type;             // 'L' or 'x'; anything else reads nothing
  uint8_t State;         // where in a pax record the next byte falls, or done
  uint8_t KeyLength;     // key bytes of the current record, counted up to one past Key
  uint8_t Digits;        // length digits of the current record
  uint8_t KeyId;         // which key the current record has, once its '=' came
  uint8_t NameRank;      // rank of Name (as LongName::FromPax)
  uint8_t ValueCut;      // the current value is longer than Value holds
  uint8_t ValueNul;      // the current value held a NUL
  uint8_t LastByte;      // the last byte of the current value (or long name) before a NUL
  uint8_t NameSlash;     // the whole of Name's text, before the cut, ends in '/'
  char Key[20];          // its first key bytes
  uint32_t DataLeft;     // bytes of the header's data not yet fed
  uint32_t Length;       // the current record's length
  uint32_t RecordLeft;   // bytes of the current record not yet fed
  uint16_t ValueLength;  // bytes of Value held
  uint16_t NameLength;   // bytes of Name: the name read so far
  char Value[256];       // the current value, as far as it is kept
  char Name[256];
  PaxFields Fields;   // the header fields read so far
  PaxSparse* Sparse;  // null: sparse records are passed over
  SparseSink* Sink;
};

void BeginExtension(ExtensionReader* reader, char type, uint32_t size);
// Makes the reader hand GNU.sparse.* records to sparse and sink.
void ReadSparseRecords(ExtensionReader* reader, PaxSparse* sparse, SparseSink* sink);
// Reads count bytes of the data. Returns false once further data cannot
// change the name (it is complete, or a record did not parse).
bool FeedExtension(ExtensionReader* reader, const uint8_t* bytes, uint32_t count);
// Hands the name read, if any, to pending unless pending holds a name of
// higher rank: a GNU.sparse.name wins over a pax path, which wins over a
// GNU long name, in either order. An empty name changes nothing.
void EndExtension(const ExtensionReader* reader, LongName* pending);
// Hands the header fields read to pending, each replacing what an earlier
// header said of it.
void EndPaxFields(const ExtensionReader* reader, PaxFields* pending);
// Names the member by the pending name, if there is one, then clears it.
// The member's kind is worked out again from its new name.
void ApplyLongName(LongName* pending, EntryInfo* info);
// Gives the member the pending pax fields (size, time, and ids and names
// as the owner rules say), then clears them. Returns the PaxHave bits that
// were pending.
uint16_t ApplyPaxFields(PaxFields* pending, EntryInfo* info, int16_t archive_kind);

// Delivers a member's record, field by field, to the host.
void PutReadInfo(const EntryInfo* info, TazProc* proc);
// Delivers length characters as one text field in chunks of at most 128.
void HandleVarField(const char* text, uint32_t length, TazProc* proc);

}  // namespace taz

#endif  // TAZ_FILTERS_TAZ_TAR_FORMAT_H
