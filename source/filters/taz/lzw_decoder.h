// Decoder for the code stream that UNIX compress writes after its 3-byte
// header. See docs/compress-stream.md for the format as read here.
#ifndef TAZ_FILTERS_TAZ_LZW_DECODER_H
#define TAZ_FILTERS_TAZ_LZW_DECODER_H

#include <stdint.h>

#include "taz_proc.h"

namespace taz {

constexpr uint32_t kClearCode = 256;
constexpr uint16_t kUndefinedPrefix = 0xFFFF;

// Starts a fresh table at the restart point CurPos.RestartPos (the file has
// been sought there) and pushes the first code's byte. Sets EndOfInput when
// the data ends before the first code.
void RestartDecoder(TazProc* proc);
// Decodes one code onto the (empty) stack. Sets EndOfInput at the end of the
// data and ErrorFlag for a code the table cannot hold.
void UnCompress(TazProc* proc);
// Delivers up to count decoded bytes to dest, or passes over them when dest
// is null; returns how many. Short only at the end of the data (EndOfInput)
// or on an error (ErrorFlag).
uint32_t LzwDeliver(TazProc* proc, uint8_t* dest, uint32_t count);
// Reads the next code of the current width; false at the end of the data
// (EndOfInput is then set).
bool GetCode(uint32_t* code, TazProc* proc);
// A compressed input cut inside a code ends reads with both EndOfInput and
// ErrorFlag. A caller that reports a cut archive by where its input ended
// (the listing, the open's probe of the first block) takes it as that end:
// this clears ErrorFlag for such a cut and leaves every other failure.
void TakeCutAsEnd(TazProc* proc);
// Probes the first codes of the stream, right after the header; 1 when they
// cannot start an LZW stream, else 0.
int Bad_LZW_File(TazProc* proc);

}  // namespace taz

#endif  // TAZ_FILTERS_TAZ_LZW_DECODER_H
