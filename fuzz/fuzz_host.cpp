/*
 * Stands in for the host around the filter: it supplies the output, callback, progress, option,
 * allocation and bail-out routines, and checks the arguments the filter passes to several of them.
 * Output and callback state belongs to the object a test passes in, reached through the io pointer
 * or the two user words. Progress, options, allocation counts and the bail-out target are
 * file-level globals, so they carry over from one input to the next until a setter changes them,
 * and two instances cannot use them independently.
 */
#include "fuzz_host.h"

#include <setjmp.h>
#include <string.h>

#include "vs_taz.h"

namespace taz::fuzz {

namespace {

// The cast works only because io is the first member of OutputObject. A short write still returns
// 0, so the caller learns of it only through written.
int32_t OutputWrite(HostIo* io, const void* buffer, uint32_t count, uint32_t* written) {
  OutputObject* out = reinterpret_cast<OutputObject*>(io);
  TAZ_FUZZ_CHECK(count >= 1 && count <= 8192);
  uint32_t keep = count;
  // With short_write_at 1 and short_write_keep 10, a second write of 512 bytes keeps 10; the third
  // is whole again, since writes has moved on.
  if (out->writes == out->short_write_at && out->short_write_keep < count) {
    keep = out->short_write_keep;
  }
  ++out->writes;
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  // Every offered byte must be readable, accepted or not.
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < count; ++i) sink = sink ^ bytes[i];
  out->bytes.insert(out->bytes.end(), bytes, bytes + keep);
  *written = keep;
  return 0;
}

Callbacks* From(uint32_t user1, uint32_t user2) {
  // Widening before the shift matters: shifting a 32-bit value by 32 is undefined.
  return reinterpret_cast<Callbacks*>(static_cast<uintptr_t>(user1) | static_cast<uintptr_t>(user2)
                                                                          << 32);
}

// Touches every byte the filter hands over, so that the sanitizer sees a
// pointer that does not hold what the count says.
void Touch(const void* at, uint32_t count) {
  // Volatile keeps the compiler from dropping reads whose sum nobody uses.
  const volatile uint8_t* bytes = static_cast<const uint8_t*>(at);
  uint8_t sum = 0;
  for (uint32_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  (void)sum;
}

uint32_t OnBreak(uint32_t type, uint32_t how, uint32_t user1, uint32_t user2) {
  Callbacks* c = From(user1, user2);
  TAZ_FUZZ_CHECK(type == SO_BREAK_END_OF_LISTING || type == SO_BREAK_END_OF_RECORD ||
                 type == SO_BREAK_SAVE_POINT);
  // Only the end of the listing says something in its second word: how the
  // listing ended.
  TAZ_FUZZ_CHECK(type == SO_BREAK_END_OF_LISTING ? how <= SO_END_NOT_HEADER : how == 0);
  if (type == SO_BREAK_END_OF_RECORD) ++c->records;
  if (type == SO_BREAK_SAVE_POINT) ++c->save_points;
  // The end of the listing returns before the counter moves, so it uses up no answer bit.
  if (type == SO_BREAK_END_OF_LISTING) {
    c->ended = true;
    return 0;
  }
  // The pattern repeats after 32 breaks. Pattern 2 (binary 10) continues at the first break and
  // stops at the second.
  uint32_t n = c->breaks++ & 31;
  return (c->break_pattern >> n) & 1;
}

uint32_t OnValue(const void* value, uint32_t, uint32_t) {
  Touch(value, 4);
  return 0;
}

uint32_t OnText(const char* text, uint32_t count, uint32_t more, uint32_t, uint32_t) {
  TAZ_FUZZ_CHECK(count <= 128 && more <= 1);
  TAZ_FUZZ_CHECK(more == 0 || count == 128);
  Touch(text, count);
  return 0;
}

uint32_t OnTitle(const char* title, uint32_t, uint32_t) {
  Touch(title, static_cast<uint32_t>(strlen(title)));
  return 0;
}

uint32_t OnAbort(uint32_t code, uint32_t user1, uint32_t user2) {
  TAZ_FUZZ_CHECK(code <= SO_ABORT_NO_MEMORY);  // why the call failed
  ++From(user1, user2)->aborts;
  return 0;
}

ProgressState* g_progress = nullptr;
bool g_no_decompress = false;
bool g_options_fail = false;
uint32_t g_allocation_requests = 0;
uint32_t g_fail_allocation_at = 0;
jmp_buf* g_bail_target = nullptr;

template <typename Fn>
VwRoutine AsRoutine(Fn fn) {
  return reinterpret_cast<VwRoutine>(fn);
}

}  // namespace

OutputObject::OutputObject() {
  io = HostIo{nullptr, nullptr, &OutputWrite, nullptr, nullptr, nullptr, nullptr};
}

void Callbacks::Attach(TazProc* proc) {
  uint32_t ignored = 0;
  VwLocalUp(0, &ignored, proc);
  auto set = [&](uint32_t id, VwRoutine routine) { VwSetSoRtn(id, routine, proc); };
  set(SO_EMIT_BREAK, AsRoutine(&OnBreak));
  set(SO_EMIT_FIELD_VALUE, AsRoutine(&OnValue));
  set(SO_EMIT_TEXT_FIELD, AsRoutine(&OnText));
  set(SO_EMIT_TEXT_FIELD_MORE, AsRoutine(&OnText));
  set(SO_SET_SECTION_TITLE, AsRoutine(&OnTitle));
  set(SO_ABORT, AsRoutine(&OnAbort));
  // The instance holds this address as two halves, so the object must neither move nor die while
  // callbacks can still arrive.
  uintptr_t self = reinterpret_cast<uintptr_t>(this);
  proc->SoUser[0] = static_cast<uint32_t>(self);
  proc->SoUser[1] = static_cast<uint32_t>(self >> 32);
}

uint32_t FuzzProgress(uint32_t context, uint32_t percent) {
  ProgressState* state = g_progress;
  TAZ_FUZZ_CHECK(state != nullptr && context == 0x5A5A);
  TAZ_FUZZ_CHECK(percent <= 100);
  state->last_percent = percent;
  // Compares the count before incrementing it, so stop_at 0 stops the first call.
  return state->calls++ == state->stop_at ? 1 : 0;
}

void SetProgressState(ProgressState* state) { g_progress = state; }

void SetNoDecompressOption(bool set) { g_no_decompress = set; }

void SetGlobalOptionsFail(bool fail) { g_options_fail = fail; }

void FailAllocationAt(uint32_t request) {
  g_allocation_requests = 0;
  g_fail_allocation_at = request;
}

bool OpenGuarded(HostIo* io, int32_t type_id, const char* name, FilterInfo* info, TazProc* proc,
                 int32_t* result) {
  jmp_buf target;
  // A bail-out lands here a second time with 1, leaving result unwritten. Both exits clear the
  // target because it lives in this frame.
  if (setjmp(target) != 0) {
    g_bail_target = nullptr;
    return false;
  }
  g_bail_target = &target;
  *result = VwStreamOpen(io, type_id, name, info, proc);
  g_bail_target = nullptr;
  return true;
}

}  // namespace taz::fuzz

extern "C" {

// The filter's allocation requests, counted (the fault-injection build).
int taz_test_allocation_fails(uint32_t) {
  using namespace taz::fuzz;
  // Counts before comparing: with 3 set, the third request fails and the fourth succeeds.
  return ++g_allocation_requests == g_fail_allocation_at ? 1 : 0;
}

int32_t UTGetGlobalOption(uint32_t id, uint32_t* value, uint32_t* size) {
  if (taz::fuzz::g_options_fail) return -1;
  if (id != UT_OPTION_NO_DECOMPRESS || *size < 4) return -1;
  *value = taz::fuzz::g_no_decompress ? 1 : 0;
  return 0;
}

void UTBailOut(uint32_t code) {
  TAZ_FUZZ_CHECK(code == UT_BAIL_OUT_NO_DECOMPRESS && taz::fuzz::g_bail_target != nullptr);
  longjmp(*taz::fuzz::g_bail_target, 1);
}

}  // extern "C"
