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
// been sought there) and pushes the first code's byte. Stops the stream when
// the data ends (or fails) before the first code.
void RestartDecoder(TazProc* proc);
// Decodes one code onto the (empty) stack. Stops the stream at the end of
// the data (kEndOfData, or kCut inside a code) and for a code the table
// cannot hold (kDamaged).
void UnCompress(TazProc* proc);
// Delivers up to count decoded bytes to dest, or passes over them when dest
// is null; returns how many. Short only once the stream stopped.
uint32_t LzwDeliver(TazProc* proc, uint8_t* dest, uint32_t count);
// Delivers up to count decoded bytes where they lie in the output window
// when it holds them whole, else gathered into ReadBuffer; returns where
// they are (valid until the stream is read again) and stores how many.
// ahead (at least count) is how many bytes the caller reads in all from
// here, which decoding may run ahead to.
const uint8_t* LzwDeliverChunk(TazProc* proc, uint32_t count, uint32_t ahead, uint32_t* delivered);
// Reads the next code of the current width; false once no code follows
// (the stream is then stopped).
bool GetCode(uint32_t* code, TazProc* proc);
// Probes the first codes of the stream, right after the header; 1 when they
// cannot start an LZW stream or the host's read fails, else 0.
int Bad_LZW_File(TazProc* proc);

}  // namespace taz

#endif  // TAZ_FILTERS_TAZ_LZW_DECODER_H
