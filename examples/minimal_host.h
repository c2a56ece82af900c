// The calls of the minimal C host (minimal_host.c): load the filter, open an
// archive, list it, save and restore the listing position, extract a member,
// close. main() in minimal_host.c uses them; so do the tests.
//
// Thread safety: an MhFilter is read only once loaded, so any number of
// threads may share it. An MhArchive is one filter instance: use each on one
// thread at a time. Different archives may be used on different threads at
// once.
#ifndef TAZ_EXAMPLES_MINIMAL_HOST_H
#define TAZ_EXAMPLES_MINIMAL_HOST_H

#include <stdint.h>
#include <stdio.h>

#include "host_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

// The filter's entry points, each under its own exact type.
typedef struct MhFilter {
  VwRoutineTable rtns;
} MhFilter;

// One record of the listing.
typedef struct MhEntry {
  uint32_t index;  // counted by the host, from 0: what mh_extract takes
  char name[256];  // NUL-terminated
  int has_size;    // a lone .Z file's record has only a name
  uint32_t size;
  int has_time;
  char time[20];  // "YYYY-MM-DDTHH:MM:SS"
} MhEntry;

// Called with each record: 0 to go on, anything else to stop the listing.
typedef int (*MhEntryFn)(const MhEntry* entry, void* context);
// Called with each chunk of an extraction: 0 when the bytes were taken.
typedef int (*MhWriteFn)(const void* bytes, uint32_t count, void* context);

typedef struct MhArchive {
  HostIo io;  // first, so that the HostIo* the filter hands back is the MhArchive*
  FILE* file;
  const MhFilter* filter;
  VwInstance* instance;
  uint32_t field_ids[8];  // the section's fields, in the order records carry them
  int field_count;
  int field;      // fields of the current record received so far
  int text_open;  // a text field whose next chunk is still to come
  MhEntry entry;
  uint32_t next_index;
  MhEntryFn on_entry;
  void* context;
  int ended;    // the listing reached its end (break 2)
  int aborted;  // the filter called SOAbort
} MhArchive;

// A listing position: the filter's save data and the host's own index.
typedef struct MhSave {
  uint8_t data[TAZ_SAVE_SIZE];
  uint32_t next_index;
} MhSave;

// When set (before any open), UTGetGlobalOption forbids decompression.
extern int mh_no_decompress;

// Each returns 0 on success and -1 after a message on stderr, except mh_list:
// 1 when the listing ended, 0 when on_entry stopped it, -1 on failure.
int mh_load(MhFilter* filter, const char* library);
int mh_open(MhArchive* archive, const MhFilter* filter, const char* path);
int mh_list(MhArchive* archive, MhEntryFn on_entry, void* context);
void mh_save(const MhArchive* archive, MhSave* save);
void mh_restore(MhArchive* archive, const MhSave* save);
int mh_extract(MhArchive* archive, uint32_t index, MhWriteFn write, void* context);
void mh_close(MhArchive* archive);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TAZ_EXAMPLES_MINIMAL_HOST_H
