// The worked example of docs/host-interface.md: a two-member .tar.Z walked
// through every call a host makes, with every byte the host sees. The trace
// below is the one the guide shows; a change in what the filter hands the
// host shows up here first.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "lzw_encoder.h"
#include "raw_host.h"
#include "tar_builder.h"

namespace taz::test {
namespace {

// The two values differ so that swapped user words are noticed as well as lost ones.
constexpr uint32_t kUser1 = 0x1111, kUser2 = 0x2222;

// The callbacks are plain functions without a context of their own, so they share this string. Its
// order is the order of the calls, which is what the test compares.
std::string trace;  // what the host saw, one call per line

// Declared apart from the definition to carry the attribute, which lets the compiler check the
// arguments against the format as it does for printf.
void Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Line(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  // Text past 511 characters is cut, but the line still gets its newline below, so one call stays
  // one line.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  trace += text;
  trace += '\n';
}

// Bytes come out in memory order with single spaces between them: 0x1f, 0x9d gives "1f 9d". The
// four-byte buffer holds a space, two digits and the NUL. A count of 0 gives an empty string.
std::string Hex(const void* bytes, size_t n) {
  std::string out;
  char byte[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : " %02x",
                  static_cast<const uint8_t*>(bytes)[i]);
    out += byte;
  }
  return out;
}

// Writes nothing when the words are right. A mismatch adds a line that the expected trace does not
// have, and so fails the comparison without an assertion in each callback.
void CheckUser(uint32_t u1, uint32_t u2) {
  if (u1 != kUser1 || u2 != kUser2) Line("  !! user words %x %x", u1, u2);
}

// The archive file, served from memory; every call is traced.
struct TracedFile {
  // Has to stay the first member: the callbacks get the address of io and cast it back to the
  // whole TracedFile.
  HostIo io;
  Bytes data;
  uint64_t pos = 0;
};

int32_t Read(HostIo* io, void* buffer, uint32_t count, uint32_t* delivered) {
  TracedFile* f = reinterpret_cast<TracedFile*>(io);
  // Only the low 16 bits of the count are used. The inner min keeps the subtraction from wrapping
  // when the position is past the end. In the trace, 4096 bytes asked at 3 of 2386 delivers 2383.
  const uint64_t n = std::min<uint64_t>(
      count & 0xFFFF, f->data.size() - std::min(f->pos, uint64_t{f->data.size()}));
  std::memcpy(buffer, f->data.data() + f->pos, n);
  // The bytes themselves are shown only for reads that deliver one to three, which puts the
  // compress header in the trace and keeps the larger blocks out.
  Line("    io read at %llu, %u bytes asked: %llu delivered%s%s",
       static_cast<unsigned long long>(f->pos), count, static_cast<unsigned long long>(n),
       n > 0 && n <= 3 ? ": " : "", n > 0 && n <= 3 ? Hex(buffer, n).c_str() : "");
  f->pos += n;
  *delivered = static_cast<uint32_t>(n);
  // Reaching the end is not an error here: the caller learns of it from the delivered count alone.
  return 0;
}

int32_t Seek(HostIo* io, uint32_t mode, int32_t offset) {
  TracedFile* f = reinterpret_cast<TracedFile*>(io);
  // Every mode other than HOST_IO_SEEK_CUR counts from the start of the file.
  f->pos = (mode == HOST_IO_SEEK_CUR ? f->pos : 0) + offset;
  Line("    io seek %s %d", mode == HOST_IO_SEEK_CUR ? "from here" : "from start", offset);
  return 0;
}

int32_t Tell(HostIo* io, uint32_t* position) {
  *position = static_cast<uint32_t>(reinterpret_cast<TracedFile*>(io)->pos);
  Line("    io tell: %u", *position);
  return 0;
}

struct TracedOutput {
  // First member for the same reason as in TracedFile: Write casts its address back.
  HostIo io;
  std::string bytes;
};

// Takes the whole count every time, so the filter never meets a short write. One line per call
// makes the chunks visible: 8192 and 808 bytes for the 9000-byte member.
int32_t Write(HostIo* io, const void* buffer, uint32_t count, uint32_t* written) {
  reinterpret_cast<TracedOutput*>(io)->bytes.append(static_cast<const char*>(buffer), count);
  Line("    out write %u bytes", count);
  *written = count;
  return 0;
}

// Gets no user words, so the context is printed instead: the 7 given to VwDoSpecial has to come
// back here.
uint32_t Progress(uint32_t context, uint32_t percent) {
  Line("    progress(context %u, %u%%) -> 0", context, percent);
  return 0;
}

uint32_t answer_record = 0;  // the host's answer to break 5

// Only the end-of-record break gets the adjustable answer; other breaks, such as the 2 that
// follows the last record, are answered 0.
uint32_t Break(uint32_t type, uint32_t zero, uint32_t u1, uint32_t u2) {
  CheckUser(u1, u2);
  const uint32_t answer = type == SO_BREAK_END_OF_RECORD ? answer_record : 0;
  Line("  SOEmitBreak(%u, %u) -> %u", type, zero, answer);
  return answer;
}
uint32_t Value(const void* value, uint32_t u1, uint32_t u2) {
  CheckUser(u1, u2);
  // Reads exactly four bytes and prints them as they lie in memory, so the 13 bytes of the first
  // member show as 0d 00 00 00 and 9000 (0x2328) as 28 23 00 00.
  Line("  SOEmitFieldValue(%s)", Hex(value, 4).c_str());
  return 0;
}
uint32_t Text(const char* text, uint32_t count, uint32_t more, uint32_t u1, uint32_t u2) {
  CheckUser(u1, u2);
  // The precision limits printing to count bytes, so the text needs no NUL behind it. Title has no
  // count and reads up to the NUL.
  Line("  SOEmitTextField(\"%.*s\", %u, %u)", static_cast<int>(count), text, count, more);
  return 0;
}
// The expected trace has no line from this callback. It is registered all the same, so that a name
// sent in pieces would show up as a difference.
uint32_t TextMore(const char* text, uint32_t count, uint32_t more, uint32_t u1, uint32_t u2) {
  CheckUser(u1, u2);
  Line("  SOEmitTextFieldMore(\"%.*s\", %u, %u)", static_cast<int>(count), text, count, more);
  return 0;
}
uint32_t BeginDefs(uint32_t u1, uint32_t u2) {
  CheckUser(u1, u2);
  Line("  SOBeginFieldDefs()");
  return 0;
}
uint32_t EndDefs(uint32_t u1, uint32_t u2) {
  CheckUser(u1, u2);
  Line("  SOEndFieldDefs()");
  return 0;
}
uint32_t Kind(uint32_t kind, uint32_t a, uint32_t b, uint32_t u1, uint32_t u2) {
  CheckUser(u1, u2);
  Line("  SOSetSectionKind(%u, %u, %u)", kind, a, b);
  return 0;
}
uint32_t Title(const char* title, uint32_t u1, uint32_t u2) {
  CheckUser(u1, u2);
  Line("  SOSetSectionTitle(\"%s\")", title);
  return 0;
}
uint32_t Abort(uint32_t code, uint32_t u1, uint32_t u2) {
  CheckUser(u1, u2);
  Line("  SOAbort(%u)", code);
  return 0;
}
uint32_t Attribute(uint32_t tag, uint32_t value, uint32_t a, uint32_t b, uint32_t u1, uint32_t u2) {
  CheckUser(u1, u2);
  Line("  SOSetAttribute(%u, %u, %u, %u)", tag, value, a, b);
  return 0;
}
uint32_t FieldDef(uint32_t width, uint32_t id, uint32_t five, uint32_t u1, uint32_t u2) {
  CheckUser(u1, u2);
  Line("  SOFieldDef(%u, 0x%X, %u)", width, id, five);
  return 0;
}
uint32_t FieldFormat(uint32_t w1, uint32_t w2, uint32_t w3, uint32_t u1, uint32_t u2) {
  CheckUser(u1, u2);
  Line("  SOFieldFormat(0x%08X, 0x%08X, 0x%08X)", w1, w2, w3);
  return 0;
}

// Two members: a short text and 9000 bytes of lines, so that the second's
// extraction takes two chunks.
Bytes TwoMemberTarZ() {
  std::string lines;
  for (int i = 0; i < 900; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "line %04d\n", i);
    lines += line;
  }
  TarEntry a;
  a.name = "notes/a.txt";
  a.magic = kUstarMagic;
  a.mtime = 1700000000;
  // The copy keeps the magic and the other header fields alike. Only the name and time differ: one
  // hour later turns the packed time from aa b1 into aa b9.
  TarEntry b = a;
  b.name = "notes/b.txt";
  b.mtime = 1700003600;
  TarWriter writer;
  // The order of the Add calls sets the member order. The first member takes a header and one data
  // block, 1024 bytes; the second takes 512 + 9216 more, ending at 10752. Both sums return as the
  // middle word of the save data.
  writer.Add(a, "hello, world\n").Add(b, lines).End();
  return LzwCompress(writer.bytes()).bytes;
}

// Makes no assertions: it only calls the filter and lets the callbacks and Line build the trace.
// One instance runs through all steps, so each call depends on the state left by those before it.
void Walk() {
  const EntryPoints& ep = LoadedFilter();

  // Cleared first, so that a non-null slot afterwards is one that get_rtns filled.
  VwRoutine table[VW_RTNS_MAX_SLOTS] = {};
  ep.get_rtns(table, VW_RTNS_VERSION_CURRENT);
  std::string filled;
  for (int i = 0; i < VW_RTNS_MAX_SLOTS; ++i) {
    if (table[i] != nullptr) filled.append(" ").append(std::to_string(i));
  }
  Line("VwGetRtns(table, 29): slots written with routines:%s", filled.c_str());
  uint8_t info[4] = {};
  uint32_t known = ep.get_info(info, 1, nullptr);
  Line("VwGetInfo(buffer, 1, null) -> %u: %s", known, Hex(info, 2).c_str());
  known = ep.get_info(info, 7, nullptr);
  Line("VwGetInfo(buffer, 7, null) -> %u: %s", known, Hex(info, 4).c_str());
  Line("VwZOverlayId: {%s, \"%s\"}, {%s, \"%s\"}", Hex(ep.overlay[0].type_id, 2).c_str(),
       ep.overlay[0].name, Hex(ep.overlay[1].type_id, 2).c_str(), ep.overlay[1].name);

  VwInstance* proc = ep.alloc_proc();
  Line("VwAllocProc() -> %s", proc != nullptr ? "an instance" : "null");
  uint32_t word = 0;
  ep.local_up(0x600D, &word, proc);
  Line("VwLocalUp(0x600D, &word, instance): word = 0x%X", word);
  // The cast to VwRoutine drops the signature, so the compiler can't notice an id paired with the
  // wrong function. The order here is also the order of the ids in the trace.
  const std::pair<uint32_t, VwRoutine> callbacks[] = {
      {SO_EMIT_BREAK, reinterpret_cast<VwRoutine>(Break)},
      {SO_EMIT_FIELD_VALUE, reinterpret_cast<VwRoutine>(Value)},
      {SO_EMIT_TEXT_FIELD, reinterpret_cast<VwRoutine>(Text)},
      {SO_EMIT_TEXT_FIELD_MORE, reinterpret_cast<VwRoutine>(TextMore)},
      {SO_BEGIN_FIELD_DEFS, reinterpret_cast<VwRoutine>(BeginDefs)},
      {SO_END_FIELD_DEFS, reinterpret_cast<VwRoutine>(EndDefs)},
      {SO_SET_SECTION_KIND, reinterpret_cast<VwRoutine>(Kind)},
      {SO_SET_SECTION_TITLE, reinterpret_cast<VwRoutine>(Title)},
      {SO_ABORT, reinterpret_cast<VwRoutine>(Abort)},
      {SO_SET_ATTRIBUTE, reinterpret_cast<VwRoutine>(Attribute)},
      {SO_FIELD_DEF, reinterpret_cast<VwRoutine>(FieldDef)},
      {SO_FIELD_FORMAT, reinterpret_cast<VwRoutine>(FieldFormat)},
  };
  std::string ids;
  for (const auto& [id, routine] : callbacks) {
    ep.set_so_rtn(id, routine, proc);
    ids.append(" ").append(std::to_string(id));
  }
  Line("VwSetSoRtn(id, routine, instance) for ids%s", ids.c_str());
  ep.set_user(kUser1, kUser2, proc);
  Line("VwSetUser(0x%X, 0x%X, instance)", kUser1, kUser2);

  TracedFile file;
  // The members are set by position: read is second, seek fourth and tell fifth. The rest stay
  // null, as the walk needs no other call on the input file.
  file.io = HostIo{nullptr, Read, nullptr, Seek, Tell, nullptr, nullptr};
  file.data = TwoMemberTarZ();
  Line("-- the file: %zu bytes, starting %s", file.data.size(), Hex(file.data.data(), 8).c_str());
  FilterInfo filter_info;
  // Filled with 0xEE so that a byte the open leaves untouched shows as ee in the trace instead of
  // passing for a zero.
  std::memset(&filter_info, 0xEE, sizeof filter_info);
  // Logged before the call, so that the file reads made during the open are listed beneath it.
  Line("VwStreamOpen(io, 0x070E, \"notes.tar.Z\", &info, instance)");
  const int32_t opened =
      ep.stream_open(&file.io, VW_TYPE_UNIX_COMPRESS, "notes.tar.Z", &filter_info, proc);
  Line("  -> %d; info: %s \"%s\"", opened, Hex(&filter_info, 8).c_str(), filter_info.name);

  uint8_t save[TAZ_SAVE_SIZE];
  // Straight after the open the save data is 3, 0, 0: the compressed data starts at byte 3, and
  // nothing has been unpacked past or listed yet.
  ep.get_data(save, proc);
  Line("VwGetData(save, instance): %s", Hex(save, sizeof save).c_str());

  Line("VwStreamSection(io, instance)");
  // The argument is evaluated before Line runs, so the lines of the callbacks land in the trace
  // ahead of this result. The stream_read lines below rely on the same order.
  Line("  -> %d", ep.stream_section(&file.io, proc));

  // Makes the first read stop after one record, which gives a position in the middle of the
  // listing to save.
  answer_record = 1;
  Line("VwStreamRead(io, instance), the host answering 1 (stop) to break 5");
  Line("  -> %d", ep.stream_read(&file.io, proc));
  uint8_t after_first[TAZ_SAVE_SIZE];
  // Kept in a buffer of its own, since save is overwritten after the next read. It holds 3, 1024
  // (00 04 00 00) and 1: go on at the second member.
  ep.get_data(after_first, proc);
  Line("VwGetData(save, instance): %s", Hex(after_first, sizeof after_first).c_str());

  answer_record = 0;
  Line("VwStreamRead(io, instance), the host answering 0 (go on)");
  Line("  -> %d", ep.stream_read(&file.io, proc));
  ep.get_data(save, proc);
  Line("VwGetData(save, instance): %s", Hex(save, sizeof save).c_str());

  // The listing has already ended, so only the restored position can bring notes/b.txt up again.
  // The trace shows the filter seeking back to 3 and reading the compressed data anew.
  ep.set_data(after_first, proc);
  Line("VwSetData(%s, instance)", Hex(after_first, sizeof after_first).c_str());
  Line("VwStreamRead(io, instance)");
  Line("  -> %d", ep.stream_read(&file.io, proc));

  // Members count from 0, so 1 is notes/b.txt and 2 is one past the last. The latter shows the
  // refusal: SOAbort(0) and no bytes written.
  for (uint32_t index : {1u, 2u}) {
    TracedOutput out;
    // Here only the third slot, write, is set, as the output is never read or positioned.
    out.io = HostIo{nullptr, nullptr, Write, nullptr, nullptr, nullptr, nullptr};
    SpecialRequest request;
    std::memset(&request, 0, sizeof request);
    request.output = &out.io;
    request.member_index = index;
    // A start value that is not a plausible result: if the filter left the word alone, the trace
    // would show 48879 instead of 0.
    uint16_t result = 0xBEEF;
    // Printing the raw bytes pins the place of member_index in the request: index 1 must appear as
    // 01 00 00 00 at offset 16.
    Line("VwDoSpecial(io, request, progress, 7, &result, 0, instance); request bytes 16..19: %s",
         Hex(reinterpret_cast<const uint8_t*>(&request) + 16, 4).c_str());
    ep.do_special(&file.io, &request, Progress, 7, &result, 0, proc);
    Line("  result word: %u; %zu bytes written, the last: %s", result, out.bytes.size(),
         out.bytes.empty() ? "-" : Hex(out.bytes.data() + out.bytes.size() - 10, 10).c_str());
  }

  // The close still takes the instance, so it has to come before free_proc.
  ep.stream_close(&file.io, proc);
  Line("VwStreamClose(io, instance)");
  ep.free_proc(proc);
  Line("VwFreeProc(instance)");
}

// The trace as docs/host-interface.md shows it (a run of this test).
constexpr char kExpected[] =
    R"(VwGetRtns(table, 29): slots written with routines: 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 17 18
VwGetInfo(buffer, 1, null) -> 1: 0a 00
VwGetInfo(buffer, 7, null) -> 1: 0e 07 0f 07
VwZOverlayId: {0e 07, "UNIX Compress"}, {0f 07, "Tar"}
VwAllocProc() -> an instance
VwLocalUp(0x600D, &word, instance): word = 0x600D
VwSetSoRtn(id, routine, instance) for ids 5 9 10 11 13 17 18 19 20 99 100 101
VwSetUser(0x1111, 0x2222, instance)
-- the file: 2386 bytes, starting 1f 9d 90 6e de d0 29 33
VwStreamOpen(io, 0x070E, "notes.tar.Z", &info, instance)
    io seek from start 0
    io read at 0, 2 bytes asked: 2 delivered: 1f 9d
    io read at 2, 1 bytes asked: 1 delivered: 90
    io tell: 3
    io read at 3, 9 bytes asked: 9 delivered
    io read at 12, 9 bytes asked: 9 delivered
    io read at 21, 9 bytes asked: 9 delivered
    io read at 30, 9 bytes asked: 9 delivered
    io read at 39, 9 bytes asked: 9 delivered
    io read at 48, 9 bytes asked: 9 delivered
    io read at 57, 9 bytes asked: 9 delivered
    io read at 66, 9 bytes asked: 9 delivered
    io read at 75, 9 bytes asked: 9 delivered
    io read at 84, 9 bytes asked: 9 delivered
    io read at 93, 9 bytes asked: 9 delivered
    io read at 102, 9 bytes asked: 9 delivered
    io read at 111, 9 bytes asked: 9 delivered
    io read at 120, 9 bytes asked: 9 delivered
    io read at 129, 9 bytes asked: 9 delivered
    io read at 138, 9 bytes asked: 9 delivered
    io read at 147, 9 bytes asked: 9 delivered
    io read at 156, 9 bytes asked: 9 delivered
    io read at 165, 9 bytes asked: 9 delivered
    io read at 174, 9 bytes asked: 9 delivered
    io read at 183, 9 bytes asked: 9 delivered
    io read at 192, 9 bytes asked: 9 delivered
    io read at 201, 9 bytes asked: 9 delivered
    io read at 210, 9 bytes asked: 9 delivered
    io read at 219, 9 bytes asked: 9 delivered
    io read at 228, 9 bytes asked: 9 delivered
    io read at 237, 9 bytes asked: 9 delivered
    io read at 246, 9 bytes asked: 9 delivered
    io read at 255, 9 bytes asked: 9 delivered
    io read at 264, 9 bytes asked: 9 delivered
    io read at 273, 9 bytes asked: 9 delivered
    io read at 282, 9 bytes asked: 9 delivered
    io seek from start 3
    io read at 3, 4096 bytes asked: 2383 delivered
  -> 0; info: 05 00 00 00 00 01 01 00 "POSIX Tar"
VwGetData(save, instance): 03 00 00 00 00 00 00 00 00 00
VwStreamSection(io, instance)
  SOSetSectionKind(5, 0, 0)
  SOSetSectionTitle("Archive Section")
  SOSetAttribute(84, 2444240, 0, 0)
  SOBeginFieldDefs()
  SOFieldDef(25, 0x10113, 5)
  SOFieldFormat(0x00000000, 0x08000000, 0x0001000C)
  SOSetAttribute(79, 2, 0, 0)
  SOFieldDef(10, 0x10114, 5)
  SOFieldFormat(0x00000000, 0x10000008, 0x0002000E)
  SOSetAttribute(79, 2, 0, 0)
  SOFieldDef(18, 0x10115, 5)
  SOFieldFormat(0x00094688, 0x142B4100, 0x00010001)
  SOSetAttribute(79, 2, 0, 0)
  SOFieldDef(10, 0x10120, 5)
  SOFieldFormat(0x00094688, 0x00000000, 0x0001000C)
  SOSetAttribute(79, 2, 0, 0)
  SOFieldDef(10, 0x10121, 5)
  SOFieldFormat(0x00094688, 0x00000000, 0x0001000C)
  SOSetAttribute(79, 2, 0, 0)
  SOEndFieldDefs()
  -> 0
VwStreamRead(io, instance), the host answering 1 (stop) to break 5
    io seek from start 3
    io read at 3, 4096 bytes asked: 2383 delivered
  SOEmitTextField("notes/a.txt", 11, 0)
  SOEmitFieldValue(0d 00 00 00)
  SOEmitFieldValue(aa b1 6e 57)
  SOEmitTextField("alice", 5, 0)
  SOEmitTextField("staff", 5, 0)
  SOEmitBreak(5, 0) -> 1
  -> 0
VwGetData(save, instance): 03 00 00 00 00 04 00 00 01 00
VwStreamRead(io, instance), the host answering 0 (go on)
  SOEmitTextField("notes/b.txt", 11, 0)
  SOEmitFieldValue(28 23 00 00)
  SOEmitFieldValue(aa b9 6e 57)
  SOEmitTextField("alice", 5, 0)
  SOEmitTextField("staff", 5, 0)
  SOEmitBreak(5, 0) -> 0
  SOEmitBreak(2, 0) -> 0
  -> 0
VwGetData(save, instance): 03 00 00 00 00 2a 00 00 02 00
VwSetData(03 00 00 00 00 04 00 00 01 00, instance)
VwStreamRead(io, instance)
    io seek from start 3
    io read at 3, 4096 bytes asked: 2383 delivered
  SOEmitTextField("notes/b.txt", 11, 0)
  SOEmitFieldValue(28 23 00 00)
  SOEmitFieldValue(aa b9 6e 57)
  SOEmitTextField("alice", 5, 0)
  SOEmitTextField("staff", 5, 0)
  SOEmitBreak(5, 0) -> 0
  SOEmitBreak(2, 0) -> 0
  -> 0
VwDoSpecial(io, request, progress, 7, &result, 0, instance); request bytes 16..19: 01 00 00 00
    io seek from start 3
    io read at 3, 4096 bytes asked: 2383 delivered
    out write 8192 bytes
    progress(context 7, 0%) -> 0
    out write 808 bytes
    progress(context 7, 100%) -> 0
  result word: 0; 9000 bytes written, the last: 6c 69 6e 65 20 30 38 39 39 0a
VwDoSpecial(io, request, progress, 7, &result, 0, instance); request bytes 16..19: 02 00 00 00
  SOAbort(0)
  result word: 0; 0 bytes written, the last: -
VwStreamClose(io, instance)
VwFreeProc(instance)
)";

// The trace without the host file's reads and seeks: how the filter reads
// (block sizes, how far the open looks ahead) is its own business and may
// change; what it hands the host may not.
std::string WithoutFileCalls(const std::string& text) {
  std::string out;
  size_t from = 0;
  // Takes one line at a time with its newline. Text behind the last newline would be dropped, but
  // both traces end in one.
  for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
    const std::string line = text.substr(from, end + 1 - from);
    // Output writes and progress calls have the same indent but a different word after it, so they
    // stay in the comparison.
    if (!line.starts_with("    io ")) out += line;
  }
  return out;
}

TEST(WorkedExample, TwoMemberTarZThroughEveryCallAsTheGuideShowsIt) {
  // The trace is a global, so lines left from an earlier run in the same process, as with a
  // repeated test, would otherwise come first.
  trace.clear();
  Walk();
  // Both sides go through the same filter, so the read and seek lines in kExpected serve the guide
  // and are not compared here.
  EXPECT_EQ(WithoutFileCalls(trace), WithoutFileCalls(kExpected));
  // The open reads the compress header as two reads and a tell, from the start.
  EXPECT_NE(trace.find("VwStreamOpen(io, 0x070E, \"notes.tar.Z\", &info, instance)\n"
                       "    io seek from start 0\n"
                       "    io read at 0, 2 bytes asked: 2 delivered: 1f 9d\n"
                       "    io read at 2, 1 bytes asked: 1 delivered: 90\n"
                       "    io tell: 3\n"),
            std::string::npos)
      << trace;
}

}  // namespace
}  // namespace taz::test
