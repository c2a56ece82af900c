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

constexpr uint32_t kNowhere = 0xFFFFFFFF;  // a window position no string has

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

// Empties the output window; decoded offsets start again at `base`.
inline void ResetWindow(TazProc* p, uint32_t base) {
  p->WindowBase = base;
  p->WindowFill = 0;
  p->WindowOut = 0;
}

// Drops the rest of the current group: the next code starts the next group.
inline void EndGroup(TazProc* p) { p->GroupUsed = p->GroupCodes; }

// Starts reading groups afresh at the file offset restart.
void ResetGroups(TazProc* p, uint32_t restart) {
  p->GroupCodes = kCodesPerGroup;
  p->GroupUsed = kCodesPerGroup;
  p->GroupOddStart = 0;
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
      VwBlockRead(p->Io, out + got, static_cast<uint16_t>(count - got), &delivered);
      if (delivered == 0) break;
      got += delivered < count - got ? delivered : count - got;
      continue;
    }
    if (p->InputUsed == p->InputHeld) {
      uint16_t delivered = 0;
      VwBlockRead(p->Io, p->InputBuffer, kInputBlockSize, &delivered);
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

// Reads the next group of CodeWidth bytes. Returns the number of codes it
// holds (0 at the end of the data).
uint16_t ReadGroup(TazProc* p) {
  const uint32_t width = static_cast<uint32_t>(p->CodeWidth);
  // A host may deliver a group in pieces; ask until it is whole or ends.
  const uint32_t got = TakeInput(p, p->GroupBuf, width);
  p->GroupUsed = 0;
  // A full group's codes lie within its bytes; a short one's missing bits
  // must read as zero.
  if (got < width) memset(p->GroupBuf + got, 0, sizeof(p->GroupBuf) - got);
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
  // room behind the longest group for this load, and the bits past the code
  // are masked off (a short group's missing bytes read as zero).
  uint32_t word = static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
                  static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
  *code = (word >> (bit & 7)) & ZInit[width];
  ++p->GroupUsed;
  return true;
}

namespace {

// Makes entry NextCode: the previous string followed by first_char. Its
// length is known only when the previous code's is (undefined entries have
// length 0); an entry built on an undefined or unknown code (damaged data)
// keeps length 0 and is always decoded by the careful step.
inline void AddEntry(TazProc* p, uint32_t prev, uint8_t first_char) {
  const DictEntry& before = p->Dict[prev];
  const uint32_t length = prev < static_cast<uint32_t>(p->NextCode) ? before.length : 0;
  p->Prefix[p->NextCode] = static_cast<uint16_t>(prev);
  p->Dict[p->NextCode] =
      DictEntry{kNowhere, static_cast<uint16_t>(Extended(length)), first_char, before.first};
  ++p->NextCode;
  if (p->NextCode > p->WidthLimit) {
    // The encoder pads the group whenever it widens the codes.
    EndGroup(p);
    ++p->CodeWidth;
    p->WidthLimit = p->CodeWidth == p->MaxWidth ? p->TableLimit : (1 << p->CodeWidth) - 1;
  }
}

// The clear code: a fresh table from the next group on, which is a restart
// point. The first code after it is taken as it stands.
void ClearTable(TazProc* p) {
  EndGroup(p);
  p->CurPos.RestartPos = p->GroupEnd;
  p->CurPos.SkipCount = 0;
  p->GroupOddStart = 0;
  ClearPrefixes(p, p->FirstFreeCode, static_cast<uint32_t>(p->NextCode));
  // Offsets start again at the new restart point: the places the byte
  // values were last written are in the old segment's offsets.
  for (uint32_t code = 0; code < 256; ++code) p->Dict[code].pos = kNowhere;
  p->NextCode = p->FirstFreeCode;
  p->CodeWidth = 9;
  p->WidthLimit = 511;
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
    p->Dict[code] = DictEntry{kNowhere, 1, static_cast<uint8_t>(code), static_cast<uint8_t>(code)};
  }
  p->StackTop = kStackSize;
  ResetWindow(p, 0);
  p->PrevPos = kNowhere;
  TakeFirstCode(p);
}

// The careful decoding step: one code onto the (empty) stack, following the
// table exactly, whatever damage it holds. Every push is bounded by the stack.
void UnCompress(TazProc* p) {
  uint32_t code;
  if (!GetCode(&code, p)) return;
  if (static_cast<int32_t>(code) > p->NextCode + 1) {
    p->ErrorFlag = 1;
    return;
  }
  if (code == kClearCode && p->BlockMode != 0) {
    ClearTable(p);
    return;
  }

  const uint32_t incoming = code;
  const uint8_t first_char = static_cast<uint8_t>(p->FirstChar);
  uint32_t top = p->StackTop;
  bool fits = true;
  // A code not yet in the table is the previous string plus its own first
  // byte; the same holds for an undefined prefix met along a damaged chain.
  if (p->Prefix[code] == kUndefinedPrefix) {
    fits = Push(p, top, first_char);
    code = p->PrevCode;
  }
  while (fits && code >= p->FirstFreeCode) {
    const uint16_t prefix = p->Prefix[code];
    if (prefix == kUndefinedPrefix) {
      fits = Push(p, top, first_char);
      code = p->PrevCode;
    } else {
      fits = Push(p, top, p->Dict[code].suffix);
      code = prefix;
    }
  }
  if (fits) fits = Push(p, top, p->Dict[code].suffix);
  if (!fits) {
    // No well-formed string is this long: the chain is damage.
    p->ErrorFlag = 1;
    p->StackTop = kStackSize;
    return;
  }
  p->StackTop = top;
  p->FirstChar = p->Dict[code].suffix;
  if (p->NextCode < p->TableLimit) AddEntry(p, p->PrevCode, static_cast<uint8_t>(p->FirstChar));
  p->PrevCode = static_cast<uint16_t>(incoming);
}

namespace {

// Copies length bytes that lie before `to` (from + length <= to) in 16-byte
// words. It may read past the string and write up to 15 bytes past its end:
// the window's slack takes them, and bytes past the string are written over
// by the strings that follow.
inline void CopyEarlier(uint8_t* to, const uint8_t* from, uint32_t length) {
  uint8_t word[16];
  for (uint32_t i = 0; i < length; i += 16) {
    memcpy(word, from + i, 16);
    memcpy(to + i, word, 16);
  }
}

}  // namespace

// The fast decoding loop.
//
// Entry: the buffers are locked and the byte source stands at CurPos. The
// call delivers up to count bytes to dest (or passes over them when dest is
// null) and returns how many; short only at the end of the data or on an
// error (ErrorFlag), as read_comp promises.
//
// Strings are written into the output window and delivered from there.
// Every code remembers where its string was last written, so most strings
// are one short copy from earlier in the window; a string written too long
// ago (or never: after a restart, or while data was passed over) is walked
// from its chain instead. The window keeps at least kWindowKeep bytes of
// history besides the bytes not yet delivered, which are fewer than one
// read (8192) plus one string (65536): kWindowSize holds both with room for
// the next string and the copies' slack. When passing over data the loop
// writes nothing at all: the length and first byte are all the table needs
// to go on.
//
// The inner loops take the codes of the current group that the fast step
// can prove safe: a defined code of known length, or the code about to be
// made when the previous one is known. The outer loop does everything else
// with plainly correct steps: delivering what the window holds, reading the
// next group, the careful step for unusual codes (a string of unknown
// length, a code past the next entry, the clear code) whose output is moved
// from the stack into the window, and a string passed over in part. The
// decoder state lives in locals and goes back to the record around every
// outer step.
uint32_t LzwDeliver(TazProc* p, uint8_t* dest, uint32_t count) {
  DictEntry* const dict = p->Dict;
  uint16_t* const prefixes = p->Prefix;
  uint8_t* const window = p->Window;
  uint8_t* const stack = p->DecodeStack;
  const uint32_t table_limit = static_cast<uint32_t>(p->TableLimit);
  const uint32_t max_width = static_cast<uint32_t>(p->MaxWidth);
  uint32_t done = 0;

  // Loop-local copies of the hot fields, and the current group's codes.
  uint32_t next, prev, width, width_limit, used, codes, skip, base, fill, out, prev_pos;
  uint8_t first_char;
  uint16_t group[kCodesPerGroup];
  // Every code of the group at once, each from a little-endian load at its
  // byte offset: GroupBuf's padding keeps every load inside it.
  auto split_group = [&]() __attribute__((always_inline)) {
    const uint32_t mask = (1u << width) - 1;
    for (uint32_t i = 0, bit = 0; i < kCodesPerGroup; ++i, bit += width) {
      uint32_t word;
      memcpy(&word, p->GroupBuf + (bit >> 3), sizeof(word));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      word = __builtin_bswap32(word);
#endif
      group[i] = static_cast<uint16_t>((word >> (bit & 7)) & mask);
    }
  };
  auto load = [&]() __attribute__((always_inline)) {
    next = static_cast<uint32_t>(p->NextCode);
    prev = p->PrevCode;
    first_char = static_cast<uint8_t>(p->FirstChar);
    width = static_cast<uint32_t>(p->CodeWidth);
    width_limit = static_cast<uint32_t>(p->WidthLimit);
    used = p->GroupUsed;
    codes = p->GroupCodes;
    skip = p->CurPos.SkipCount;
    base = p->WindowBase;
    fill = p->WindowFill;
    out = p->WindowOut;
    prev_pos = p->PrevPos;
    split_group();
  };
  auto store = [&]() __attribute__((always_inline)) {
    p->NextCode = static_cast<int32_t>(next);
    p->PrevCode = static_cast<uint16_t>(prev);
    p->FirstChar = first_char;
    p->CodeWidth = static_cast<int16_t>(width);
    p->WidthLimit = static_cast<int32_t>(width_limit);
    p->GroupUsed = static_cast<uint16_t>(used);
    p->CurPos.SkipCount = skip;
    p->WindowBase = base;
    p->WindowFill = fill;
    p->WindowOut = out;
    p->PrevPos = prev_pos;
  };
  // The next whole group straight from the input block when it holds one;
  // false sends the caller to the group reader.
  auto next_group = [&]() __attribute__((always_inline)) {
    const uint32_t held = p->InputHeld - p->InputUsed;
    if (codes != kCodesPerGroup || p->InputBuffer == nullptr || held < width ||
        width > UINT32_MAX - p->GroupEnd) {
      return false;
    }
    // The input block's slack lets the copy take 16 bytes whatever the width.
    memcpy(p->GroupBuf, p->InputBuffer + p->InputUsed, kGroupBufSize);
    p->InputUsed = static_cast<uint16_t>(p->InputUsed + width);
    p->GroupEnd += width;
    p->GroupOddStart = static_cast<uint16_t>((p->GroupOddStart + width) & 1);
    used = 0;
    split_group();
    return true;
  };
  // Makes room for a string of `length` bytes at the window's end: drops
  // history older than kWindowKeep bytes, keeping every undelivered byte.
  auto make_room = [&](uint32_t length) __attribute__((always_inline)) {
    if (fill + length + kCopySlack <= kWindowSize) return;
    uint32_t keep = fill < kWindowKeep ? fill : kWindowKeep;
    if (fill - out > keep) keep = fill - out;
    const uint32_t shift = fill - keep;
    memmove(window, window + shift, keep);
    base += shift;
    fill = keep;
    out -= shift;
  };
  // Whether the fast step can take code; sets the chain to write: the
  // string of `chain` (chain_length bytes), plus the string's first byte
  // again when `extra` (the code about to be made).
  auto classify = [&](uint32_t code, uint32_t & chain, uint32_t & chain_length, bool& extra)
      __attribute__((always_inline)) {
    const uint32_t length = dict[code].length;
    if (code < next && length != 0) {
      chain = code;
      chain_length = length;
      extra = false;
      return true;
    }
    const uint32_t before = prev < next ? dict[prev].length : 0;
    if (code == next && next < table_limit && before != 0) {
      chain = prev;
      chain_length = before;
      extra = true;
      return true;
    }
    return false;
  };
  // Writes the string at window index `at`.
  auto write = [&](uint32_t at, uint32_t chain, uint32_t chain_length, bool extra, uint8_t head)
      __attribute__((always_inline)) {
    uint8_t* to = window + at;
    const uint32_t from = dict[chain].pos - base;
    if (from < at && chain_length <= at - from) {
      CopyEarlier(to, window + from, chain_length);
    } else {
      // The chain of a known length reaches a byte value after exactly
      // chain_length - 1 steps.
      uint32_t c = chain;
      for (uint32_t i = chain_length - 1; i != 0; --i) {
        to[i] = dict[c].suffix;
        c = prefixes[c];
      }
      to[0] = static_cast<uint8_t>(c);
    }
    if (extra) to[chain_length] = head;
  };
  // The new table entry after a code (while the table has room): the
  // previous string followed by head, the first byte of the code's string;
  // pos is where it lies.
  auto add_entry = [&](uint8_t head, uint32_t pos) __attribute__((always_inline)) {
    const DictEntry before = dict[prev];  // read before the stores below
    const uint32_t length = prev < next ? before.length : 0;
    prefixes[next] = static_cast<uint16_t>(prev);
    dict[next] = DictEntry{pos, static_cast<uint16_t>(Extended(length)), head, before.first};
    ++next;
    if (next > width_limit) {
      // The encoder pads the group whenever it widens the codes.
      used = codes;
      ++width;
      width_limit = width == max_width ? table_limit : (1u << width) - 1;
    }
  };
  // After the string of `code` was written at decoded offset `at`: the new
  // entry lies where the previous string was written, if this one came
  // right after it, and the code's string now lies at `at`.
  auto advance = [&](uint32_t code, uint32_t chain, bool extra, uint8_t head, uint32_t at)
      __attribute__((always_inline)) {
    if (next < table_limit) {
      add_entry(head, extra ? at : prev_pos + dict[prev].length == at ? prev_pos : kNowhere);
    }
    if (!extra) dict[chain].pos = at;
    prev = code;
    prev_pos = at;
    first_char = head;
  };

  load();
  while (done < count) {
    // Bytes the window holds go first.
    if (out != fill) {
      if (p->ErrorFlag != 0) break;
      uint32_t n = count - done < fill - out ? count - done : fill - out;
      if (n > UINT32_MAX - skip) {
        p->ErrorFlag = 1;  // a position this far past its restart point cannot be named
        break;
      }
      if (dest != nullptr) memcpy(dest + done, window + out, n);
      out += n;
      skip += n;
      done += n;
      continue;
    }
    // Then what the careful step left on the stack, moved into the window.
    if (p->StackTop != kStackSize) {
      if (p->ErrorFlag != 0) break;
      const uint32_t n = kStackSize - p->StackTop;
      if (dest == nullptr) {
        base = skip;  // nothing earlier was written while passing over data
        fill = out = 0;
      }
      make_room(n);
      memcpy(window + fill, stack + p->StackTop, n);
      p->StackTop = kStackSize;
      prev_pos = base + fill;
      fill += n;
      continue;
    }
    if (p->EndOfInput != 0 || p->ErrorFlag != 0) break;
    if (used >= codes && !next_group()) {
      store();
      if (codes < kCodesPerGroup || ReadGroup(p) == 0) {
        p->EndOfInput = 1;
        break;
      }
      load();
    }

    uint32_t chain = 0, chain_length = 0;
    bool extra = false;
    if (dest == nullptr) {
      // Passing over data: codes whose strings fit the rest of the request
      // are only accounted for. Positions stay below 2^32: the loop stops
      // short of the limit.
      const uint32_t limit = count - done < UINT32_MAX - skip ? count : done + (UINT32_MAX - skip);
      while (used < codes) {
        const uint32_t code = group[used];
        if (!classify(code, chain, chain_length, extra)) break;
        const uint32_t total = chain_length + (extra ? 1u : 0u);
        if (total > limit - done) break;
        ++used;
        const uint8_t head = dict[chain].first;
        if (next < table_limit) add_entry(head, kNowhere);  // nothing is written here
        prev = code;
        first_char = head;
        skip += total;
        done += total;
      }
      // Nothing of what was passed over is in the window.
      base = skip;
      fill = out = 0;
      prev_pos = kNowhere;
    } else {
      // Reading: decode the group's codes into the window until it holds
      // what the request still wants.
      // Far from 2^32 no string of this round can carry an offset past it
      // (the round writes less than one window); near it, every one is checked.
      const bool near_limit = UINT32_MAX - base < 4 * kWindowSize;
      while (used < codes && fill - out < count - done) {
        const uint32_t code = group[used];
        if (!classify(code, chain, chain_length, extra)) break;
        const uint32_t total = chain_length + (extra ? 1u : 0u);
        if (near_limit && total > UINT32_MAX - (base + fill)) break;
        ++used;
        make_room(total);
        const uint8_t head = dict[chain].first;
        write(fill, chain, chain_length, extra, head);
        advance(code, chain, extra, head, base + fill);
        fill += total;
      }
      if (fill != out || used >= codes) continue;
    }
    if (done >= count || used >= codes) continue;

    // The next code needs an outer step.
    const uint32_t code = group[used];
    if (!classify(code, chain, chain_length, extra)) {
      const uint32_t restart = p->CurPos.RestartPos;
      store();
      UnCompress(p);
      load();
      // A clear code starts a restart segment: offsets begin again at 0.
      if (p->CurPos.RestartPos != restart) {
        base = skip;
        fill = out = 0;
      }
      continue;
    }
    const uint32_t total = chain_length + (extra ? 1u : 0u);
    if (dest != nullptr || total <= count - done) {
      p->ErrorFlag = 1;  // it fits the request but not the 32-bit position
      break;
    }
    // Passing over a string that ends past the request: write it into the
    // window, the rest is delivered by the next call.
    ++used;
    const uint8_t head = dict[chain].first;
    base = skip;
    fill = out = 0;
    write(0, chain, chain_length, extra, head);
    advance(code, chain, extra, head, base);
    fill = total;
  }
  store();
  if (done < count && p->EndOfInput == 0) p->ErrorFlag = 1;
  return done;
}

int Bad_LZW_File(TazProc* p) {
  ResetGroups(p, p->RestartPos);
  // The i-th code of the stream, counting from 0, may not exceed
  // FirstFreeCode + i; the probe reads 9-bit codes until the limit reaches 512.
  for (uint32_t limit = p->FirstFreeCode; limit < 512; ++limit) {
    uint32_t code;
    if (!GetCode(&code, p)) return 0;
    if (code > limit) return 1;
    // The rest of a clear code's group is filler, not codes: skip it as the
    // decoder does. The codes after it start a fresh table and stay within
    // the limit, which only grows.
    if (code == kClearCode && p->BlockMode != 0) EndGroup(p);
  }
  return 0;
}

}  // namespace taz
