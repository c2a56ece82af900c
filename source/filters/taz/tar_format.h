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
// Probes the first block at the archive's start and sets ArchiveKind;
// 0 when the probe could be made, 1 when the byte source failed.
int32_t SetTarType(uint32_t restart_pos, uint32_t skip_count, TazProc* proc);

// The packed date and time handed to the host: time word then date word,
// each low byte first.
struct DateTimeRec {
  uint8_t bytes[4];
};
void SecToDateTime(uint32_t seconds, DateTimeRec* out);

// Delivers a member's record, field by field, to the host.
void PutReadInfo(const EntryInfo* info, TazProc* proc);
// Delivers length characters as one text field in chunks of at most 128.
void HandleVarField(const char* text, uint32_t length, TazProc* proc);

}  // namespace taz

#endif  // TAZ_FILTERS_TAZ_TAR_FORMAT_H
