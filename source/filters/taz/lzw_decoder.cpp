// LZW decoder for compress streams.
//
// Codes come in groups of eight codes of one width; a group of width w fills
// w bytes, counted from the last restart point. The encoder pads the rest of
// a group with filler whenever the width changes and after every clear code,
// so the reader follows the groups exactly: it reads one whole group from the
// file, takes its codes by bit offset, and drops what is left of the group at
// a width change and at a clear code. The restart point of a clear code is
// the file offset of the group after the clear code's group.
//
// Two ways of decoding share the table. The careful step (UnCompress) takes
// one code of any kind, follows its prefix chain onto the stack and checks
// everything a damaged stream can break; it is the only code that handles
// damage. The fast loop (FastGroups, for each code width one for a growing
// table and one for a full one) takes whole groups of codes that it can
// prove well formed, copying each string from where it was written before
// in the output window. Both give the same bytes and leave the same table.
#include "lzw_decoder.h"

#include <string.h>

#include "byte_source.h"
#include "vsd_taz.h"

namespace taz {

namespace {

constexpr uint16_t kCodesPerGroup = 8;
constexpr uint32_t kNowhere = 0xFFFFFFFF;    // a window position no string has
constexpr uint32_t kUnknownLength = 0xFFFF;  // PrevLength of a string of unknown length
// The longest string one copy word holds.
constexpr uint32_t kCopyWord = 16;
// A round of decoding stops after this much, unless more was asked for (or
// earlier: where the input block runs out, at a clear code, at a code for
// the careful step), so that output leaves in large pieces.
constexpr uint32_t kRoundBytes = 128u << 10;
static_assert(kWindowSize - kWindowMargin - kWindowKeep >= kRoundBytes,
              "the window holds a round after its history");
static_assert(kWindowKeep >= 65536, "the history holds the previous string");
static_assert(kWindowMargin >= 65536 + kCopySlack, "the margin holds any single string");

// Marks the entries [first, last) as undefined. 0xFFFF is all one bits, so
// a byte fill does it. (Their lengths may stay: a length is read only for a
// code below NextCode, whose entry was made since the table was last fresh.)
void ClearPrefixes(TazProc* p, uint32_t first, uint32_t last) {
  if (first < last) memset(p->Prefix + first, 0xFF, (last - first) * sizeof(uint16_t));
}

// The length of a string one byte longer than one of `length` bytes: 0 (not
// known) stays 0, and so does a string too long to count in 16 bits.
inline uint32_t Extended(uint32_t length) {
  return length != 0 && length < 0xFFFF ? length + 1 : 0;
}

// The length of the previous code's string as the fast loops track it: the
// entry's when the code is below NextCode and its length is known.
uint32_t KnownLength(const TazProc* p) {
  const uint32_t prev = p->PrevCode;
  const uint32_t length = prev < static_cast<uint32_t>(p->NextCode) ? p->Dict[prev].length : 0;
  return length != 0 ? length : kUnknownLength;
}

// Empties the output window; decoded offsets start again at `base`.
inline void ResetWindow(TazProc* p, uint32_t base) {
  p->WindowBase = base;
  p->WindowFill = 0;
  p->WindowOut = 0;
}

// Drops the rest of the current group: the next code starts the next group.
// What was left of it is filler, not part of a cut code.
inline void EndGroup(TazProc* p) {
  p->GroupUsed = p->GroupCodes;
  p->GroupCut = 0;
}

// Starts reading groups afresh at the file offset restart.
void ResetGroups(TazProc* p, uint32_t restart) {
  p->GroupCodes = kCodesPerGroup;
  p->GroupUsed = kCodesPerGroup;
  p->GroupCut = 0;
  p->GroupEnd = restart;
  p->InputUsed = 0;
  p->InputHeld = 0;
}

// Takes up to count bytes of the file at GroupEnd. With the input buffer
// (while the buffers are locked) they come from blocks read ahead; without
// it (the probe at open) straight from the host.
uint32_t TakeInput(TazProc* p, uint8_t* out, uint32_t count) {
  uint32_t got = 0;
  while (got < count) {
    if (p->InputBuffer == nullptr) {
      uint16_t delivered = 0;
      if (VwBlockRead(p->Io, out + got, static_cast<uint16_t>(count - got), &delivered) != 0) {
        StopStream(p, StopReason::kHostIo);
        break;
      }
      if (delivered == 0) break;
      got += delivered;
      continue;
    }
    if (p->InputUsed == p->InputHeld) {
      uint16_t delivered = 0;
      if (VwBlockRead(p->Io, p->InputBuffer, kInputBlockSize, &delivered) != 0) {
        StopStream(p, StopReason::kHostIo);
        break;
      }
      p->InputUsed = 0;
      p->InputHeld = delivered < kInputBlockSize ? delivered : kInputBlockSize;
      if (p->InputHeld == 0) break;
    }
    uint32_t n = p->InputHeld - p->InputUsed;
    if (n > count - got) n = count - got;
    memcpy(out + got, p->InputBuffer + p->InputUsed, n);
    p->InputUsed = static_cast<uint16_t>(p->InputUsed + n);
    got += n;
  }
  return got;
}

// Reads the next group of CodeWidth bytes into GroupBuf. Returns the number
// of codes it holds (0 at the end of the data or when the host's read
// failed, which stops the stream).
uint16_t ReadGroup(TazProc* p) {
  const uint32_t width = static_cast<uint32_t>(p->CodeWidth);
  // A host may deliver a group in pieces; ask until it is whole or ends.
  const uint32_t got = TakeInput(p, p->GroupBuf, width);
  p->GroupUsed = 0;
  if (Failed(p)) {
    p->GroupCodes = 0;
    p->GroupCut = 0;
    return 0;
  }
  if (got < width) memset(p->GroupBuf + got, 0, sizeof(p->GroupBuf) - got);
  // A short last group holds the codes whose bits all arrived. The encoder
  // pads only the last byte, so 8 or more bits left over are the start of a
  // code whose other bits are missing: the data was cut there.
  const uint32_t codes = got * 8 / width;
  p->GroupCodes = static_cast<uint16_t>(codes);
  p->GroupCut = got * 8 - codes * width >= 8 ? 1 : 0;
  if (got > UINT32_MAX - p->GroupEnd) {
    StopStream(p, StopReason::kPastLimit);  // past the largest position the interface can name
    p->GroupCodes = 0;
    p->GroupCut = 0;
  } else {
    p->GroupEnd += got;
  }
  return p->GroupCodes;
}

// No code follows: the end of the data, or a cut when the data ended inside
// a code. (A stream stopped by a failure keeps that reason.)
void EndOfData(TazProc* p) {
  StopStream(p, p->GroupCut != 0 ? StopReason::kCut : StopReason::kEndOfData);
}

// The code at bit offset `bit` of a group, `mask` (ZInit of the width) its
// bits: one little-endian load of 4 bytes, which the group's padding always
// holds.
inline uint32_t CodeAt(const uint8_t* group, uint32_t bit, uint32_t mask) {
  uint32_t word;
  memcpy(&word, group + (bit >> 3), sizeof(word));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap32(word);
#endif
  return (word >> (bit & 7)) & mask;
}

// Code i of a group of the given width. Codes of 16 bits lie on byte
// boundaries: each is one 2-byte load.
template <uint32_t width>
inline uint32_t CodeOfWidth(const uint8_t* group, uint32_t i) {
  if constexpr (width == 16) {
    uint16_t code;
    memcpy(&code, group + 2 * i, sizeof(code));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    code = __builtin_bswap16(code);
#endif
    return code;
  } else {
    return CodeAt(group, i * width, (1u << width) - 1);
  }
}

// Pushes one byte onto the stack; false when the stack is full, which only
// a damaged stream's endless or over-long prefix chain can cause.
inline bool Push(TazProc* p, uint32_t& top, uint8_t byte) {
  if (top == 0) return false;
  p->DecodeStack[--top] = byte;
  return true;
}

}  // namespace

bool GetCode(uint32_t* code, TazProc* p) {
  if (p->GroupUsed >= p->GroupCodes) {
    // A short group was the last of the data; otherwise read the next one.
    if (p->GroupCodes < kCodesPerGroup || ReadGroup(p) == 0) {
      EndOfData(p);
      return false;
    }
  }
  const uint32_t width = static_cast<uint32_t>(p->CodeWidth);
  *code = CodeAt(p->GroupBuf, p->GroupUsed * width, ZInit[width]);
  ++p->GroupUsed;
  return true;
}

namespace {

// Makes entry NextCode: the previous string followed by first_char. Its
// length is known only when the previous code's is (undefined entries have
// length 0); an entry built on an undefined or unknown code (damaged data)
// keeps length 0 and is always decoded by the careful step. Where it lies
// in the window is for the caller to say.
inline void AddEntry(TazProc* p, uint32_t prev, uint8_t first_char) {
  const uint32_t length = prev < static_cast<uint32_t>(p->NextCode) ? p->Dict[prev].length : 0;
  p->Prefix[p->NextCode] = static_cast<uint16_t>(prev);
  p->Dict[p->NextCode] =
      DictEntry{kNowhere, static_cast<uint16_t>(Extended(length)), first_char, 0};
  ++p->NextCode;
  if (p->NextCode > p->WidthLimit) {
    // The encoder pads the group whenever it widens the codes.
    EndGroup(p);
    ++p->CodeWidth;
    p->WidthLimit = p->CodeWidth == p->MaxWidth ? p->TableLimit : (1 << p->CodeWidth) - 1;
  }
}

// A fresh table from the group after a clear code's, which is a restart
// point.
void ResetTable(TazProc* p) {
  EndGroup(p);
  p->CurPos.RestartPos = p->GroupEnd;
  p->CurPos.SkipCount = 0;
  ClearPrefixes(p, p->FirstFreeCode, static_cast<uint32_t>(p->NextCode));
  // Offsets start again at the new restart point: the places the byte
  // values were last written are in the old segment's offsets.
  for (uint32_t code = 0; code < 256; ++code) p->Dict[code].pos = kNowhere;
  p->NextCode = p->FirstFreeCode;
  p->CodeWidth = 9;
  p->WidthLimit = 511;
  ResetWindow(p, 0);
  p->PrevPos = kNowhere;
}

// Takes the first code after a restart point or a clear code: a byte
// value, pushed as it stands. In block mode a clear code there is another
// clear (compress writes two in a row); any other code above 255 names no
// string yet and is damage. (A clear as the stream's very first code is
// damage too: the open's probe refuses such a stream.)
void TakeFirstCode(TazProc* p) {
  for (;;) {
    uint32_t code;
    if (!GetCode(&code, p)) return;
    if (code <= 255) {
      p->PrevCode = static_cast<uint16_t>(code);
      p->FirstChar = static_cast<int32_t>(code);
      p->DecodeStack[--p->StackTop] = static_cast<uint8_t>(code);
      return;
    }
    if (code != kClearCode || p->BlockMode == 0) {
      StopStream(p, StopReason::kDamaged);
      return;
    }
    ResetTable(p);
  }
}

// The clear code: a fresh table, and the first code after it.
void ClearTable(TazProc* p) {
  ResetTable(p);
  TakeFirstCode(p);
}

}  // namespace

void RestartDecoder(TazProc* p) {
  ResetGroups(p, p->CurPos.RestartPos);
  p->NextCode = p->FirstFreeCode;
  p->CodeWidth = 9;
  p->WidthLimit = 511;
  p->TableLimit = 1 << p->MaxWidth;
  ClearPrefixes(p, 256, static_cast<uint32_t>(p->TableLimit));
  for (uint32_t code = 0; code < 256; ++code) {
    p->Prefix[code] = 0;
    p->Dict[code] = DictEntry{kNowhere, 1, static_cast<uint8_t>(code), 0};
  }
  // The clear code is no string: length 0 sends it to the careful step.
  if (p->BlockMode != 0) p->Dict[kClearCode] = DictEntry{kNowhere, 0, 0, 0};
  p->StackTop = kStackSize;
  ResetWindow(p, 0);
  p->PrevPos = kNowhere;
  p->PrevLength = kUnknownLength;
  TakeFirstCode(p);
}

// The careful decoding step: one code onto the (empty) stack, following the
// table exactly, whatever damage it holds. Every push is bounded by the stack.
void UnCompress(TazProc* p) {
  uint32_t code;
  if (!GetCode(&code, p)) return;
  if (code == kClearCode && p->BlockMode != 0) {
    ClearTable(p);
    return;
  }
  // Codes up to NextCode are known: those below it are in the table, and
  // NextCode itself is the entry about to be made. A code above it names
  // nothing.
  if (code > static_cast<uint32_t>(p->NextCode)) {
    StopStream(p, StopReason::kDamaged);
    return;
  }

  const uint32_t incoming = code;
  const uint8_t first_char = static_cast<uint8_t>(p->FirstChar);
  uint32_t top = p->StackTop;
  bool fits = true;
  // The code about to be made is the previous string plus its own first
  // byte. Once a table of width 9 is full (NextCode is 512, codes are 10
  // bits wide), so is code 512, though no entry is made for it: when it
  // follows itself, its prefix is the never written entry 512, which reads
  // as a string of two zero bytes, as compress reads it.
  if (code == static_cast<uint32_t>(p->NextCode)) {
    fits = Push(p, top, first_char);
    code = p->PrevCode;
  }
  while (fits && code >= p->FirstFreeCode) {
    const uint16_t prefix = p->Prefix[code];
    if (prefix == kUndefinedPrefix) break;  // no entry: damage (not reached by any stream)
    fits = Push(p, top, p->Dict[code].suffix);
    code = prefix;
  }
  if (fits && code >= p->FirstFreeCode) {
    StopStream(p, StopReason::kDamaged);
    p->StackTop = kStackSize;
    return;
  }
  if (fits) fits = Push(p, top, p->Dict[code].suffix);
  if (!fits) {
    // No well-formed string is this long: the chain is damage.
    StopStream(p, StopReason::kDamaged);
    p->StackTop = kStackSize;
    return;
  }
  p->StackTop = top;
  p->FirstChar = p->Dict[code].suffix;
  if (p->NextCode < p->TableLimit) AddEntry(p, p->PrevCode, static_cast<uint8_t>(p->FirstChar));
  p->PrevCode = static_cast<uint16_t>(incoming);
}

namespace {

// --- the fast loops --------------------------------------------------------
//
// The decoder state the fast loops keep in registers. Offsets (pos, base,
// at) are decoded offsets since the restart point; window indexes (fill)
// count from Window[0], which holds offset base.
struct Cursor {
  uint32_t next;         // NextCode
  uint32_t prev;         // PrevCode
  uint32_t prev_len;     // length of the previous string; kUnknownLength when not known
  uint32_t prev_pos;     // offset of the previous string
  uint32_t base;         // offset of Window[0]
  uint32_t at;           // offset just past the last byte written
  uint32_t width;        // CodeWidth
  uint32_t width_limit;  // WidthLimit

  // The window index of `at`.
  uint32_t fill() const { return at - base; }
};

struct Tables {
  DictEntry* dict;
  uint16_t* prefix;
  uint8_t* window;
  uintptr_t origin;  // where offset 0 would lie: Window less base

  // The byte at decoded offset `offset`, which lies in the window.
  uint8_t* At(uint32_t offset) const { return reinterpret_cast<uint8_t*>(origin + offset); }
};

Cursor LoadCursor(const TazProc* p) {
  return Cursor{static_cast<uint32_t>(p->NextCode),
                p->PrevCode,
                p->PrevLength,
                p->PrevPos,
                p->WindowBase,
                p->WindowBase + p->WindowFill,
                static_cast<uint32_t>(p->CodeWidth),
                static_cast<uint32_t>(p->WidthLimit)};
}

void StoreCursor(TazProc* p, const Cursor& k) {
  p->NextCode = static_cast<int32_t>(k.next);
  p->PrevCode = static_cast<uint16_t>(k.prev);
  p->PrevLength = k.prev_len;
  p->PrevPos = k.prev_pos;
  p->WindowBase = k.base;
  p->WindowFill = k.fill();
  p->CodeWidth = static_cast<int16_t>(k.width);
  p->WidthLimit = static_cast<int32_t>(k.width_limit);
  // The careful step reads the previous string's first byte from here.
  if (k.prev_pos - k.base < k.fill()) p->FirstChar = p->Window[k.prev_pos - k.base];
}

// Copies one word of 16 bytes. The source may reach past its string and
// overlap the destination: the word is loaded whole before it is stored,
// and the string's own bytes all lie before the destination.
inline void CopyWord(uint8_t* to, const uint8_t* from) {
  uint8_t word[kCopyWord];
  memcpy(word, from, kCopyWord);
  memcpy(to, word, kCopyWord);
}

// Copies a string of `length` bytes that ends at or before `to` in 16-byte
// words. It may write up to 15 bytes past the string's end: the window's
// margin takes them, and the strings that follow write over them.
void CopyWords(uint8_t* to, const uint8_t* from, uint32_t length) {
  for (uint32_t i = 0; i < length; i += kCopyWord) CopyWord(to + i, from + i);
}

// Writes the string of a code the fast test sent here, when it is well
// formed: a defined code of known length whose string is longer than a word
// or lies before the window (walked from its chain, after which the entry
// points at the new copy), or the code about to be made (the previous
// string and its own first byte), which the caller lets through only while
// the table grows. Returns the length written, or 0 for a code that only the
// careful step may take (the clear code, unknown lengths, codes past the
// table), writing nothing then. Out of line: it is rare, and the fast loop's
// registers stay as they are.
__attribute__((noinline)) uint32_t WriteRare(DictEntry* dict, const uint16_t* prefixes,
                                             uint8_t* window, uint32_t code, uint32_t next,
                                             uint32_t prev_len, uint32_t prev_pos, uint32_t base,
                                             uint32_t fill) {
  uint8_t* const to = window + fill;
  if (code >= next) {
    const uint32_t from = prev_pos - base;
    if (code != next || prev_len == kUnknownLength || from >= fill) return 0;
    CopyWords(to, window + from, prev_len);
    to[prev_len] = window[from];
    return prev_len + 1;
  }
  const uint32_t length = dict[code].length;
  if (length == 0) return 0;
  const uint32_t from = dict[code].pos - base;
  if (from < fill) {
    CopyWords(to, window + from, length);
    return length;
  }
  // A chain of known length reaches a byte value after exactly length - 1
  // steps.
  uint32_t c = code;
  for (uint32_t i = length - 1; i != 0; --i) {
    to[i] = dict[c].suffix;
    c = prefixes[c];
  }
  to[0] = static_cast<uint8_t>(c);
  dict[code].pos = base + fill;
  return length;
}

// One code of the fast loops: writes its string at the window's fill and,
// when grow, makes the entry that follows it (the caller has checked that
// the table has room). False, with nothing written, for a code that needs
// the careful step. The single test sends everything unusual out of line: a
// code not below NextCode, a length that is unknown or over one word, a
// string that is not in the window.
__attribute__((always_inline)) inline bool TakeCode(const Tables& t, Cursor& k, uint32_t code,
                                                    bool grow) {
  const DictEntry e = t.dict[code];
  uint8_t* const to = t.At(k.at);
  uint32_t length = e.length;
  // An entry's string lies in the window when it starts before `at`: no
  // entry names an offset before the window (SlideWindow marks those).
  if (__builtin_expect(code < k.next && length - 1 < kCopyWord && e.pos < k.at, 1)) {
    CopyWord(to, t.At(e.pos));
  } else {
    if (!grow && code >= k.next) return false;
    length = WriteRare(t.dict, t.prefix, t.window, code, k.next, k.prev_len, k.prev_pos, k.base,
                       k.fill());
    if (length == 0) return false;
  }
  if (grow) {
    t.prefix[k.next] = static_cast<uint16_t>(k.prev);
    // Field by field: the spare byte is never read, and leaving it saves a
    // store per code.
    DictEntry& made = t.dict[k.next];
    made.pos = k.prev_pos;
    made.length = static_cast<uint16_t>(k.prev_len + 1);
    made.suffix = to[0];
    ++k.next;
  }
  k.prev = code;
  k.prev_pos = k.at;
  k.prev_len = length;
  k.at += length;
  return true;
}

inline Tables TablesOf(const TazProc* p, const Cursor& k) {
  return Tables{p->Dict, p->Prefix, p->Window, reinterpret_cast<uintptr_t>(p->Window) - k.base};
}

// Widens the codes once the next entry's code no longer fits them.
inline void Widen(const TazProc* p, Cursor& k) {
  ++k.width;
  k.width_limit = k.width == static_cast<uint32_t>(p->MaxWidth)
                      ? static_cast<uint32_t>(p->TableLimit)
                      : (1u << k.width) - 1;
}

// The group at `group` stopped at code `used`: it becomes the current group,
// for the careful path to go on with.
void LeaveGroup(TazProc* p, const uint8_t* group, uint32_t used) {
  memcpy(p->GroupBuf, group, kGroupBufSize);
  p->GroupCodes = kCodesPerGroup;
  p->GroupUsed = static_cast<uint16_t>(used);
  p->GroupCut = 0;
}

// Whether the input block holds the next whole group, with the 4 bytes
// behind its last code that CodeAt loads.
inline bool GroupAhead(const TazProc* p, uint32_t input_used, uint32_t width) {
  return p->InputHeld - input_used >= width;
}

// Whether a fast loop may take the next group whole: the entry condition
// of FastGroups, tested before every group it takes.
// - The input block holds the next whole group (its slack holds the loads
//   past it), and the group ends at least an input block before the largest
//   file offset, so GroupEnd stays below 2^32 while the block lasts.
// - fill < fast_end: fast_end leaves kWindowMargin bytes of the window,
//   room for eight strings of up to 65535 bytes and a copy's 16-byte
//   overrun, and keeps every offset below 2^32.
// - Grow: the table grows through the whole group without a width change
//   inside it: next + 8 <= TableLimit and next + 7 <= WidthLimit, so the
//   eight entries fit and only the last one may widen the codes, at the
//   group's end where the encoder widens them too. Not Grow: the table is
//   full (next == TableLimit), no entry is made and the width stays.
template <bool Grow>
inline bool FastGroupReady(const TazProc* p, const Cursor& k, uint32_t used, uint32_t end,
                           uint32_t fast_end, uint32_t table_limit) {
  if (k.fill() >= fast_end || !GroupAhead(p, used, k.width) || end > UINT32_MAX - kInputBlockSize) {
    return false;
  }
  if (Grow) return k.next + 8 <= table_limit && k.next + 7 <= k.width_limit;
  return k.next >= table_limit;
}

// The fast loop: whole groups of codes from the input block, each code by
// TakeCode, while FastGroupReady holds; Grow says whether the table grows
// (one entry per code) or is full. The current group is used up when it is
// called. A code that only the careful step may take stops the loop inside
// its group, which then becomes the current group (LeaveGroup); the codes
// before it are taken. A width change ends the loop after its group. Codes
// from NextCode on (only a damaged stream, or a full table of maximum width
// 9, has them once the table is full) and the clear code stop it too.
// Nothing is delivered here. Returns whether it took any code.
template <bool Grow, uint32_t width>
bool FastGroups(TazProc* p, Cursor* cursor, uint32_t fast_end) {
  Cursor k = *cursor;
  const Tables t = TablesOf(p, k);
  const uint8_t* const input = p->InputBuffer;
  const uint32_t table_limit = static_cast<uint32_t>(p->TableLimit);
  uint32_t used = p->InputUsed;
  uint32_t end = p->GroupEnd;
  while (FastGroupReady<Grow>(p, k, used, end, fast_end, table_limit)) {
    const uint8_t* const group = input + used;
    used += width;
    end += width;
    uint32_t i = 0;
#pragma GCC unroll 8
    for (; i < kCodesPerGroup; ++i) {
      if (!TakeCode(t, k, CodeOfWidth<width>(group, i), Grow)) break;
    }
    if (i < kCodesPerGroup) {
      LeaveGroup(p, group, i);
      break;
    }
    if (Grow && k.next > k.width_limit) {
      Widen(p, k);
      break;
    }
  }
  const bool took = used != p->InputUsed;
  p->InputUsed = static_cast<uint16_t>(used);
  p->GroupEnd = end;
  *cursor = k;
  return took;
}

// The fast loop for the current width: each width has a loop of its own,
// so that every code's place in its group is a constant.
template <bool Grow>
bool FastGroupsOfWidth(TazProc* p, Cursor* k, uint32_t fast_end) {
  switch (k->width) {
    case 9:
      return FastGroups<Grow, 9>(p, k, fast_end);
    case 10:
      return FastGroups<Grow, 10>(p, k, fast_end);
    case 11:
      return FastGroups<Grow, 11>(p, k, fast_end);
    case 12:
      return FastGroups<Grow, 12>(p, k, fast_end);
    case 13:
      return FastGroups<Grow, 13>(p, k, fast_end);
    case 14:
      return FastGroups<Grow, 14>(p, k, fast_end);
    case 15:
      return FastGroups<Grow, 15>(p, k, fast_end);
    default:
      return FastGroups<Grow, 16>(p, k, fast_end);
  }
}

// --- the careful path ------------------------------------------------------

// Moves what the careful step pushed into the window at fill. entry_made
// says whether the step made entry `made`, which lies where the previous
// string was written when the new string follows it there.
void MoveStack(TazProc* p, Cursor& k, bool entry_made, uint32_t made) {
  const uint32_t n = kStackSize - p->StackTop;
  const uint32_t at = k.at;
  if (n > UINT32_MAX - at) {
    StopStream(p, StopReason::kPastLimit);  // a string past the largest offset a position can name
    p->StackTop = kStackSize;
    return;
  }
  memcpy(p->Window + k.fill(), p->DecodeStack + p->StackTop, n);
  p->StackTop = kStackSize;
  if (entry_made) {
    const bool follows = k.prev_len != kUnknownLength && k.prev_pos + k.prev_len == at;
    p->Dict[made].pos = follows ? k.prev_pos : kNowhere;
  }
  k.prev_pos = at;
  k.at += n;
}

// One code through the careful step, with every undelivered byte delivered
// (so that an error, or the new restart point of a clear code, comes after
// them). Its bytes go into the window.
void CarefulCode(TazProc* p, Cursor& k) {
  StoreCursor(p, k);
  const uint32_t next = k.next;
  UnCompress(p);
  k = LoadCursor(p);
  if (p->StackTop == kStackSize) return;
  // A clear code resets NextCode to FirstFreeCode, which is never one more
  // than a NextCode of block mode.
  MoveStack(p, k, k.next == next + 1, next);
  k.prev_len = KnownLength(p);
}

// Takes the codes left in the current group one at a time: the fast step
// where it can (with the width and table checks of every code), else the
// careful step, which needs the window delivered first. Returns false when
// the round must end before the next code.
bool StepGroup(TazProc* p, Cursor& k, uint32_t fill_end) {
  const uint32_t table_limit = static_cast<uint32_t>(p->TableLimit);
  while (p->GroupUsed < p->GroupCodes && k.fill() < fill_end) {
    const uint32_t code = CodeAt(p->GroupBuf, p->GroupUsed * k.width, ZInit[k.width]);
    const bool grow = k.next < table_limit;
    // Built anew for each code: a clear code in the careful step moves the
    // window's offsets.
    if (TakeCode(TablesOf(p, k), k, code, grow)) {
      ++p->GroupUsed;
      if (grow && k.next > k.width_limit) {
        EndGroup(p);
        Widen(p, k);
      }
      continue;
    }
    if (k.fill() != p->WindowOut) return false;
    CarefulCode(p, k);
    if (Stopped(p)) return false;
  }
  return true;
}

// Before a round: when the window no longer holds a round of kRoundBytes,
// keep its last kWindowKeep bytes as history and drop the rest. Every byte
// has been delivered (WindowOut == fill); offsets stay as they were. A round
// asked for more than that is cut to what the window holds instead: sliding
// for every large request moved the whole history once per input block.
void SlideWindow(TazProc* p, Cursor& k) {
  const uint32_t fill = k.fill();
  if (fill + kRoundBytes <= kWindowSize - kWindowMargin) return;
  const uint32_t keep = fill < kWindowKeep ? fill : kWindowKeep;
  const uint32_t shift = fill - keep;
  memmove(p->Window, p->Window + shift, keep);
  k.base += shift;
  p->WindowOut = keep;
  // Strings that start before the window now are walked from their
  // chains: their entries say so, so that the fast loops need only see
  // that a string starts before `at`. (The previous string always stays:
  // the history is longer.)
  for (uint32_t code = 0; code < k.next; ++code) {
    if (p->Dict[code].pos < k.base) p->Dict[code].pos = kNowhere;
  }
}

// Decodes a round into the window: until it holds `want` more bytes (at
// least kRoundBytes, at most what the window has room for), or sooner when
// the data ends or fails, when a code needs the careful step after bytes of
// this round, or when the next group needs a host read while the bytes
// asked for wait. A clear code ends the round soon after it: the window
// starts again there. Called with every byte delivered; it writes at least
// one byte or stops the stream.
void DecodeRound(TazProc* p, uint32_t want) {
  Cursor k = LoadCursor(p);
  SlideWindow(p, k);
  const uint32_t room = kWindowSize - kWindowMargin - k.fill();
  uint32_t target = want < kRoundBytes ? kRoundBytes : want;
  if (target > room) target = room;
  const uint32_t fill_end = k.fill() + target;
  // The fast loops stop where a group of the longest strings could pass
  // the largest offset; the careful step checks each string from there.
  const uint32_t offset_room = UINT32_MAX - k.base;
  uint32_t fast_end = offset_room < kWindowMargin ? 0 : offset_room - kWindowMargin;
  if (fast_end > fill_end) fast_end = fill_end;
  const uint32_t restart = p->CurPos.RestartPos;
  while (!Stopped(p) && k.fill() < fill_end && p->CurPos.RestartPos == restart) {
    if (p->StackTop != kStackSize) {
      // The first code after a restart, pushed by RestartDecoder.
      MoveStack(p, k, false, 0);
      k.prev_len = KnownLength(p);
      continue;
    }
    const bool delivered = k.fill() == p->WindowOut;
    if (p->GroupUsed < p->GroupCodes) {
      // Codes left in the current group, one at a time; near the largest
      // offset, one checked string at a time.
      if (k.fill() < fast_end) {
        if (!StepGroup(p, k, fill_end)) break;
      } else if (delivered) {
        CarefulCode(p, k);
      } else {
        break;
      }
      continue;
    }
    if (p->GroupCodes < kCodesPerGroup) {
      // The short last group is used up: the end of the data.
      if (delivered) EndOfData(p);
      break;
    }
    // The next group needs a host read: once the bytes asked for are
    // decoded, they go first, so that the file is read no further than the
    // request needs (the host judges a cut file by a read that finds
    // nothing).
    if (k.fill() - p->WindowOut >= want && !GroupAhead(p, p->InputUsed, k.width)) break;
    const bool full = k.next >= static_cast<uint32_t>(p->TableLimit);
    if (full ? FastGroupsOfWidth<false>(p, &k, fast_end) : FastGroupsOfWidth<true>(p, &k, fast_end))
      continue;
    StoreCursor(p, k);
    ReadGroup(p);
  }
  StoreCursor(p, k);
}

// Delivers up to count decoded bytes to dest (or passes over them when dest
// is null) and returns how many; short only once the stream stopped. ahead
// (at least count) is how many bytes the caller reads in all from here: a
// round may decode that far before it stops for a host read.
uint32_t Deliver(TazProc* p, uint8_t* dest, uint32_t count, uint32_t ahead) {
  uint32_t done = 0;
  while (done < count) {
    const uint32_t out = p->WindowOut;
    if (out != p->WindowFill) {
      if (Failed(p)) break;
      uint32_t n = p->WindowFill - out;
      if (n > count - done) n = count - done;
      if (n > UINT32_MAX - p->CurPos.SkipCount) {
        // A position this far past its restart point cannot be named.
        StopStream(p, StopReason::kPastLimit);
        break;
      }
      if (dest != nullptr) memcpy(dest + done, p->Window + out, n);
      p->WindowOut = out + n;
      p->CurPos.SkipCount += n;
      done += n;
      continue;
    }
    if (Stopped(p)) break;
    DecodeRound(p, ahead - done);
  }
  // Short only once the stream stopped: at the end of the data that is no
  // failure; a cut code stopped it as kCut.
  return done;
}

}  // namespace

// The byte source's compressed reading. Decoded bytes go into the output
// window in rounds (DecodeRound) and leave it from there in pieces as large
// as the request.
uint32_t LzwDeliver(TazProc* p, uint8_t* dest, uint32_t count) {
  return Deliver(p, dest, count, count);
}

const uint8_t* LzwDeliverChunk(TazProc* p, uint32_t count, uint32_t ahead, uint32_t* delivered) {
  // Decoding runs ahead by at most a round: further would only delay the
  // chunk.
  if (ahead < count) ahead = count;
  if (ahead > kRoundBytes) ahead = kRoundBytes;
  if (p->WindowOut == p->WindowFill && !Stopped(p)) DecodeRound(p, ahead);
  const uint32_t out = p->WindowOut;
  if (p->WindowFill - out >= count && !Failed(p) && count <= UINT32_MAX - p->CurPos.SkipCount) {
    p->WindowOut = out + count;
    p->CurPos.SkipCount += count;
    *delivered = count;
    return p->Window + out;
  }
  // The chunk runs past the round (or the stream stopped): it is gathered.
  *delivered = Deliver(p, p->ReadBuffer, count, ahead);
  return p->ReadBuffer;
}

int Bad_LZW_File(TazProc* p) {
  ResetGroups(p, p->RestartPos);
  int bad = 0;
  // The codes of width 9, by the decoder's rules: a first code (at the
  // start or after a clear) is a byte value, every later one at most the
  // entry about to be made; a clear is never the stream's first code. The
  // probe ends where the codes would widen, or after 512 codes (clear codes
  // keep the width at 9).
  uint32_t next = p->FirstFreeCode;
  bool first = true;
  bool at_start = true;
  for (uint32_t taken = 0; taken < 512 && next <= 511; ++taken) {
    uint32_t code;
    if (!GetCode(&code, p)) break;
    if (code == kClearCode && p->BlockMode != 0) {
      if (at_start) {
        bad = 1;
        break;
      }
      // The rest of a clear code's group is filler, not codes: skip it as
      // the decoder does.
      EndGroup(p);
      next = p->FirstFreeCode;
      first = true;
      continue;
    }
    at_start = false;
    if (code > (first ? 255 : next)) {
      bad = 1;
      break;
    }
    if (!first) ++next;
    first = false;
  }
  // A stream that ends or is cut inside its first codes is judged when it
  // is read, not here (reading restarts the stream); a read the host failed
  // refuses the file.
  if (p->Stop == StopReason::kHostIo) bad = 1;
  return bad;
}

}  // namespace taz
