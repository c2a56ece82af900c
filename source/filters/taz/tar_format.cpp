// Tar header parsing, archive kind detection and entry record output.
#include "tar_format.h"

#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "byte_source.h"
#include "vsd_taz.h"

namespace taz {

namespace {

// Header fields by offset and width.
struct Field {
  uint32_t offset;
  uint32_t width;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kUid{108, 8};
constexpr Field kGid{116, 8};
constexpr Field kSizeField{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChecksum{148, 8};
constexpr uint32_t kTypeOffset = 156;
constexpr uint32_t kMagicOffset = 257;
constexpr Field kOwnerName{265, 32};
constexpr Field kGroupName{297, 32};
constexpr Field kPrefix{345, 155};

const char* At(const unsigned char* header, Field f) {
  return reinterpret_cast<const char*>(header + f.offset);
}

bool ValidOctal(const unsigned char* header, Field f) {
  uint32_t ignored;
  return OctalASCIItoDWORD(At(header, f), static_cast<int32_t>(f.width), &ignored) == 0;
}

// Length of the text at the start of a field: up to its first NUL, at most
// the given number of characters.
uint32_t TextLength(const char* text, uint32_t max) {
  const void* nul = memchr(text, 0, max);
  return nul == nullptr ? max : static_cast<uint32_t>(static_cast<const char*>(nul) - text);
}

// Copies a field's text into a NUL-terminated buffer of capacity bytes.
void CopyText(char* out, uint32_t capacity, const char* text, uint32_t max) {
  uint32_t n = TextLength(text, max < capacity - 1 ? max : capacity - 1);
  memcpy(out, text, n);
  out[n] = '\0';
}

bool AllZero(const unsigned char* block) {
  for (uint32_t i = 0; i < kTarBlockSize; ++i) {
    if (block[i] != 0) return false;
  }
  return true;
}

}  // namespace

int32_t OctalASCIItoDWORD(const char* field, int32_t length, uint32_t* value) {
  uint32_t v = 0;
  for (int32_t i = 0; i < length; ++i) {
    char c = field[i];
    if (c >= '0' && c <= '7') {
      v = v * 8 + static_cast<uint32_t>(c - '0');
    } else if (c != '\0' && c != ' ') {
      *value = v;
      return 1;
    }
  }
  *value = v;
  return 0;
}

int32_t BadTarChecksum(const unsigned char* header) {
  // Rule 1: the numeric fields must be octal text.
  for (Field f : {kMode, kUid, kGid, kSizeField, kMtime}) {
    if (!ValidOctal(header, f)) return 1;
  }
  // Rule 2: the stored sum matches the bytes summed as unsigned or as signed
  // values, with the checksum field itself counted as spaces.
  uint32_t stored;
  if (OctalASCIItoDWORD(At(header, kChecksum), static_cast<int32_t>(kChecksum.width), &stored) ==
      0) {
    // One pass over the block: the unsigned sum and the count of bytes of
    // 128 or more, each of which counts 256 less when taken as signed.
    uint32_t sum = 0;
    uint32_t high = 0;
    for (uint32_t i = 0; i < kTarBlockSize; ++i) {
      sum += header[i];
      high += header[i] >> 7;
    }
    uint32_t field_sum = 0;
    uint32_t field_high = 0;
    for (uint32_t i = kChecksum.offset; i < kChecksum.offset + kChecksum.width; ++i) {
      field_sum += header[i];
      field_high += header[i] >> 7;
    }
    const uint32_t spaces = kChecksum.width * ' ';
    const uint32_t unsigned_sum = sum - field_sum + spaces;
    const uint32_t signed_sum = (sum - 256 * high) - (field_sum - 256 * field_high) + spaces;
    if (unsigned_sum == stored || signed_sum == stored) return 0;
  }
  // Rule 3: the block as 256 big-endian words of signed bytes sums to 0
  // modulo 65536 (true of the zero block).
  uint32_t word_sum = 0;
  for (uint32_t i = 0; i < kTarBlockSize; i += 2) {
    int32_t high = static_cast<int8_t>(header[i]);
    int32_t low = static_cast<int8_t>(header[i + 1]);
    word_sum += static_cast<uint32_t>(high * 256 + low);
  }
  return (word_sum & 0xFFFF) == 0 ? 0 : 1;
}

int32_t ReadTarHeader(EntryInfo* info, TazProc* p) {
  read_comp(kTarBlockSize, p);
  if (p->ErrorFlag != 0 || p->EndOfInput != 0) return kHeaderInvalid;
  const unsigned char* header = p->ReadBuffer;
  if (BadTarChecksum(header) != 0) return kHeaderInvalid;
  if (AllZero(header)) return kHeaderEndOfArchive;

  // A size of 2^32 or more cannot be named by the interface's 32-bit
  // positions: such a header is not one this reader can follow.
  uint32_t size_digits_value;
  {
    // The octal decoder wraps; count the significant bits separately.
    const char* f = At(header, kSizeField);
    uint64_t wide = 0;
    for (uint32_t i = 0; i < kSizeField.width; ++i) {
      if (f[i] >= '0' && f[i] <= '7') {
        wide = wide * 8 + static_cast<uint64_t>(f[i] - '0');
        if (wide > UINT32_MAX) return kHeaderInvalid;
      }
    }
    size_digits_value = static_cast<uint32_t>(wide);
  }

  char* name = info->Name;
  uint32_t length = 0;
  if (p->ArchiveKind == kPosixTar && header[kPrefix.offset] != 0) {
    uint32_t n = TextLength(At(header, kPrefix), kPrefix.width);
    memcpy(name, At(header, kPrefix), n);
    name[n] = '/';
    length = n + 1;
  }
  uint32_t n = TextLength(At(header, kName), kName.width);
  memcpy(name + length, At(header, kName), n);
  length += n;
  if (length > 255) length = 255;
  name[length] = '\0';

  char type = static_cast<char>(header[kTypeOffset]);
  if (length == 0 || name[length - 1] == '/') {
    info->Kind = '?';
  } else {
    info->Kind = type == '\0' ? '0' : type;
  }

  info->Size = size_digits_value;
  OctalASCIItoDWORD(At(header, kMtime), static_cast<int32_t>(kMtime.width), &info->MTime);

  if (p->ArchiveKind == kPosixTar) {
    CopyText(info->Owner, sizeof(info->Owner), At(header, kOwnerName), kOwnerName.width);
    CopyText(info->Group, sizeof(info->Group), At(header, kGroupName), kGroupName.width);
  } else {
    CopyText(info->Owner, sizeof(info->Owner), At(header, kUid), kUid.width);
    CopyText(info->Group, sizeof(info->Group), At(header, kGid), kGid.width);
  }
  return kHeaderValid;
}

int32_t SetTarType(uint32_t restart_pos, uint32_t skip_count, TazProc* p) {
  if (read_comp_init(restart_pos, skip_count, kTarBlockSize, p) != 0) return 1;
  uint16_t got = read_comp(kTarBlockSize, p);
  const unsigned char* block = p->ReadBuffer;
  if (got == kTarBlockSize && p->EndOfInput == 0 && BadTarChecksum(block) == 0) {
    // The magic is the NUL-terminated text at offset 257; bound it by the
    // block so a missing NUL cannot run past it.
    char magic[kTarBlockSize - kMagicOffset + 1];
    CopyText(magic, sizeof(magic), reinterpret_cast<const char*>(block + kMagicOffset),
             kTarBlockSize - kMagicOffset);
    p->ArchiveKind = strcasecmp(magic, "ustar") == 0 ? kPosixTar : kOldTar;
  } else {
    p->ArchiveKind = kNoTar;
  }
  return p->ErrorFlag != 0 ? 1 : 0;
}

void SecToDateTime(uint32_t seconds, DateTimeRec* out) {
  uint32_t days = seconds / 86400;
  uint32_t rest = seconds - days * 86400;
  uint32_t minutes = rest / 60;
  uint32_t second = rest - minutes * 60;
  uint32_t hour = minutes / 60;
  uint32_t minute = minutes - hour * 60;

  // Days from 1970 to 1980; earlier times clamp to 1 January 1980.
  days = days >= 3652 ? days - 3652 : 0;
  uint32_t cycles = days / 1461;
  days -= cycles * 1461;
  uint32_t year = cycles * 4;
  // The first year of each four-year cycle is the leap year (also 2100).
  if (days >= 366) {
    days -= 366;
    ++year;
    while (days >= 365) {
      days -= 365;
      ++year;
    }
  }
  const uint16_t* month_days = kDaysPerMonth[year % 4 == 0 ? 1 : 0];
  uint32_t month = 0;
  while (month < 12 && days >= month_days[month]) {
    days -= month_days[month];
    ++month;
  }
  uint32_t date_word = year * 512 + (month + 1) * 32 + (days + 1);
  uint32_t time_word = hour * 2048 + minute * 32 + second / 2;
  out->bytes[0] = static_cast<uint8_t>(time_word);
  out->bytes[1] = static_cast<uint8_t>(time_word >> 8);
  out->bytes[2] = static_cast<uint8_t>(date_word);
  out->bytes[3] = static_cast<uint8_t>(date_word >> 8);
}

void HandleVarField(const char* text, uint32_t length, TazProc* p) {
  constexpr uint32_t kChunk = 128;
  if (length <= kChunk) {
    CallHost<SoEmitTextFieldFn>(p, SO_EMIT_TEXT_FIELD, text, length, 0u);
    return;
  }
  CallHost<SoEmitTextFieldFn>(p, SO_EMIT_TEXT_FIELD, text, kChunk, 1u);
  for (;;) {
    length -= kChunk;
    text += kChunk;
    if (length > kChunk) {
      CallHost<SoEmitTextFieldFn>(p, SO_EMIT_TEXT_FIELD_MORE, text, kChunk, 1u);
    } else {
      CallHost<SoEmitTextFieldFn>(p, SO_EMIT_TEXT_FIELD_MORE, text, length, 0u);
      return;
    }
  }
}

void PutReadInfo(const EntryInfo* info, TazProc* p) {
  HandleVarField(info->Name, static_cast<uint32_t>(strlen(info->Name)), p);
  CallHost<SoEmitFieldValueFn>(p, SO_EMIT_FIELD_VALUE, static_cast<const void*>(&info->Size));
  DateTimeRec stamp;
  SecToDateTime(info->MTime, &stamp);
  CallHost<SoEmitFieldValueFn>(p, SO_EMIT_FIELD_VALUE, static_cast<const void*>(&stamp));
  HandleVarField(info->Owner, static_cast<uint32_t>(strlen(info->Owner)), p);
  HandleVarField(info->Group, static_cast<uint32_t>(strlen(info->Group)), p);
}

}  // namespace taz
