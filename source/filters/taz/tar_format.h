// Tar format: the 512-byte header, the archive kind, and the record a
// member's header becomes. See docs/tar-headers.md for the rules applied.
#ifndef TAZ_FILTERS_TAZ_TAR_FORMAT_H
#define TAZ_FILTERS_TAZ_TAR_FORMAT_H

#include <stdint.h>

#include "taz_proc.h"

namespace taz {

constexpr uint32_t kTarBlockSize = 512;

// Results of ReadTarHeader.
enum TarHeaderResult : int32_t { kHeaderValid = 0, kHeaderInvalid = 1, kHeaderEndOfArchive = 2 };

// Reads one block from the byte source and decodes it into info.
int32_t ReadTarHeader(EntryInfo* info, TazProc* proc);
// 0 when the 512-byte block passes the header validity test, else 1.
int32_t BadTarChecksum(const unsigned char* header);
// Decodes an octal text field (digits, with NULs and spaces anywhere);
// 0 when valid, 1 when another character stands in it. The value, modulo
// 2^32, is written either way.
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

// --- extension headers: names that GNU long-name ('L') and pax extended
// ('x') headers give the next member.

// 'L', 'K', 'x' and 'g' describe the member after them.
bool IsExtensionType(char type);

// The name extension headers carry for the next member that is not itself
// an extension header.
struct LongName {
  char Text[256];
  uint16_t Length;   // 0: none
  uint16_t FromPax;  // 1: a pax path, which a GNU long name does not replace
};

// Reads the data of one extension header, fed in pieces, keeping only the
// name it carries (at most 255 bytes), so memory stays bounded whatever the
// data's size. A GNU long name is the data up to its first NUL; pax data is
// read record by record ("LENGTH KEY=VALUE\n") and a record that does not
// parse ends the reading, the last complete `path` standing.
struct ExtensionReader {
  char Type;             // 'L' or 'x'; anything else reads nothing
  uint8_t State;         // where in a pax record the next byte falls, or done
  uint8_t KeyLength;     // key bytes of the current record, counted up to 5
  uint8_t Digits;        // length digits of the current record
  char Key[4];           // its first four key bytes
  uint32_t DataLeft;     // bytes of the header's data not yet fed
  uint32_t Length;       // the current record's length
  uint32_t RecordLeft;   // bytes of the current record not yet fed
  uint16_t ValueLength;  // bytes of Value held
  uint16_t NameLength;   // bytes of Name: the name read so far
  char Value[256];       // the current `path` value, as far as it is kept
  char Name[256];
};

void BeginExtension(ExtensionReader* reader, char type, uint32_t size);
// Reads count bytes of the data. Returns false once further data cannot
// change the name (it is complete, or a record did not parse).
bool FeedExtension(ExtensionReader* reader, const uint8_t* bytes, uint32_t count);
// Hands the name read, if any, to pending: a pax path always, a GNU long
// name unless a pax path is pending. An empty name changes nothing.
void EndExtension(const ExtensionReader* reader, LongName* pending);
// Names the member by the pending name, if there is one, then clears it.
// The member's kind is worked out again from its new name.
void ApplyLongName(LongName* pending, EntryInfo* info);

// Delivers a member's record, field by field, to the host.
void PutReadInfo(const EntryInfo* info, TazProc* proc);
// Delivers length characters as one text field in chunks of at most 128.
void HandleVarField(const char* text, uint32_t length, TazProc* proc);

}  // namespace taz

#endif  // TAZ_FILTERS_TAZ_TAR_FORMAT_H
