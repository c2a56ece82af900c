// Tar header parsing, archive kind detection and entry record output.
#include "tar_format.h"

#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "byte_source.h"
#include "lzw_decoder.h"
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

// A numeric field as the validity test and the decoder read it: the mode
// field is octal text only; owner and group ids, size and time may also be
// in base-256 form, which writers use for values the octal digits cannot
// hold (ids above 2097151, times before 1970 or past 2242).
bool ReadNumber(const unsigned char* header, Field f, int64_t* value) {
  const bool base256 = f.offset != kMode.offset;
  return NumericField(At(header, f), f.width, base256, value) == 0;
}

bool ValidNumber(const unsigned char* header, Field f) {
  int64_t ignored;
  return ReadNumber(header, f, &ignored);
}

// Big-endian bytes as an unsigned value, saturating at 2^63 - 1.
int64_t BigEndian(const unsigned char* bytes, uint32_t count, unsigned char flip) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (v > (static_cast<uint64_t>(INT64_MAX) >> 8)) return INT64_MAX;
    v = v << 8 | static_cast<unsigned char>(bytes[i] ^ flip);
  }
  return static_cast<int64_t>(v);
}

// The text an old archive's record carries for a base-256 id: its octal
// digits without leading zeros, the value held to 0 ... 2^32 - 1.
void IdText(char* out, int64_t value) {
  uint32_t v = value < 0 ? 0 : value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
  char digits[12];
  uint32_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  } while (v != 0);
  for (uint32_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = '\0';
}

// Owner or group of an old archive: the id field's text as written, or the
// octal digits of a base-256 value.
void CopyIdText(char* out, uint32_t capacity, const unsigned char* header, Field f) {
  int64_t value;
  if (static_cast<unsigned char>(header[f.offset]) >= 0x80 && ReadNumber(header, f, &value)) {
    IdText(out, value);
  } else {
    CopyText(out, capacity, At(header, f), f.width);
  }
}

// '?' for an empty name or one whose whole text, before any cut to 255
// bytes, ends in '/'; else the type byte, with NUL and '7' (a contiguous
// file, a regular file to every reader) as '0'.
void SetKind(EntryInfo* info, uint32_t length, bool ends_in_slash) {
  if (length == 0 || ends_in_slash) {
    info->Kind = '?';
  } else {
    info->Kind = info->Type == '\0' || info->Type == '7' ? '0' : info->Type;
  }
}

// GNU tar's own magic: "ustar", two spaces and a NUL over the magic and
// version fields.
bool IsGnuMagic(const unsigned char* header) {
  return memcmp(header + kMagicOffset, "ustar  \0", 8) == 0;
}

// A decimal text, for a POSIX record's id: the value held to 0 ... 2^32 - 1.
void DecimalText(char* out, int64_t value) {
  uint32_t v = value < 0 ? 0 : value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
  char digits[12];
  uint32_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (uint32_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = '\0';
}

// The owner (or group) of a member: the name field where the header carries
// names (POSIX headers, and GNU ones whose field is not empty), else the id.
// A POSIX record's owner is a name, so an id stands there as its decimal
// digits, as tar programs show it; an old archive's record carries the id
// field's text as written (or the octal digits of a base-256 value).
void SetOwner(char* out, uint8_t* is_id, const unsigned char* header, Field name, Field id,
              int16_t archive_kind) {
  const bool names = archive_kind == kPosixTar || IsGnuMagic(header);
  if (names && header[name.offset] != 0) {
    CopyText(out, 32, At(header, name), name.width);
    *is_id = 0;
    return;
  }
  *is_id = 1;
  int64_t value;
  if (archive_kind == kPosixTar) {
    ReadNumber(header, id, &value);
    DecimalText(out, value);
  } else {
    CopyIdText(out, 32, header, id);
  }
}

}  // namespace

bool OctalDigits(const char* field, uint32_t width, uint32_t* first, uint32_t* end) {
  uint32_t i = 0;
  while (i < width && (field[i] == ' ' || field[i] == '\t')) ++i;
  *first = i;
  while (i < width && field[i] >= '0' && field[i] <= '7') ++i;
  *end = i;
  if (i == width) return true;
  switch (field[i]) {
    case '\0':
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return true;
    default:
      return false;
  }
}

int32_t OctalASCIItoDWORD(const char* field, int32_t length, uint32_t* value) {
  uint32_t first = 0;
  uint32_t end = 0;
  const bool valid =
      OctalDigits(field, length > 0 ? static_cast<uint32_t>(length) : 0, &first, &end);
  uint32_t v = 0;
  for (uint32_t i = first; i < end; ++i) v = v * 8 + static_cast<uint32_t>(field[i] - '0');
  *value = v;
  return valid ? 0 : 1;
}

int32_t NumericField(const char* field, uint32_t width, bool base256, int64_t* value) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(field);
  *value = 0;
  if (width == 0) return 0;
  if (base256 && bytes[0] == 0x80) {
    *value = BigEndian(bytes + 1, width - 1, 0x00);
    return 0;
  }
  if (base256 && bytes[0] == 0xFF) {
    // Two's complement: the value is minus one minus the inverted bytes.
    *value = -1 - BigEndian(bytes + 1, width - 1, 0xFF);
    return 0;
  }
  uint32_t first = 0;
  uint32_t end = 0;
  if (!OctalDigits(field, width, &first, &end)) return 1;
  int64_t v = 0;
  for (uint32_t i = first; i < end; ++i) {
    if (v > (INT64_MAX >> 3)) return 1;  // more digits than any field holds
    v = v * 8 + (field[i] - '0');
  }
  *value = v;
  return 0;
}

int32_t BadTarChecksum(const unsigned char* header) {
  // Rule 1: the numeric fields must be octal text (or base-256 where a
  // writer may use it).
  for (Field f : {kMode, kUid, kGid, kSizeField, kMtime}) {
    if (!ValidNumber(header, f)) return 1;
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
  if (Stopped(p)) return kHeaderInvalid;
  const unsigned char* header = p->ReadBuffer;
  if (BadTarChecksum(header) != 0) return kHeaderInvalid;
  if (AllZero(header)) return kHeaderEndOfArchive;

  // A size of 2^32 or more (or a negative one) cannot be named by the
  // interface's 32-bit positions: such a header is not one this reader can
  // follow. Both fields passed the validity test above.
  int64_t size;
  ReadNumber(header, kSizeField, &size);
  if (size < 0 || size > UINT32_MAX) return kHeaderInvalid;
  ReadNumber(header, kMtime, &info->MTime);
  info->Size = static_cast<uint32_t>(size);

  // Prefix, '/' and name make at most 256 bytes, which Name holds before
  // the cut to 255: whether the name ends in '/' is taken from the whole.
  static_assert(sizeof(info->Name) >= kPrefix.width + 1 + kName.width);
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
  const bool ends_in_slash = length != 0 && name[length - 1] == '/';
  if (length > 255) length = 255;
  name[length] = '\0';
  info->Type = static_cast<char>(header[kTypeOffset]);
  SetKind(info, length, ends_in_slash);

  SetOwner(info->Owner, &info->OwnerIsId, header, kOwnerName, kUid, p->ArchiveKind);
  SetOwner(info->Group, &info->GroupIsId, header, kGroupName, kGid, p->ArchiveKind);
  return kHeaderValid;
}

namespace {

// How far the open looks into a compressed file whose decoded data begins
// with a zero block (see OnlyZerosFollow).
constexpr uint32_t kZeroScanLimit = 1u << 20;

// After a first block of zeros: true when the decoded data holds nothing
// but zero bytes up to its end, within kZeroScanLimit bytes. An empty tar
// archive is its end blocks, padded to a whole record of at most a few
// tens of kilobytes, so one that holds more than a megabyte of zeros is not
// met in practice; a file that holds anything else, or zeros beyond the
// limit, is taken as a lone compressed file, which gives its bytes exactly
// as they are. Either way the open decodes at most a megabyte.
bool OnlyZerosFollow(TazProc* p) {
  uint32_t seen = 0;
  while (seen < kZeroScanLimit) {
    const uint16_t got = read_comp(static_cast<uint16_t>(kReadBufferSize), p);
    // Data cut inside a code ends where the cut is, as for the first block.
    if (FailedOtherThanCut(p)) return false;
    for (uint32_t i = 0; i < got; ++i) {
      if (p->ReadBuffer[i] != 0) return false;
    }
    seen += got;
    if (AtEnd(p)) return true;
  }
  return false;
}

}  // namespace

int32_t SetTarType(uint32_t restart_pos, uint32_t skip_count, TazProc* p) {
  if (read_comp_init(restart_pos, skip_count, kTarBlockSize, p) != 0) return 1;
  uint16_t got = read_comp(kTarBlockSize, p);
  const unsigned char* block = p->ReadBuffer;
  if (got == kTarBlockSize && !AtEnd(p) && BadTarChecksum(block) == 0) {
    // The magic is the NUL-terminated text at offset 257; bound it by the
    // block so a missing NUL cannot run past it.
    char magic[kTarBlockSize - kMagicOffset + 1];
    CopyText(magic, sizeof(magic), reinterpret_cast<const char*>(block + kMagicOffset),
             kTarBlockSize - kMagicOffset);
    p->ArchiveKind = strcasecmp(magic, "ustar") == 0 ? kPosixTar : kOldTar;
    // A compressed disk image or the like may begin with zeros as an empty
    // archive does: it is one only when nothing but zeros follow.
    // A failure while looking fails the open, as in the first block.
    if (p->Compressed != 0 && AllZero(block) && !OnlyZerosFollow(p)) p->ArchiveKind = kNoTar;
  } else {
    p->ArchiveKind = kNoTar;
  }
  // A file cut inside a code is still what its header says; reading it
  // fails where the cut is.
  return FailedOtherThanCut(p) ? 1 : 0;
}

void SecToDateTime(int64_t seconds, DateTimeRec* out) {
  // The packed calendar runs 128 years, 1980 to 2107, after the 3652 days
  // from 1970 to 1980; later times are held at the last date it can name,
  // as earlier ones are held at its first. The years follow the Gregorian
  // rule: every fourth is a leap year but 2100, the one century year of the
  // range not divisible by 400 (so the range holds 31 leap days).
  constexpr uint32_t kDaysFrom1970To1980 = 3652;
  constexpr int64_t kLastDay = kDaysFrom1970To1980 + 128 * 365 + 31;
  // Before 1980 the first moment the calendar can name stands for the time,
  // as the last one does after 2107: a clamped day with the time's own
  // hours would be a moment of neither.
  constexpr int64_t kFirstSecond = int64_t{kDaysFrom1970To1980} * 86400;
  if (seconds < kFirstSecond) seconds = kFirstSecond;
  if (seconds / 86400 >= kLastDay) {
    out->bytes[0] = 0x7D;  // 23:59:58
    out->bytes[1] = 0xBF;
    out->bytes[2] = 0x9F;  // 31 December 2107
    out->bytes[3] = 0xFF;
    return;
  }
  uint32_t days = static_cast<uint32_t>(seconds / 86400);
  uint32_t rest = static_cast<uint32_t>(seconds - static_cast<int64_t>(days) * 86400);
  uint32_t minutes = rest / 60;
  uint32_t second = rest - minutes * 60;
  uint32_t hour = minutes / 60;
  uint32_t minute = minutes - hour * 60;

  // Days from 1980.
  days -= kDaysFrom1970To1980;
  // The years are counted in four-year cycles, each starting with a leap
  // year. That makes 2100 a leap year too: from 1 March 2100 on (day 43889
  // since 1980), the day that calendar has and the civil one has not is
  // stepped over.
  constexpr uint32_t kFirstOfMarch2100 = 30 * 1461 + 31 + 28;
  if (days >= kFirstOfMarch2100) ++days;
  uint32_t cycles = days / 1461;
  days -= cycles * 1461;
  uint32_t year = cycles * 4;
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

// ---------------------------------------------------------------------------
// Extension headers

namespace {

// Where the next byte of pax data falls.
enum PaxState : uint8_t { kPaxLength, kPaxKey, kPaxValue, kPaxDone };

constexpr uint32_t kMaxNameLength = 255;

// The keys whose values the reader uses.
enum PaxKey : uint8_t {
  kKeyOther,
  kKeyPath,
  kKeySize,
  kKeyMtime,
  kKeyUid,
  kKeyGid,
  kKeyUname,
  kKeyGname,
  kKeySparseName,
  kKeySparseSize,  // GNU.sparse.size and GNU.sparse.realsize
  kKeySparseNumBlocks,
  kKeySparseOffset,
  kKeySparseNumBytes,
  kKeySparseMap,
  kKeySparseMajor,
  kKeySparseMinor,
};

struct KnownKey {
  const char* text;
  uint8_t length;
  PaxKey id;
};
constexpr KnownKey kKnownKeys[] = {
    {"path", 4, kKeyPath},
    {"size", 4, kKeySize},
    {"mtime", 5, kKeyMtime},
    {"uid", 3, kKeyUid},
    {"gid", 3, kKeyGid},
    {"uname", 5, kKeyUname},
    {"gname", 5, kKeyGname},
    {"GNU.sparse.name", 15, kKeySparseName},
    {"GNU.sparse.size", 15, kKeySparseSize},
    {"GNU.sparse.realsize", 19, kKeySparseSize},
    {"GNU.sparse.numblocks", 20, kKeySparseNumBlocks},
    {"GNU.sparse.offset", 17, kKeySparseOffset},
    {"GNU.sparse.numbytes", 19, kKeySparseNumBytes},
    {"GNU.sparse.map", 14, kKeySparseMap},
    {"GNU.sparse.major", 16, kKeySparseMajor},
    {"GNU.sparse.minor", 16, kKeySparseMinor},
};

PaxKey KeyIdOf(const ExtensionReader* r) {
  for (const KnownKey& k : kKnownKeys) {
    if (r->KeyLength == k.length && memcmp(r->Key, k.text, k.length) == 0) {
      // Sparse records count only for a reader that takes them.
      return k.id < kKeySparseName || r->Sparse != nullptr ? k.id : kKeyOther;
    }
  }
  return kKeyOther;
}

// Keys whose whole value is kept in Value and used at the record's end.
bool KeepsValue(uint8_t id) { return id != kKeyOther && id != kKeySparseMap; }

// A name cut at its first NUL: what the record's name field can carry. A
// name of lower rank than the one held is dropped. ends_in_slash tells
// whether the whole name, before the cut to 255 bytes, ends in '/'.
void KeepName(ExtensionReader* r, const char* text, uint32_t length, uint8_t rank,
              bool ends_in_slash) {
  if (rank < r->NameRank && r->NameLength != 0) return;
  length = TextLength(text, length);
  memcpy(r->Name, text, length);
  r->NameLength = static_cast<uint16_t>(length);
  r->NameRank = rank;
  r->NameSlash = ends_in_slash ? 1 : 0;
}

// A GNU long name: the data up to its first NUL. Only its first 255 bytes
// are kept, but it is read to its end, whose last byte says whether the
// member is a directory.
bool FeedLongLink(ExtensionReader* r, const uint8_t* bytes, uint32_t count) {
  const void* nul = memchr(bytes, 0, count);
  const uint32_t length =
      nul == nullptr ? count : static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - bytes);
  const uint32_t room = kMaxNameLength - r->NameLength;
  const uint32_t take = length < room ? length : room;
  memcpy(r->Name + r->NameLength, bytes, take);
  r->NameLength = static_cast<uint16_t>(r->NameLength + take);
  if (length != 0) r->NameSlash = bytes[length - 1] == '/' ? 1 : 0;
  if (nul != nullptr) {
    r->State = kPaxDone;
    return false;
  }
  return true;
}

// The length digits and the space after them. The record must leave room
// for '=' and the newline, and lie within the header's data.
bool PaxLengthByte(ExtensionReader* r, uint8_t c) {
  if (c >= '0' && c <= '9') {
    if (r->Length > (UINT32_MAX - 9) / 10) return false;
    r->Length = r->Length * 10 + (c - '0');
    if (r->Digits < 255) ++r->Digits;
    return true;
  }
  if (c != ' ' || r->Digits == 0) return false;
  // The data after this space holds DataLeft - 1 bytes.
  const uint32_t used = r->Digits + 1u;
  if (r->Length < used + 2 || r->Length - used > r->DataLeft - 1) return false;
  r->RecordLeft = r->Length - used;
  r->KeyLength = 0;
  r->State = kPaxKey;
  return true;
}

bool PaxKeyByte(ExtensionReader* r, uint8_t c) {
  --r->RecordLeft;
  if (r->RecordLeft == 0) return false;  // no '=', or nothing after it
  if (c == '=') {
    r->ValueLength = 0;
    r->ValueCut = 0;
    r->ValueNul = 0;
    r->LastByte = 0;
    r->KeyId = KeyIdOf(r);
    if (r->KeyId == kKeySparseMap) BeginDecimalList(&r->Sparse->Map, 0);
    r->State = kPaxValue;
  } else {
    if (r->KeyLength < sizeof(r->Key)) r->Key[r->KeyLength] = static_cast<char>(c);
    if (r->KeyLength <= sizeof(r->Key)) ++r->KeyLength;
  }
  return true;
}

// A sparse record's number; a value that is no number leaves the map bad.
bool SparseNumber(ExtensionReader* r, uint64_t* value) {
  if (r->ValueCut == 0 && ParseDecimal(r->Value, r->ValueLength, value)) return true;
  r->Sink->Bad = 1;
  return false;
}

// A decimal number of at most 18 digits, optionally signed when `sign`, and
// with a fraction after a '.' when `fraction` (dropped: the whole seconds
// are kept). False when the value is no such number.
bool PaxNumber(const ExtensionReader* r, bool sign, bool fraction, int64_t* value) {
  if (r->ValueCut != 0) return false;
  const char* text = r->Value;
  const uint32_t n = r->ValueLength;
  uint32_t i = 0;
  bool negative = false;
  if (sign && n > 0 && text[0] == '-') {
    negative = true;
    i = 1;
  }
  int64_t v = 0;
  uint32_t digits = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (++digits > 18) return false;
    v = v * 10 + (text[i] - '0');
  }
  if (digits == 0) return false;
  if (i < n) {
    if (!fraction || text[i] != '.') return false;
    for (++i; i < n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
  }
  *value = negative ? -v : v;
  return true;
}

// An id record: a decimal number, kept when it is one.
void KeepId(ExtensionReader* r, int64_t* to, uint16_t bit) {
  int64_t v;
  if (!PaxNumber(r, false, false, &v)) return;
  *to = v;
  r->Fields.Have |= bit;
}

// A name record, cut at a NUL and to 31 bytes as the header's fields are.
void KeepOwnerName(ExtensionReader* r, char* to, uint16_t bit) {
  CopyText(to, 32, r->Value, r->ValueLength);
  r->Fields.Have |= bit;
}

// What a complete record says.
void EndRecord(ExtensionReader* r) {
  PaxSparse* sparse = r->Sparse;
  PaxFields* f = &r->Fields;
  uint64_t v = 0;
  int64_t number = 0;
  switch (r->KeyId) {
    case kKeyPath:
      KeepName(r, r->Value, r->ValueLength, 1, r->LastByte == '/');
      return;
    case kKeySize:
      // Sizes, like the header's own, are 32-bit.
      if (PaxNumber(r, false, false, &number) && number <= UINT32_MAX) {
        f->Size = static_cast<uint32_t>(number);
        f->Have = static_cast<uint16_t>((f->Have | kPaxSize) & ~kPaxBadSize);
      } else {
        f->Have = static_cast<uint16_t>((f->Have | kPaxBadSize) & ~kPaxSize);
      }
      return;
    case kKeyMtime:
      if (PaxNumber(r, true, true, &number)) {
        f->MTime = number;
        f->Have |= kPaxMtime;
      }
      return;
    case kKeyUid:
      KeepId(r, &f->Uid, kPaxUid);
      return;
    case kKeyGid:
      KeepId(r, &f->Gid, kPaxGid);
      return;
    case kKeyUname:
      KeepOwnerName(r, f->Uname, kPaxUname);
      return;
    case kKeyGname:
      KeepOwnerName(r, f->Gname, kPaxGname);
      return;
    case kKeySparseName:
      KeepName(r, r->Value, r->ValueLength, 2, r->LastByte == '/');
      return;
    case kKeySparseSize:
      if (SparseNumber(r, &v)) sparse->RealSize = v;
      sparse->HaveRealSize = 1;
      return;
    case kKeySparseNumBlocks:
      if (SparseNumber(r, &v)) sparse->NumBlocks = v;
      sparse->HaveNumBlocks = 1;
      sparse->HaveMap = 1;
      return;
    case kKeySparseOffset:
      // Pairs: each offset is followed by its numbytes.
      if (sparse->HaveOffset != 0) r->Sink->Bad = 1;
      if (SparseNumber(r, &v)) sparse->PendingOffset = v;
      sparse->HaveOffset = 1;
      sparse->HaveMap = 1;
      return;
    case kKeySparseNumBytes:
      if (sparse->HaveOffset == 0) r->Sink->Bad = 1;
      if (SparseNumber(r, &v)) AddSparseEntry(r->Sink, sparse->PendingOffset, v);
      sparse->HaveOffset = 0;
      sparse->HaveMap = 1;
      return;
    case kKeySparseMap:
      EndDecimalList(&sparse->Map, r->Sink);
      sparse->HaveMap = 1;
      return;
    case kKeySparseMajor:
      if (SparseNumber(r, &v)) sparse->Major = v;
      sparse->HaveMajor = 1;
      return;
    case kKeySparseMinor:
      if (SparseNumber(r, &v)) sparse->Minor = v;
      sparse->HaveMinor = 1;
      return;
    default:
      return;
  }
}

// Value bytes up to the record's last byte, which must be its newline.
// Returns the bytes taken, or 0 when the record does not end in a newline.
uint32_t PaxValueBytes(ExtensionReader* r, const uint8_t* bytes, uint32_t count) {
  const uint32_t value_left = r->RecordLeft - 1;
  const uint32_t n = count < value_left ? count : value_left;
  if (r->KeyId == kKeySparseMap) {
    FeedDecimalList(&r->Sparse->Map, r->Sink, ',', bytes, n);
  } else if (KeepsValue(r->KeyId)) {
    uint32_t keep = kMaxNameLength - r->ValueLength;
    if (keep > n) keep = n;
    if (keep < n) r->ValueCut = 1;
    memcpy(r->Value + r->ValueLength, bytes, keep);
    r->ValueLength = static_cast<uint16_t>(r->ValueLength + keep);
    // The last byte before any NUL, kept past the cut: whether a path ends
    // in '/'.
    if (r->ValueNul == 0 && n != 0) {
      const void* nul = memchr(bytes, 0, n);
      const uint32_t before =
          nul == nullptr ? n : static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - bytes);
      if (before != 0) r->LastByte = bytes[before - 1];
      if (nul != nullptr) r->ValueNul = 1;
    }
  }
  r->RecordLeft -= n;
  if (n == count) return n;
  // The newline.
  if (bytes[n] != '\n') return 0;
  EndRecord(r);
  r->RecordLeft = 0;
  r->Length = 0;
  r->Digits = 0;
  r->State = kPaxLength;
  return n + 1;
}

bool FeedPax(ExtensionReader* r, const uint8_t* bytes, uint32_t count) {
  uint32_t i = 0;
  while (i < count) {
    bool ok = true;
    uint32_t taken = 1;
    switch (r->State) {
      case kPaxLength:
        ok = PaxLengthByte(r, bytes[i]);
        break;
      case kPaxKey:
        ok = PaxKeyByte(r, bytes[i]);
        break;
      case kPaxValue:
        taken = PaxValueBytes(r, bytes + i, count - i);
        ok = taken != 0;
        break;
      default:
        return false;
    }
    if (!ok) {
      // The records after this one are lost: a sparse map they may have
      // held cannot be trusted.
      if (r->Sparse != nullptr) r->Sparse->Broken = 1;
      r->State = kPaxDone;
      return false;
    }
    r->DataLeft -= taken;
    i += taken;
  }
  return r->DataLeft != 0;
}

// Owner or group from pax records: a name that is not empty replaces any
// owner, an id one the header gave as an id, in the form the header's id
// takes (decimal in a POSIX record, octal digits in an old one).
void ApplyOwner(char* out, uint8_t* is_id, uint16_t have, uint16_t name_bit, const char* name,
                uint16_t id_bit, int64_t id, int16_t archive_kind) {
  if ((have & name_bit) != 0 && name[0] != '\0') {
    memcpy(out, name, strlen(name) + 1);
    *is_id = 0;
  } else if ((have & id_bit) != 0 && *is_id != 0) {
    if (archive_kind == kPosixTar) {
      DecimalText(out, id);
    } else {
      IdText(out, id);
    }
  }
}

}  // namespace

bool IsExtensionType(char type) { return type == 'L' || type == 'K' || type == 'x' || type == 'g'; }

void BeginExtension(ExtensionReader* reader, char type, uint32_t size) {
  reader->Type = type;
  reader->State = type == 'L' || type == 'x' ? kPaxLength : kPaxDone;
  reader->KeyLength = 0;
  reader->Digits = 0;
  reader->KeyId = kKeyOther;
  reader->NameRank = type == 'x' ? 1 : 0;
  reader->ValueCut = 0;
  reader->ValueNul = 0;
  reader->LastByte = 0;
  reader->NameSlash = 0;
  reader->Fields.Have = 0;
  reader->Sparse = nullptr;
  reader->Sink = nullptr;
  reader->DataLeft = size;
  reader->Length = 0;
  reader->RecordLeft = 0;
  reader->ValueLength = 0;
  reader->NameLength = 0;
}

void ReadSparseRecords(ExtensionReader* reader, PaxSparse* sparse, SparseSink* sink) {
  if (reader->Type != 'x') return;
  reader->Sparse = sparse;
  reader->Sink = sink;
}

void ClearPaxSparse(PaxSparse* sparse) { memset(sparse, 0, sizeof(*sparse)); }

bool IsPaxSparse(const PaxSparse* sparse) {
  return sparse->HaveMap != 0 || sparse->HaveMajor != 0 || sparse->HaveMinor != 0;
}

bool FeedExtension(ExtensionReader* reader, const uint8_t* bytes, uint32_t count) {
  if (reader->State == kPaxDone) return false;
  if (count > reader->DataLeft) count = reader->DataLeft;
  if (reader->Type == 'L') {
    reader->DataLeft -= count;
    return FeedLongLink(reader, bytes, count) && reader->DataLeft != 0;
  }
  return FeedPax(reader, bytes, count);
}

void EndExtension(const ExtensionReader* reader, LongName* pending) {
  if (reader->NameLength == 0) return;
  if (pending->Length != 0 && reader->NameRank < pending->FromPax) return;
  memcpy(pending->Text, reader->Name, reader->NameLength);
  pending->Text[reader->NameLength] = '\0';
  pending->Length = reader->NameLength;
  pending->FromPax = reader->NameRank;
  pending->EndsInSlash = reader->NameSlash;
}

void EndPaxFields(const ExtensionReader* reader, PaxFields* to) {
  const PaxFields& from = reader->Fields;
  if ((from.Have & (kPaxSize | kPaxBadSize)) != 0) {
    to->Size = from.Size;
    to->Have = static_cast<uint16_t>((to->Have & ~(kPaxSize | kPaxBadSize)) |
                                     (from.Have & (kPaxSize | kPaxBadSize)));
  }
  if ((from.Have & kPaxMtime) != 0) to->MTime = from.MTime;
  if ((from.Have & kPaxUid) != 0) to->Uid = from.Uid;
  if ((from.Have & kPaxGid) != 0) to->Gid = from.Gid;
  if ((from.Have & kPaxUname) != 0) memcpy(to->Uname, from.Uname, sizeof(to->Uname));
  if ((from.Have & kPaxGname) != 0) memcpy(to->Gname, from.Gname, sizeof(to->Gname));
  to->Have |=
      static_cast<uint16_t>(from.Have & (kPaxMtime | kPaxUid | kPaxGid | kPaxUname | kPaxGname));
}

void ApplyLongName(LongName* pending, EntryInfo* info) {
  if (pending->Length != 0) {
    memcpy(info->Name, pending->Text, pending->Length + 1u);
    SetKind(info, pending->Length, pending->EndsInSlash != 0);
  }
  pending->Length = 0;
  pending->FromPax = 0;
  pending->EndsInSlash = 0;
}

uint16_t ApplyPaxFields(PaxFields* pending, EntryInfo* info, int16_t archive_kind) {
  const uint16_t have = pending->Have;
  if ((have & kPaxSize) != 0) info->Size = pending->Size;
  if ((have & kPaxMtime) != 0) info->MTime = pending->MTime;
  ApplyOwner(info->Owner, &info->OwnerIsId, have, kPaxUname, pending->Uname, kPaxUid, pending->Uid,
             archive_kind);
  ApplyOwner(info->Group, &info->GroupIsId, have, kPaxGname, pending->Gname, kPaxGid, pending->Gid,
             archive_kind);
  pending->Have = 0;
  return have;
}

}  // namespace taz
