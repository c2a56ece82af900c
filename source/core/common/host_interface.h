// The binary interface between a document host and a format filter.
//
// Everything here is an ABI shared by separately built libraries: the filter
// compiles against these declarations and the host fills them in. Widths are
// fixed where the interface fixes them; ids, counts and modes that the
// interface calls 16-bit are passed in 32-bit arguments of which only the low
// 16 bits count. All multi-byte values are in the machine's native byte order.
// Memory the host hands over may lie at any address: the filter never assumes
// alignment when it writes into it.
#ifndef TAZ_CORE_COMMON_HOST_INTERFACE_H
#define TAZ_CORE_COMMON_HOST_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VW_EXPORT __attribute__((visibility("default")))
#else
#define VW_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Routine table

// One slot of the routine table or of the callback table: a plain function
// pointer, cast to the routine's own type before it is called. That type
// must be exactly the routine's: the typedefs below are the entry points'
// and callbacks' own types, and a caller that converts a slot to any other
// type calls the routine wrongly.
typedef void (*VwRoutine)(void);

// The host's routine table version that asks for every slot (32 of them).
enum { VW_RTNS_VERSION_CURRENT = 29, VW_RTNS_MAX_SLOTS = 32 };

// Slot numbers of the routine table.
enum VwRoutineSlot {
  VW_SLOT_STREAM_OPEN = 0,
  VW_SLOT_STREAM_SECTION = 1,
  VW_SLOT_STREAM_READ = 2,
  VW_SLOT_STREAM_TELL = 3,
  VW_SLOT_STREAM_SEEK = 4,
  VW_SLOT_GET_INFO = 5,
  VW_SLOT_GET_DATA = 6,
  VW_SLOT_SET_DATA = 7,
  VW_SLOT_LOCAL_UP = 8,
  VW_SLOT_LOCAL_DOWN = 9,
  VW_SLOT_ALLOC_PROC = 10,
  VW_SLOT_FREE_PROC = 11,
  VW_SLOT_SET_USER = 12,
  VW_SLOT_SET_SO_RTN = 13,
  VW_SLOT_STREAM_CLOSE = 14,
  VW_SLOT_STREAM_READ_RECORD = 17,
  VW_SLOT_DO_SPECIAL = 18,  // written for table versions 19 and above
};

// ---------------------------------------------------------------------------
// Host I/O object
//
// The filter reads the archive through a HostIo that the host opened. It
// begins with seven function slots; whatever follows belongs to the host, so
// a host embeds HostIo as the first member of its own object. Every routine
// takes the object itself first and returns a 32-bit status, 0 for success.

typedef struct HostIo HostIo;

typedef int32_t (*HostIoCloseFn)(HostIo* io);
// count: 16-bit unsigned (low 16 bits); *delivered: 32-bit count delivered.
typedef int32_t (*HostIoReadFn)(HostIo* io, void* buffer, uint32_t count, uint32_t* delivered);
// count: 1 to 8192; *written: 32-bit count accepted.
typedef int32_t (*HostIoWriteFn)(HostIo* io, const void* buffer, uint32_t count, uint32_t* written);
// mode: 16-bit (0 from the start, 1 from the current position); offset: signed 32-bit.
typedef int32_t (*HostIoSeekFn)(HostIo* io, uint32_t mode, int32_t offset);
// *position: 32-bit offset from the start of the file.
typedef int32_t (*HostIoTellFn)(HostIo* io, uint32_t* position);

enum { HOST_IO_SEEK_SET = 0, HOST_IO_SEEK_CUR = 1 };

struct HostIo {
  HostIoCloseFn close;  // slot 0, never called by the filter
  HostIoReadFn read;    // slot 1
  HostIoWriteFn write;  // slot 2, called only on an extraction's output object
  HostIoSeekFn seek;    // slot 3
  HostIoTellFn tell;    // slot 4
  VwRoutine reserved;   // slot 5, the host's
  VwRoutine open;       // slot 6, never called by the filter
};

// ---------------------------------------------------------------------------
// File types and the open's report

enum { VW_TYPE_UNIX_COMPRESS = 0x070E, VW_TYPE_TAR = 0x070F };

// One record of the filter's exported file-type table (44 bytes).
typedef struct OverlayIdRec {
  uint8_t type_id[2];  // 16-bit type id, native byte order
  uint8_t marker;      // 5 in every record; the filter never reads it
  char name[41];       // NUL-terminated, zero-filled
} OverlayIdRec;

// Results of VwStreamOpen.
enum {
  VW_OPEN_OK = 0,
  VW_OPEN_BAD_FILE = -2,
  VW_OPEN_NO_MEMORY = -6,
  VW_OPEN_BAD_TYPE = -7,
};

// Filled by a successful VwStreamOpen: two 32-bit words, then the format
// name. The name field's size is the host's; the filter's longest name,
// "UNIX Compress", takes 14 bytes with its NUL.
enum { FILTER_INFO_NAME_SIZE = 64 };
typedef struct FilterInfo {
  uint32_t kind;   // always 5
  uint32_t flags;  // always 0x00010100
  char name[FILTER_INFO_NAME_SIZE];
} FilterInfo;

// ---------------------------------------------------------------------------
// Callbacks
//
// The host registers its output routines one by one under these ids. Every
// callback receives its own arguments followed by the two 32-bit user words
// the host registered with VwSetUser, and returns a 32-bit word; the filter
// looks only at SOEmitBreak's answer (low 16 bits: 0 go on, else stop).

enum SoCallbackId {
  SO_EMIT_BREAK = 5,
  SO_EMIT_FIELD_VALUE = 9,
  SO_EMIT_TEXT_FIELD = 10,
  SO_EMIT_TEXT_FIELD_MORE = 11,
  SO_BEGIN_FIELD_DEFS = 13,
  SO_END_FIELD_DEFS = 17,
  SO_SET_SECTION_KIND = 18,
  SO_SET_SECTION_TITLE = 19,
  SO_ABORT = 20,
  SO_SET_ATTRIBUTE = 99,
  SO_FIELD_DEF = 100,
  SO_FIELD_FORMAT = 101,
  SO_FIRST_ID = 1,
  SO_LAST_ID = 118,
  SO_SLOT_COUNT = 118,
};

// Break types passed to SOEmitBreak.
enum { SO_BREAK_END_OF_LISTING = 2, SO_BREAK_END_OF_RECORD = 5, SO_BREAK_SAVE_POINT = 9 };

// The second word of break 2: how the listing ended. Breaks 5 and 9 pass 0.
enum {
  SO_END_COMPLETE = 0,      // the end-of-archive block, or a lone compressed file's record
  SO_END_NO_END_BLOCK = 1,  // the data ended where the next header would begin: the entries
                            // before are whole (a plain archive's last data is seeked over,
                            // not read: whether it is all there only the file's size tells)
  SO_END_CUT = 2,           // the data ended inside an entry: its header or its data
  SO_END_NOT_HEADER = 3,    // a block that is no valid header
};

// The code SOAbort passes: why the call failed.
enum {
  SO_ABORT_REFUSED = 0,       // nothing to serve: no open stream, a member not listed, a null
                              // output or request, or save data this stream never produced
  SO_ABORT_HOST_IO = 1,       // a read, seek or tell of the archive failed
  SO_ABORT_SHORT_READ = 2,    // a plain read came up short: the file ends inside a block
  SO_ABORT_DAMAGED = 3,       // the data cannot be read on from there
  SO_ABORT_PAST_LIMIT = 4,    // a position past the largest 32 bits can name
  SO_ABORT_MEMBER_LIMIT = 5,  // the table of listed members is full (65535 members)
  SO_ABORT_NO_MEMORY = 6,     // the table of listed members could not grow
};

typedef uint32_t (*SoEmitBreakFn)(uint32_t type, uint32_t how, uint32_t user1, uint32_t user2);
// value: address of 4 bytes, valid during the call only.
typedef uint32_t (*SoEmitFieldValueFn)(const void* value, uint32_t user1, uint32_t user2);
// text: not NUL-terminated; count: 0 to 128; more: 1 when another chunk follows.
typedef uint32_t (*SoEmitTextFieldFn)(const char* text, uint32_t count, uint32_t more,
                                      uint32_t user1, uint32_t user2);
typedef uint32_t (*SoNoArgFn)(uint32_t user1, uint32_t user2);
typedef uint32_t (*SoSetSectionKindFn)(uint32_t kind, uint32_t a, uint32_t b, uint32_t user1,
                                       uint32_t user2);
typedef uint32_t (*SoSetSectionTitleFn)(const char* title, uint32_t user1, uint32_t user2);
typedef uint32_t (*SoAbortFn)(uint32_t code, uint32_t user1, uint32_t user2);
typedef uint32_t (*SoSetAttributeFn)(uint32_t tag, uint32_t value, uint32_t a, uint32_t b,
                                     uint32_t user1, uint32_t user2);
typedef uint32_t (*SoFieldDefFn)(uint32_t width, uint32_t field_id, uint32_t five, uint32_t user1,
                                 uint32_t user2);
typedef uint32_t (*SoFieldFormatFn)(uint32_t word1, uint32_t word2, uint32_t word3, uint32_t user1,
                                    uint32_t user2);

// Field ids of the archive section.
enum {
  TAZ_FIELD_NAME = 0x10113,
  TAZ_FIELD_SIZE = 0x10114,
  TAZ_FIELD_MTIME = 0x10115,
  TAZ_FIELD_OWNER_NAME = 0x10120,
  TAZ_FIELD_GROUP_NAME = 0x10121,
  TAZ_FIELD_OWNER_ID = 0x10122,
  TAZ_FIELD_GROUP_ID = 0x10123,
};

// ---------------------------------------------------------------------------
// Extraction

// The request handed to VwDoSpecial. On 64-bit machines the output object's
// pointer fills bytes 0 to 7 and the member index is the 32-bit word at bytes
// 16 to 19; the words in between belong to the host.
typedef struct SpecialRequest {
  HostIo* output;                            // object whose slot 2 receives the bytes
  uint8_t host_bytes[16 - sizeof(HostIo*)];  // the host's, never read
  uint32_t member_index;                     // bytes 16..19: listing index, from 0
} SpecialRequest;

// Progress report: (context word, percentage 0..100) -> 0 go on, else stop.
typedef uint32_t (*VwProgressFn)(uint32_t context, uint32_t percent);

// ---------------------------------------------------------------------------
// Entry points, as the host calls them through the routine table. The
// instance is opaque to the host (VwInstance*); ids and modes marked 16-bit
// count by their low 16 bits.

typedef struct VwInstance VwInstance;

typedef void (*VwGetRtnsFn)(VwRoutine* table, uint32_t version /*16-bit*/);
// Returns the 16-bit value 1 when the id is known (1..13), else 0.
typedef uint32_t (*VwGetInfoFn)(void* buffer, uint32_t id /*16-bit*/, VwInstance* instance);
typedef VwInstance* (*VwAllocProcFn)(void);
typedef void (*VwFreeProcFn)(VwInstance* instance);
typedef void (*VwLocalUpFn)(uint32_t value, uint32_t* destination, VwInstance* instance);
typedef void (*VwLocalDownFn)(uint32_t value, uint32_t* destination, VwInstance* instance);
typedef void (*VwSetSoRtnFn)(uint32_t id /*16-bit*/, VwRoutine routine, VwInstance* instance);
typedef void (*VwSetUserFn)(uint32_t user1, uint32_t user2, VwInstance* instance);
// save: 10 bytes, the listing position (TAZ_SAVE_SIZE).
typedef void (*VwGetDataFn)(void* save, VwInstance* instance);
typedef void (*VwSetDataFn)(const void* save, VwInstance* instance);
// type_id: 16-bit signed; name: the file's name; returns a VW_OPEN_* result.
typedef int32_t (*VwStreamOpenFn)(HostIo* io, int32_t type_id, const char* name, FilterInfo* info,
                                  VwInstance* instance);
typedef int32_t (*VwStreamSectionFn)(HostIo* io, VwInstance* instance);
// Returns 0 when the call ended normally, 1 on failure.
typedef int32_t (*VwStreamReadFn)(HostIo* io, VwInstance* instance);
typedef void (*VwStreamCloseFn)(HostIo* io, VwInstance* instance);
// *result (16-bit): 0 the member was copied whole, 1 failed or stopped.
typedef void (*VwDoSpecialFn)(HostIo* io, const SpecialRequest* request, VwProgressFn progress,
                              uint32_t context, uint16_t* result, uint32_t unused,
                              VwInstance* instance);
typedef void (*VwStreamReadRecordFn)(void* a, void* b, VwInstance* instance);
typedef int32_t (*VwStreamTellFn)(void* a, VwInstance* instance);
typedef int32_t (*VwStreamSeekFn)(void* a, VwInstance* instance);
// VwGetSectionDataFunc and VwSetSectionDataFunc: exported, not in the table.
typedef void (*VwSectionDataFn)(void* a, VwInstance* instance);
// SODummy, exported: what the filter puts in every callback slot the host
// leaves empty. It takes no arguments and returns 0.
typedef uint32_t (*SoDummyFn)(void);

// The routine table's entry points, typed: what a host calls. VwTypeRoutines
// reads them from the table VwGetRtns filled; a slot the filter left empty
// gives a null pointer.
typedef struct VwRoutineTable {
  VwStreamOpenFn stream_open;
  VwStreamSectionFn stream_section;
  VwStreamReadFn stream_read;
  VwStreamCloseFn stream_close;
  VwGetInfoFn get_info;
  VwGetDataFn get_data;
  VwSetDataFn set_data;
  VwLocalUpFn local_up;
  VwLocalDownFn local_down;
  VwAllocProcFn alloc_proc;
  VwFreeProcFn free_proc;
  VwSetUserFn set_user;
  VwSetSoRtnFn set_so_rtn;
  VwDoSpecialFn do_special;
} VwRoutineTable;

// A slot holds the routine as a VwRoutine; each is cast back to its own
// type here, the one place that knows which slot holds which routine.
static inline VwRoutineTable VwTypeRoutines(const VwRoutine table[VW_RTNS_MAX_SLOTS]) {
  VwRoutineTable r;
  r.stream_open = (VwStreamOpenFn)table[VW_SLOT_STREAM_OPEN];
  r.stream_section = (VwStreamSectionFn)table[VW_SLOT_STREAM_SECTION];
  r.stream_read = (VwStreamReadFn)table[VW_SLOT_STREAM_READ];
  r.stream_close = (VwStreamCloseFn)table[VW_SLOT_STREAM_CLOSE];
  r.get_info = (VwGetInfoFn)table[VW_SLOT_GET_INFO];
  r.get_data = (VwGetDataFn)table[VW_SLOT_GET_DATA];
  r.set_data = (VwSetDataFn)table[VW_SLOT_SET_DATA];
  r.local_up = (VwLocalUpFn)table[VW_SLOT_LOCAL_UP];
  r.local_down = (VwLocalDownFn)table[VW_SLOT_LOCAL_DOWN];
  r.alloc_proc = (VwAllocProcFn)table[VW_SLOT_ALLOC_PROC];
  r.free_proc = (VwFreeProcFn)table[VW_SLOT_FREE_PROC];
  r.set_user = (VwSetUserFn)table[VW_SLOT_SET_USER];
  r.set_so_rtn = (VwSetSoRtnFn)table[VW_SLOT_SET_SO_RTN];
  r.do_special = (VwDoSpecialFn)table[VW_SLOT_DO_SPECIAL];
  return r;
}

enum { TAZ_SAVE_SIZE = 10 };

// ---------------------------------------------------------------------------
// Utility functions supplied by the host's process. The filter leaves them
// undefined and the dynamic loader resolves them from the host.

// The options the filter reads at the open of a compressed file, before any
// byte of it. NO_DECOMPRESS: when set (a value other than 0), the host
// forbids decompression and the open bails out with code 270. WHOLE_STREAM:
// when set, the file is opened as one lone stream even when it holds a tar
// archive: one record, whose bytes are the whole decoded data. A host that
// leaves it unset sees no change.
enum {
  UT_OPTION_NO_DECOMPRESS = 0x42B5E,
  UT_OPTION_WHOLE_STREAM = 0x42B5F,
  UT_BAIL_OUT_NO_DECOMPRESS = 270,
};

// id: 32-bit option id; *value: receives the 32-bit value; *size holds 4 on
// the call. Returns 0 when the value was stored.
int32_t UTGetGlobalOption(uint32_t id, uint32_t* value, uint32_t* size);
// Ends the filter's current entry point call with code; does not return.
void UTBailOut(uint32_t code) __attribute__((noreturn));

#ifdef __cplusplus
}  // extern "C"
#endif

#ifdef __cplusplus
static_assert(sizeof(OverlayIdRec) == 44, "file-type records are 44 bytes");
static_assert(sizeof(HostIo) == 7 * sizeof(void*), "HostIo holds seven slots");
static_assert(offsetof(SpecialRequest, member_index) == 16, "index at bytes 16..19");
#endif

#endif  // TAZ_CORE_COMMON_HOST_INTERFACE_H
