/*
 * Plays the host to the filter library. LoadedFilter resolves the entry points, and a Session
 * allocates an instance, registers its Recorder and passes its MemoryFile to the stream calls.
 * While such a call runs, the filter calls back into the functions here, which append to the
 * Recorder's events; Extract adds an OutputSink and a Progress for one member. The global options
 * and the progress table are shared by the sessions of the process, while the bail-out target
 * belongs to a thread.
 */
#include "raw_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

namespace taz::test {

namespace {

template <typename T>
T Sym(void* lib, const char* name) {
  void* p = dlsym(lib, name);
  if (p == nullptr) {
    std::fprintf(stderr, "missing symbol %s\n", name);
    std::abort();
  }
  return reinterpret_cast<T>(p);
}

EntryPoints Load(const char* path) {
  // RTLD_NOW resolves the library's functions here, so a missing one fails at load and not in the
  // middle of a test. The handle is not closed, which keeps the pointers taken from it valid.
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    std::abort();
  }
  EntryPoints ep;
  ep.get_rtns = Sym<VwGetRtnsFn>(lib, "VwGetRtns");
  VwRoutine table[VW_RTNS_MAX_SLOTS] = {};
  ep.get_rtns(table, VW_RTNS_VERSION_CURRENT);
  // Assigns only the base part of ep, so get_rtns, set above, survives.
  static_cast<VwRoutineTable&>(ep) = VwTypeRoutines(table);
  ep.so_dummy = Sym<VwRoutine>(lib, "SODummy");
  ep.overlay = Sym<const OverlayIdRec*>(lib, "VwZOverlayId");
  ep.zinit = Sym<const uint16_t*>(lib, "ZInit");
  return ep;
}

SparseIo* AsSparse(HostIo* io) { return reinterpret_cast<SparseIo*>(io); }

int32_t SparseRead(HostIo* io, void* buffer, uint32_t count, uint32_t* delivered) {
  SparseIo* f = AsSparse(io);
  // The count is cut to 16 bits and to what is left of the file; at or past the end n is 0 and the
  // read still succeeds.
  const uint64_t n = std::min<uint64_t>(count & 0xFFFF, f->pos < f->size ? f->size - f->pos : 0);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  std::memset(out, 0, n);
  // Copies the overlap of each piece with the range read. For pos 100, n 50 and a 10-byte piece at
  // 120, from is 120 and to is 130, so the piece lands at out + 20. Where pieces overlap, the one
  // that starts later wins, as the map goes in order of position.
  for (const auto& [at, bytes] : f->pieces) {
    const uint64_t from = std::max(at, f->pos);
    const uint64_t to = std::min<uint64_t>(at + bytes.size(), f->pos + n);
    if (from < to) std::memcpy(out + (from - f->pos), bytes.data() + (from - at), to - from);
  }
  f->pos += n;
  *delivered = static_cast<uint32_t>(n);
  return 0;
}

int32_t SparseSeek(HostIo* io, uint32_t mode, int32_t offset) {
  SparseIo* f = AsSparse(io);
  // A mode other than HOST_IO_SEEK_CUR counts from the start of the file. A target past size is
  // accepted.
  const int64_t base = (mode & 0xFFFF) == HOST_IO_SEEK_CUR ? static_cast<int64_t>(f->pos) : 0;
  if (base + offset < 0) return -1;
  f->pos = static_cast<uint64_t>(base + offset);
  return 0;
}

int32_t SparseTell(HostIo* io, uint32_t* position) {
  *position = static_cast<uint32_t>(AsSparse(io)->pos);
  return 0;
}

int32_t SinkWrite(HostIo* io, const void* buffer, uint32_t count, uint32_t* written) {
  OutputSink* s = reinterpret_cast<OutputSink*>(io);
  // The write is not recorded yet, so writes.size() is its 0-based index.
  uint32_t n = s->accept ? s->accept(s->writes.size(), count) : count;
  if (n > count) n = count;
  // Records what was offered, not what was taken. A short write still returns 0 and shows only in
  // *written and in the length of data.
  s->writes.push_back(count);
  const uint8_t* b = static_cast<const uint8_t*>(buffer);
  s->data.insert(s->data.end(), b, b + n);
  *written = n;
  return 0;
}

// --- Recorder callbacks: the user words carry the recorder's address.
Recorder* From(uint32_t u1, uint32_t u2) {
  return reinterpret_cast<Recorder*>(static_cast<uintptr_t>(u1) |
                                     (static_cast<uintptr_t>(u2) << 32));
}

void Add(uint32_t id, std::vector<uint32_t> args, std::string text, uint32_t u1, uint32_t u2) {
  From(u1, u2)->events.push_back(Event{id, std::move(args), std::move(text), u1, u2});
}

uint32_t OnBreak(uint32_t type, uint32_t zero, uint32_t u1, uint32_t u2) {
  Recorder* r = From(u1, u2);
  // Recorded before the answer is asked for, so an answer function that looks at events finds this
  // break as the last one.
  Add(SO_EMIT_BREAK, {type, zero}, {}, u1, u2);
  // The mask keeps the index inside the 16 counters; type 17 would share the counter of type 1.
  // Clear() leaves these counts alone, so nth goes on across it.
  size_t nth = r->break_count[type & 15]++;
  return r->answer ? r->answer(type, nth) : 0;
}
uint32_t OnValue(const void* value, uint32_t u1, uint32_t u2) {
  // The explicit length keeps zero bytes, which a value may well contain; Record::Size relies on
  // there being four.
  Add(SO_EMIT_FIELD_VALUE, {}, std::string(static_cast<const char*>(value), 4), u1, u2);
  return 0;
}
uint32_t OnText(const char* text, uint32_t count, uint32_t more, uint32_t u1, uint32_t u2) {
  Add(SO_EMIT_TEXT_FIELD, {count, more}, std::string(text, count), u1, u2);
  return 0;
}
uint32_t OnTextMore(const char* text, uint32_t count, uint32_t more, uint32_t u1, uint32_t u2) {
  Add(SO_EMIT_TEXT_FIELD_MORE, {count, more}, std::string(text, count), u1, u2);
  return 0;
}
uint32_t OnBegin(uint32_t u1, uint32_t u2) {
  Add(SO_BEGIN_FIELD_DEFS, {}, {}, u1, u2);
  return 0;
}
uint32_t OnEnd(uint32_t u1, uint32_t u2) {
  Add(SO_END_FIELD_DEFS, {}, {}, u1, u2);
  return 0;
}
uint32_t OnKind(uint32_t kind, uint32_t a, uint32_t b, uint32_t u1, uint32_t u2) {
  Add(SO_SET_SECTION_KIND, {kind, a, b}, {}, u1, u2);
  return 0;
}
uint32_t OnTitle(const char* title, uint32_t u1, uint32_t u2) {
  // No count comes with a title, so it is read up to its terminating zero.
  Add(SO_SET_SECTION_TITLE, {}, title, u1, u2);
  return 0;
}
uint32_t OnAbort(uint32_t code, uint32_t u1, uint32_t u2) {
  Add(SO_ABORT, {code}, {}, u1, u2);
  return 0;
}
uint32_t OnAttribute(uint32_t tag, uint32_t value, uint32_t a, uint32_t b, uint32_t u1,
                     uint32_t u2) {
  Add(SO_SET_ATTRIBUTE, {tag, value, a, b}, {}, u1, u2);
  return 0;
}
uint32_t OnFieldDef(uint32_t width, uint32_t id, uint32_t five, uint32_t u1, uint32_t u2) {
  Add(SO_FIELD_DEF, {width, id, five}, {}, u1, u2);
  return 0;
}
uint32_t OnFieldFormat(uint32_t w1, uint32_t w2, uint32_t w3, uint32_t u1, uint32_t u2) {
  Add(SO_FIELD_FORMAT, {w1, w2, w3}, {}, u1, u2);
  return 0;
}

// Progress objects of the extractions, indexed by the context word the filter hands back: a 32-bit
// context cannot hold a 64-bit pointer.
std::vector<Progress*>& ProgressTable() {
  static std::vector<Progress*> table;
  return table;
}

std::map<uint32_t, uint32_t>& Options() {
  static std::map<uint32_t, uint32_t> options;
  return options;
}

thread_local std::jmp_buf* bail_target = nullptr;
thread_local long bail_code = -1;

}  // namespace

const char* FilterPath() { return TAZ_FILTER_PATH; }

const EntryPoints& LoadedFilter() {
  static const EntryPoints ep = Load(TAZ_FILTER_PATH);
  return ep;
}

SparseIo::SparseIo() {
  io = HostIo{nullptr, &SparseRead, nullptr, &SparseSeek, &SparseTell, nullptr, nullptr};
}

OutputSink::OutputSink() {
  io = HostIo{nullptr, nullptr, &SinkWrite, nullptr, nullptr, nullptr, nullptr};
}

void Recorder::Register(const EntryPoints& ep, VwInstance* proc) {
  // The cast hides the signature from the compiler, so a handler's parameters must match by hand
  // what the filter passes for that id.
  auto set = [&](uint32_t id, auto fn) {
    ep.set_so_rtn(id, reinterpret_cast<VwRoutine>(fn), proc);
  };
  set(SO_EMIT_BREAK, &OnBreak);
  set(SO_EMIT_FIELD_VALUE, &OnValue);
  set(SO_EMIT_TEXT_FIELD, &OnText);
  set(SO_EMIT_TEXT_FIELD_MORE, &OnTextMore);
  set(SO_BEGIN_FIELD_DEFS, &OnBegin);
  set(SO_END_FIELD_DEFS, &OnEnd);
  set(SO_SET_SECTION_KIND, &OnKind);
  set(SO_SET_SECTION_TITLE, &OnTitle);
  set(SO_ABORT, &OnAbort);
  set(SO_SET_ATTRIBUTE, &OnAttribute);
  set(SO_FIELD_DEF, &OnFieldDef);
  set(SO_FIELD_FORMAT, &OnFieldFormat);
  // From() joins the halves again: 0x7F1234567890 travels as 0x34567890 and 0x7F12. The recorder
  // must therefore stay at this address while the instance can call back.
  uintptr_t self = reinterpret_cast<uintptr_t>(this);
  ep.set_user(static_cast<uint32_t>(self), static_cast<uint32_t>(self >> 32), proc);
}

std::vector<uint32_t> Recorder::Ids() const {
  std::vector<uint32_t> ids;
  for (const Event& e : events) ids.push_back(e.id);
  return ids;
}

size_t Recorder::Count(uint32_t id) const {
  size_t n = 0;
  for (const Event& e : events) n += e.id == id;
  return n;
}

uint32_t Record::Size() const {
  uint32_t v = 0;
  // Takes the first value in the machine's own byte order; a record without values has size 0.
  if (!values.empty()) std::memcpy(&v, values[0].data(), 4);
  return v;
}

std::vector<Record> Records(const std::vector<Event>& events) {
  std::vector<Record> out;
  Record current;
  bool any = false;
  for (const Event& e : events) {
    if (e.id == SO_EMIT_TEXT_FIELD) {
      current.texts.push_back(e.text);
      any = true;
    } else if (e.id == SO_EMIT_TEXT_FIELD_MORE) {
      if (current.texts.empty()) current.texts.emplace_back();
      current.texts.back() += e.text;
    } else if (e.id == SO_EMIT_FIELD_VALUE) {
      current.values.push_back(e.text);
      // Marks that a record is under way. The end-of-listing break then closes it, but adds no
      // empty record when an end-of-record break came just before. Fields followed by neither
      // break are dropped.
      any = true;
    } else if (e.id == SO_EMIT_BREAK && (e.args[0] == SO_BREAK_END_OF_RECORD ||
                                         (e.args[0] == SO_BREAK_END_OF_LISTING && any))) {
      out.push_back(current);
      current = Record{};
      any = false;
    }
  }
  return out;
}

uint32_t RecordProgress(uint32_t context, uint32_t percent) {
  Progress* p = ProgressTable().at(context);
  p->percents.push_back(percent);
  // The percent is already stored, so size() - 1 is this call's index: stop_at 0 stops at the
  // first call.
  return p->stop_at >= 0 && static_cast<long>(p->percents.size() - 1) == p->stop_at ? 1 : 0;
}

Session::Session(const EntryPoints& entry) : ep(entry) {
  proc = ep.alloc_proc();
  uint32_t ignored = 0;
  ep.local_up(0, &ignored, proc);
  recorder.Register(ep, proc);
}

Session::~Session() {
  // The close needs the instance, so it comes before free_proc. The file and recorder are members
  // and outlive both calls.
  Close();
  ep.free_proc(proc);
}

int32_t Session::Open(std::vector<uint8_t> bytes, int32_t type_id, const char* name,
                      FilterInfo* info) {
  // The earlier archive is closed while its bytes are still in file.
  Close();
  file.data = std::move(bytes);
  // Only the position starts over. Call counters and fault settings carry on: after 10 reads,
  // fail_reads_from = 12 hits the second read from here.
  file.pos = 0;
  FilterInfo local{};
  int32_t result = ep.stream_open(file.get(), type_id, name, info != nullptr ? info : &local, proc);
  opened = true;  // a failed open may still hold buffers until the close
  return result;
}

int32_t Session::Section() { return ep.stream_section(file.get(), proc); }
int32_t Session::Read() { return ep.stream_read(file.get(), proc); }

void Session::Close() {
  if (opened) ep.stream_close(file.get(), proc);
  opened = false;
}

Session::Extraction Session::Extract(uint32_t index, long stop_progress_at,
                                     std::function<uint32_t(size_t, uint32_t)> accept) {
  OutputSink sink;
  sink.accept = std::move(accept);
  Progress progress;
  progress.stop_at = stop_progress_at;
  ProgressTable().push_back(&progress);
  uint32_t context = static_cast<uint32_t>(ProgressTable().size() - 1);
  SpecialRequest request{};
  request.output = sink.get();
  request.member_index = index;
  // Aborts from before this extraction must not count, hence the comparison with the total
  // afterwards.
  size_t aborts = recorder.Count(SO_ABORT);
  Extraction out;
  ep.do_special(file.get(), &request, &RecordProgress, context, &out.result, 0, proc);
  // The slot is cleared but kept, so no later extraction gets the same context. Extractions must
  // not nest or overlap, since back() has to be this one's slot.
  ProgressTable().back() = nullptr;
  out.bytes = sink.data;
  out.writes = sink.writes;
  out.percents = progress.percents;
  out.aborted = recorder.Count(SO_ABORT) > aborts;
  return out;
}

std::vector<uint8_t> Session::GetData() {
  std::vector<uint8_t> save(TAZ_SAVE_SIZE);
  ep.get_data(save.data(), proc);
  return save;
}

// No length goes with the pointer, so save should be as large as the buffer GetData makes.
void Session::SetData(const std::vector<uint8_t>& save) { ep.set_data(save.data(), proc); }

int32_t TypeOf(const std::vector<uint8_t>& bytes) {
  // The size test comes first, so empty and one-byte input counts as tar without being indexed.
  return bytes.size() >= 2 && bytes[0] == 0x1F && bytes[1] == 0x9D ? VW_TYPE_UNIX_COMPRESS
                                                                   : VW_TYPE_TAR;
}

void SetGlobalOption(uint32_t id, uint32_t value) { Options()[id] = value; }
void ClearGlobalOptions() { Options().clear(); }

long CatchBailOut(const std::function<void()>& fn) {
  std::jmp_buf target;
  bail_code = -1;
  // setjmp returns 0 at first and fn runs; a bail-out returns here a second time with 1 and skips
  // it. The jump runs no destructors, so the frames it leaves must not depend on them. Calls must
  // not nest, as the inner one leaves bail_target null.
  if (setjmp(target) == 0) {
    bail_target = &target;
    fn();
  }
  bail_target = nullptr;
  return bail_code;
}

}  // namespace taz::test

extern "C" {

int32_t UTGetGlobalOption(uint32_t id, uint32_t* value, uint32_t* size) {
  auto& options = taz::test::Options();
  auto it = options.find(id);
  // The caller must offer room for 4 bytes. On failure *value is left as it was.
  if (it == options.end() || *size < 4) return -1;
  *value = it->second;
  return 0;
}

void UTBailOut(uint32_t code) {
  // Outside CatchBailOut there is nowhere to jump to, and returning would let the caller run on.
  if (taz::test::bail_target == nullptr) std::abort();
  taz::test::bail_code = code;
  std::longjmp(*taz::test::bail_target, 1);
}

}  // extern "C"
