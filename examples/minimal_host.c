// A complete host for the tar filter in C11, the companion of docs/host-interface.md.
//
//   minimal_host [-n] FILTER ARCHIVE        lists: index, size, time, name (tab-separated)
//   minimal_host [-n] FILTER ARCHIVE INDEX  writes member INDEX to stdout; -n: no decompressing
//
// It exports UTGetGlobalOption and UTBailOut (-rdynamic) for the loader to bind the filter to.
#define _POSIX_C_SOURCE 200809L
#include "minimal_host.h"

#include <dlfcn.h>
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>

// --- Host services. A bail-out ends this thread's filter call (only VwStreamOpen makes one).
int mh_no_decompress = 0;
static _Thread_local jmp_buf* bail_target = NULL;
static _Thread_local uint32_t bail_code = 0;

int32_t UTGetGlobalOption(uint32_t id, uint32_t* value, uint32_t* size) {
  if (id != UT_OPTION_NO_DECOMPRESS || *size < sizeof(uint32_t)) return 1;
  *value = (uint32_t)mh_no_decompress;
  return 0;
}

void UTBailOut(uint32_t code) {
  if (bail_target == NULL) abort();  // not inside a guarded call
  bail_code = code;
  longjmp(*bail_target, 1);
}

// --- The archive file, read through its HostIo: short reads are fine,
// positions are 32-bit, a seek to a negative position fails.
static int32_t io_read(HostIo* io, void* buffer, uint32_t count, uint32_t* delivered) {
  FILE* file = ((MhArchive*)io)->file;
  *delivered = (uint32_t)fread(buffer, 1, count & 0xFFFFu, file);  // short at the end: fine
  if (!ferror(file)) return 0;
  clearerr(file);
  *delivered = 0;
  return -1;
}

static int32_t io_seek(HostIo* io, uint32_t mode, int32_t offset) {
  FILE* file = ((MhArchive*)io)->file;
  const off_t base = (mode & 0xFFFFu) == HOST_IO_SEEK_CUR ? ftello(file) : 0;
  const off_t target = base + offset;
  if ((mode & 0xFFFFu) > HOST_IO_SEEK_CUR || target < 0 || target > (off_t)UINT32_MAX) return -1;
  return fseeko(file, target, SEEK_SET) == 0 ? 0 : -1;
}

static int32_t io_tell(HostIo* io, uint32_t* position) {
  const off_t at = ftello(((MhArchive*)io)->file);
  *position = (uint32_t)at;
  return at < 0 ? -1 : 0;
}

// --- Callbacks. The two user words are the halves of the MhArchive's address.
static MhArchive* archive_of(uint32_t user1, uint32_t user2) {
  return (MhArchive*)(uintptr_t)(((uint64_t)user2 << 32) | user1);
}

static uint32_t deliver_entry(MhArchive* a) {
  a->entry.index = a->next_index++;
  const int stop = a->on_entry != NULL ? a->on_entry(&a->entry, a->context) : 0;
  memset(&a->entry, 0, sizeof a->entry);
  a->field = 0;
  return stop ? 1 : 0;
}

static uint32_t on_break(uint32_t type, uint32_t zero, uint32_t user1, uint32_t user2) {
  MhArchive* a = archive_of(user1, user2);
  if ((type & 0xFFFFu) == SO_BREAK_END_OF_RECORD) return deliver_entry(a);  // 1 stops
  if ((type & 0xFFFFu) == SO_BREAK_END_OF_LISTING) {
    if (a->field > 0) deliver_entry(a);  // a lone .Z file's one record ends here
    a->ended = 1;
  }
  return 0;  // also at a save point: this host lists on
}

static uint32_t current_field(const MhArchive* a) {
  return a->field < a->field_count ? a->field_ids[a->field] : 0;
}

// Text comes in chunks of up to 128 bytes, more == 0 on the last: SO_EMIT_TEXT_FIELD
// starts a field, SO_EMIT_TEXT_FIELD_MORE goes on with it (one routine, the same type).
static uint32_t on_text(const char* text, uint32_t count, uint32_t more, uint32_t user1,
                        uint32_t user2) {
  MhArchive* a = archive_of(user1, user2);
  if (current_field(a) == TAZ_FIELD_NAME) {
    const size_t used = strlen(a->entry.name), room = sizeof a->entry.name - 1 - used;
    memcpy(a->entry.name + used, text, count < room ? count : room);
  }
  if (!more) ++a->field;
  return 0;
}

// 4 bytes at any address: a size (native order) or the time (time word, date word, low byte first).
static uint32_t on_value(const void* value, uint32_t user1, uint32_t user2) {
  MhArchive* a = archive_of(user1, user2);
  const uint8_t* b = value;
  if (current_field(a) == TAZ_FIELD_SIZE) {
    memcpy(&a->entry.size, value, sizeof a->entry.size);
    a->entry.has_size = 1;
  } else if (current_field(a) == TAZ_FIELD_MTIME) {
    const unsigned t = b[0] | b[1] << 8, d = b[2] | b[3] << 8;
    snprintf(a->entry.time, sizeof a->entry.time, "%04u-%02u-%02uT%02u:%02u:%02u", 1980 + (d >> 9),
             (d >> 5) & 15, d & 31, t >> 11, (t >> 5) & 63, (t & 31) * 2);
    a->entry.has_time = 1;
  }
  ++a->field;
  return 0;
}

static uint32_t on_field_def(uint32_t width, uint32_t field_id, uint32_t five, uint32_t user1,
                             uint32_t user2) {
  MhArchive* a = archive_of(user1, user2);
  if (a->field_count < 8) a->field_ids[a->field_count++] = field_id;
  return 0;
}

static uint32_t on_abort(uint32_t code, uint32_t user1, uint32_t user2) {
  archive_of(user1, user2)->aborted = 1;
  return 0;
}

// --- Loading: VwGetRtns fills the table; VwTypeRoutines casts each slot back to its type.
int mh_load(MhFilter* f, const char* library) {
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);  // stays loaded until exit
  VwGetRtnsFn get_rtns = lib != NULL ? (VwGetRtnsFn)dlsym(lib, "VwGetRtns") : NULL;
  if (get_rtns == NULL) {
    fprintf(stderr, "minimal_host: %s: %s\n", library, lib ? "not a filter" : dlerror());
    return -1;
  }
  VwRoutine t[VW_RTNS_MAX_SLOTS] = {0};
  get_rtns(t, VW_RTNS_VERSION_CURRENT);
  f->rtns = VwTypeRoutines(t);
  uint16_t save_size = 0;  // information id 1: the save data's size
  if (f->rtns.get_info(&save_size, 1, NULL) != 1 || save_size != TAZ_SAVE_SIZE) {
    fprintf(stderr, "minimal_host: %s: not the filter this host was written for\n", library);
    return -1;
  }
  return 0;
}

static void register_callbacks(MhArchive* a) {
  const MhFilter* f = a->filter;
  const struct {
    uint32_t id;
    VwRoutine routine;
  } table[] = {
      {SO_EMIT_BREAK, (VwRoutine)on_break},     {SO_EMIT_FIELD_VALUE, (VwRoutine)on_value},
      {SO_EMIT_TEXT_FIELD, (VwRoutine)on_text}, {SO_EMIT_TEXT_FIELD_MORE, (VwRoutine)on_text},
      {SO_FIELD_DEF, (VwRoutine)on_field_def},  {SO_ABORT, (VwRoutine)on_abort},
  };
  // Every slot to the default routine (it answers 0), then ours; a listing needs no more.
  uint32_t unused = 0;
  f->rtns.local_up(0, &unused, a->instance);
  for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i)
    f->rtns.set_so_rtn(table[i].id, table[i].routine, a->instance);
  const uint64_t self = (uintptr_t)a;
  f->rtns.set_user((uint32_t)self, (uint32_t)(self >> 32), a->instance);
}

// --- One archive: identify it, open it (not at 4 GiB or more: positions are 32-bit), describe it.
int mh_open(MhArchive* a, const MhFilter* f, const char* path) {
  *a = (MhArchive){.io = {.read = io_read, .seek = io_seek, .tell = io_tell}, .filter = f};
  a->file = fopen(path, "rb");
  if (a->file == NULL || fseeko(a->file, 0, SEEK_END) != 0 || ftello(a->file) > (off_t)UINT32_MAX ||
      fseeko(a->file, 0, SEEK_SET) != 0 || (a->instance = f->rtns.alloc_proc()) == NULL) {
    fprintf(stderr, "minimal_host: %s: cannot be read, or is 4 GiB or more\n", path);
    if (a->file != NULL) fclose(a->file);
    return -1;
  }
  register_callbacks(a);
  unsigned char magic[2] = {0, 0};
  if (fread(magic, 1, 2, a->file) != 2) clearerr(a->file);  // shorter files are no .Z
  const int32_t type = magic[0] == 0x1F && magic[1] == 0x9D ? VW_TYPE_UNIX_COMPRESS : VW_TYPE_TAR;
  // A lone .Z file's record is named after the file, without ".Z".
  char name[256];
  snprintf(name, sizeof name, "%s", strrchr(path, '/') ? strrchr(path, '/') + 1 : path);
  char* dot = strrchr(name, '.');
  if (dot != NULL && dot > name && (!strcmp(dot, ".Z") || !strcmp(dot, ".z"))) *dot = 0;
  FilterInfo info;
  int32_t result;
  jmp_buf target;
  bail_target = &target;
  if (setjmp(target) == 0)
    result = f->rtns.stream_open(&a->io, type, name, &info, a->instance);
  else  // UTBailOut: decompression forbidden
    result = -1000 - (int32_t)bail_code;
  bail_target = NULL;
  if (result != VW_OPEN_OK) {
    fprintf(stderr, "minimal_host: %s: %s\n", path,
            result <= -1000 ? "decompression is forbidden" : "not a tar archive or .Z file");
    mh_close(a);  // a failed open may hold buffers until the close
    return -1;
  }
  f->rtns.stream_section(&a->io, a->instance);
  return 0;
}

int mh_list(MhArchive* a, MhEntryFn on_entry, void* context) {
  a->on_entry = on_entry;
  a->context = context;
  a->ended = a->aborted = 0;
  const int32_t result = a->filter->rtns.stream_read(&a->io, a->instance);
  if (result != 0 || a->aborted) return -1;  // damaged, truncated or unreadable
  return a->ended ? 1 : 0;
}

void mh_save(const MhArchive* a, MhSave* save) {
  a->filter->rtns.get_data(save->data, a->instance);
  save->next_index = a->next_index;
}

void mh_restore(MhArchive* a, const MhSave* save) {
  a->filter->rtns.set_data(save->data, a->instance);
  a->next_index = save->next_index;
}

// --- Extraction: the output object is a HostIo whose slot 2 takes the bytes.
typedef struct MhOutput {
  HostIo io;  // first: the filter calls io.write with &io
  MhWriteFn write;
  void* context;
} MhOutput;

static int32_t out_write(HostIo* io, const void* bytes, uint32_t count, uint32_t* written) {
  MhOutput* out = (MhOutput*)io;
  *written = out->write(bytes, count, out->context) == 0 ? count : 0;
  return *written == count ? 0 : -1;
}

// Called after each chunk with the context word and a percentage: 0 goes on.
static uint32_t on_progress(uint32_t context, uint32_t percent) { return 0; }

int mh_extract(MhArchive* a, uint32_t index, MhWriteFn write, void* context) {
  MhOutput out = {.io = {.write = out_write}, .write = write, .context = context};
  const SpecialRequest request = {.output = &out.io, .member_index = index};
  uint16_t result = 1;
  a->aborted = 0;
  a->filter->rtns.do_special(&a->io, &request, on_progress, index, &result, 0, a->instance);
  return result == 0 && !a->aborted ? 0 : -1;
}

void mh_close(MhArchive* a) {
  a->filter->rtns.stream_close(&a->io, a->instance);  // the stream's buffers
  a->filter->rtns.free_proc(a->instance);             // the instance itself
  fclose(a->file);
}

#ifndef MINIMAL_HOST_NO_MAIN
static int print_entry(const MhEntry* e, void* context) {
  char size[16] = "-";
  if (e->has_size) snprintf(size, sizeof size, "%u", e->size);
  printf("%u\t%s\t%s\t%s\n", e->index, size, e->has_time ? e->time : "-", e->name);
  return 0;
}

static int stop_at(const MhEntry* e, void* index) { return e->index == *(uint32_t*)index; }

static int to_stdout(const void* bytes, uint32_t count, void* context) {
  return fwrite(bytes, 1, count, stdout) == count ? 0 : -1;
}

int main(int argc, char** argv) {
  const int n = mh_no_decompress = argc > 1 && strcmp(argv[1], "-n") == 0;
  if (argc - n < 3 || argc - n > 4) {
    fprintf(stderr, "usage: %s [-n] FILTER ARCHIVE [INDEX]\n", argv[0]);
    return 2;
  }
  MhFilter filter;
  MhArchive archive;
  if (mh_load(&filter, argv[1 + n]) != 0 || mh_open(&archive, &filter, argv[2 + n]) != 0) return 1;
  int status;
  if (argc - n == 3) {
    status = mh_list(&archive, print_entry, NULL) == 1 ? 0 : 1;
  } else {  // a member is known once listed: list up to it, then extract it
    uint32_t index = (uint32_t)strtoul(argv[3 + n], NULL, 10);
    status = mh_list(&archive, stop_at, &index) < 0 || archive.next_index <= index ||
             mh_extract(&archive, index, to_stdout, NULL) != 0 || fflush(stdout) != 0;
  }
  if (status != 0) fprintf(stderr, "minimal_host: %s: failed\n", argv[2 + n]);
  mh_close(&archive);
  return status;
}
#endif
