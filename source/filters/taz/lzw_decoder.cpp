// LZW decoder for compress streams.
//
// Codes come in groups of eight codes of one width; a group of width w fills
// w bytes, counted from the last restart point. The encoder pads the rest of
// a group with filler whenever the width changes and after every clear code,
// so the reader follows the groups exactly: it reads one whole group from the
// file, takes its codes by bit offset, and drops what is left of the group at
// a width change and at a clear code. The restart point of a clear code is
// the file offset of the group after the clear code's group.
#include "lzw_decoder.h"

#include <string.h>

#include "byte_source.h"
#include "vsd_taz.h"

namespace taz {

namespace {

constexpr uint16_t kCodesPerGroup = 8;

inline uint16_t Prefix(const TazProc* p, uint32_t code) {
  return p->PrefixTab[code >> 14][code & 0x3FFF];
}
inline void SetPrefix(TazProc* p, uint32_t code, uint16_t value) {
  p->PrefixTab[code >> 14][code & 0x3FFF] = value;
}
inline uint8_t Suffix(const TazProc* p, uint32_t code) {
  return p->SuffixTab[code >> 15][code & 0x7FFF];
}
inline void SetSuffix(TazProc* p, uint32_t code, uint8_t value) {
  p->SuffixTab[code >> 15][code & 0x7FFF] = value;
}

// Marks prefixes [first, last) as undefined. 0xFFFF is all one bits, so a
// byte fill does it block by block.
void ClearPrefixes(TazProc* p, uint32_t first, uint32_t last) {
  while (first < last) {
    uint32_t block = first >> 14;
    uint32_t block_end = (block + 1) << 14;
    uint32_t end = last < block_end ? last : block_end;
    memset(p->PrefixTab[block] + (first & 0x3FFF), 0xFF, (end - first) * sizeof(uint16_t));
    first = end;
  }
}

// Drops the rest of the current group: the next code starts the next group.
inline void EndGroup(TazProc* p) { p->GroupUsed = p->GroupCodes; }

// Starts reading groups afresh at the file offset restart.
void ResetGroups(TazProc* p, uint32_t restart) {
  p->GroupCodes = kCodesPerGroup;
  p->GroupUsed = kCodesPerGroup;
  p->GroupOddStart = 0;
  p->GroupEnd = restart;
}

// Reads the next group of CodeWidth bytes. Returns the number of codes it
// holds (0 at the end of the data).
uint16_t ReadGroup(TazProc* p) {
  const uint32_t width = static_cast<uint32_t>(p->CodeWidth);
  uint32_t got = 0;
  // A host may deliver a group in pieces; ask until it is whole or ends.
  while (got < width) {
    uint16_t delivered = 0;
    VwBlockRead(p->Io, p->GroupBuf + got, static_cast<uint16_t>(width - got), &delivered);
    if (delivered == 0) break;
    got += delivered < width - got ? delivered : width - got;
  }
  memset(p->GroupBuf + got, 0, sizeof(p->GroupBuf) - got);
  p->GroupUsed = 0;
  if (got == width) {
    p->GroupCodes = kCodesPerGroup;
  } else {
    // A short last group holds the codes whose bits arrived. Bytes pair into
    // 16-bit words counted from the restart point, and a word of which only
    // the first byte arrived yields 8 bits: a code that starts no later than
    // that byte is still read, its missing bits taken as 0.
    uint32_t codes = got * 8 / width;
    bool half_word = got != 0 && ((p->GroupOddStart + got) & 1) != 0;
    if (half_word) {
      uint32_t reaching = (got * 8 - 8) / width + 1;
      if (reaching > codes) codes = reaching;
    }
    p->GroupCodes = static_cast<uint16_t>(codes < kCodesPerGroup ? codes : kCodesPerGroup);
  }
  p->GroupOddStart = static_cast<uint16_t>((p->GroupOddStart + got) & 1);
  if (got > UINT32_MAX - p->GroupEnd) {
    p->ErrorFlag = 1;  // past the largest position the interface can name
    p->GroupCodes = 0;
  } else {
    p->GroupEnd += got;
  }
  return p->GroupCodes;
}

// Pushes one byte onto the stack; false when the stack is full, which only
// a damaged stream's endless or over-long prefix chain can cause.
inline bool Push(TazProc* p, uint32_t& top, uint8_t byte) {
  if (top == 0) return false;
  p->DecodeStack[--top] = byte;
  return true;
}

// Takes the first code after a restart point or a clear code: its byte is
// pushed as it stands, without a test.
void TakeFirstCode(TazProc* p) {
  uint32_t code;
  if (!GetCode(&code, p)) return;
  p->PrevCode = static_cast<uint16_t>(code);
  p->FirstChar = static_cast<int32_t>(code);
  p->DecodeStack[--p->StackTop] = static_cast<uint8_t>(code);
}

}  // namespace

bool GetCode(uint32_t* code, TazProc* p) {
  if (p->GroupUsed >= p->GroupCodes) {
    // A short group was the last of the data; otherwise read the next one.
    if (p->GroupCodes < kCodesPerGroup || ReadGroup(p) == 0) {
      p->EndOfInput = 1;
      return false;
    }
  }
  const uint32_t width = static_cast<uint32_t>(p->CodeWidth);
  const uint32_t bit = p->GroupUsed * width;
  const uint8_t* at = p->GroupBuf + (bit >> 3);
  // Four bytes hold any code of up to 16 bits at any bit offset; GroupBuf has
  // zero padding behind the longest group for this load.
  uint32_t word = static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
                  static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
  *code = (word >> (bit & 7)) & ZInit[width];
  ++p->GroupUsed;
  return true;
}

void RestartDecoder(TazProc* p) {
  ResetGroups(p, p->CurPos.RestartPos);
  p->NextCode = p->FirstFreeCode;
  p->CodeWidth = 9;
  p->WidthLimit = 511;
  p->TableLimit = 1 << p->MaxWidth;
  ClearPrefixes(p, 256, static_cast<uint32_t>(p->TableLimit));
  for (uint32_t code = 0; code < 256; ++code) {
    SetPrefix(p, code, 0);
    SetSuffix(p, code, static_cast<uint8_t>(code));
  }
  p->StackTop = kStackSize;
  TakeFirstCode(p);
}

void UnCompress(TazProc* p) {
  uint32_t code;
  if (!GetCode(&code, p)) return;
  if (static_cast<int32_t>(code) > p->NextCode + 1) {
    p->ErrorFlag = 1;
    return;
  }
  if (code == kClearCode && p->BlockMode != 0) {
    // The rest of the group is filler; the next group is a restart point.
    EndGroup(p);
    p->CurPos.RestartPos = p->GroupEnd;
    p->CurPos.SkipCount = 0;
    p->GroupOddStart = 0;
    ClearPrefixes(p, p->FirstFreeCode, static_cast<uint32_t>(p->NextCode));
    p->NextCode = p->FirstFreeCode;
    p->CodeWidth = 9;
    p->WidthLimit = 511;
    TakeFirstCode(p);
    return;
  }

  const uint32_t incoming = code;
  const uint8_t first_char = static_cast<uint8_t>(p->FirstChar);
  uint32_t top = p->StackTop;
  bool fits = true;
  // A code not yet in the table is the previous string plus its own first
  // byte; the same holds for an undefined prefix met along a damaged chain.
  if (Prefix(p, code) == kUndefinedPrefix) {
    fits = Push(p, top, first_char);
    code = p->PrevCode;
  }
  while (fits && code >= p->FirstFreeCode) {
    uint16_t prefix = Prefix(p, code);
    if (prefix == kUndefinedPrefix) {
      fits = Push(p, top, first_char);
      code = p->PrevCode;
    } else {
      fits = Push(p, top, Suffix(p, code));
      code = prefix;
    }
  }
  if (fits) fits = Push(p, top, Suffix(p, code));
  if (!fits) {
    // No well-formed string is this long: the chain is damage.
    p->ErrorFlag = 1;
    p->StackTop = kStackSize;
    return;
  }
  p->StackTop = top;
  p->FirstChar = Suffix(p, code);

  if (p->NextCode < p->TableLimit) {
    SetPrefix(p, static_cast<uint32_t>(p->NextCode), p->PrevCode);
    SetSuffix(p, static_cast<uint32_t>(p->NextCode), static_cast<uint8_t>(p->FirstChar));
    ++p->NextCode;
    if (p->NextCode > p->WidthLimit) {
      // The encoder pads the group whenever it widens the codes.
      EndGroup(p);
      ++p->CodeWidth;
      p->WidthLimit =
          p->CodeWidth == p->MaxWidth ? p->TableLimit : (1 << p->CodeWidth) - 1;
    }
  }
  p->PrevCode = static_cast<uint16_t>(incoming);
}

int Bad_LZW_File(TazProc* p) {
  ResetGroups(p, p->RestartPos);
  // The i-th code of the stream, counting from 0, may not exceed
  // FirstFreeCode + i; the probe reads 9-bit codes until the limit reaches 512.
  for (uint32_t limit = p->FirstFreeCode; limit < 512; ++limit) {
    uint32_t code;
    if (!GetCode(&code, p)) return 0;
    if (code > limit) return 1;
  }
  return 0;
}

}  // namespace taz
