/*
 * Runs one filter instance over one source, from opening through extraction to closing. The
 * constructor allocates the instance, attaches the session, opens the stream and reads the
 * section, in that order; any failure after that releases everything. Callback results gather in
 * the session and read failures in the view, and the check methods turn them into typed errors
 * after a call.
 */
#include "stream.h"

#include <cstring>

#include "call_option.h"
#include "taz/options.h"

namespace taz::detail {
namespace {

constexpr std::uint8_t kCompressMagic[2] = {0x1F, 0x9D};
// The most bytes the filter hands over in one output write.
constexpr std::uint64_t kLargestChunk = 64 * 1024;

// Compares only the two magic bytes; shorter input counts as not compressed.
bool starts_compressed(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 2 && bytes[0] == kCompressMagic[0] && bytes[1] == kCompressMagic[1];
}

}  // namespace

std::string Stream::bail_out_message(std::uint32_t code) {
  std::string message = "the filter gave up (bail-out code " + std::to_string(code) + ")";
  if (code == UT_BAIL_OUT_NO_DECOMPRESS) message += ": decompression is disabled";
  return message;
}

Stream::Stream(const Filter& filter, std::shared_ptr<const Source> source)
    : r(filter.routines()), source_(std::move(source)), view_(source_->file->view()) {
  watched_.attach(view_->host_io());
  instance_ = r.alloc_proc();
  // Nothing needs releasing yet, so this may throw outside the try block.
  if (instance_ == nullptr) throw error(ErrorKind::kFile, "out of memory");
  std::uint32_t local = 0;
  r.local_up(0, &local, instance_);
  session.attach(r, instance_);

  FilterInfo info{};
  // Starts as a failure, so the open counts as successful only if the filter says so.
  int32_t result = VW_OPEN_BAD_FILE;
  HostIo* io = this->io();
  const char* member = source_->member_name.c_str();
  const std::uint16_t type = source_->type;
  try {
    {
      // The whole-stream option is this source's own: opens of other
      // sources, on this thread or others, go on without it.
      const CallOption whole(kOptionWholeStream, source_->whole_stream ? 1 : 0);
      call([&] { result = r.stream_open(io, type, member, &info, instance_); });
    }
    if (result != VW_OPEN_OK) {
      throw error(result == VW_OPEN_BAD_FILE ? ErrorKind::kNotArchive : ErrorKind::kFile,
                  open_failure(result));
    }
    // Forces an end to the name, in case the filter filled the whole array.
    info.name[sizeof info.name - 1] = '\0';
    format_name_ = info.name;
    call([&] { r.stream_section(io, instance_); });
    check_protocol();
    const std::vector<std::uint32_t>& ids = session.field_ids();
    // Records are matched to fields by position, so a usable section must be complete and start
    // with the name.
    if (!session.field_defs_complete() || ids.empty() || ids[0] != TAZ_FIELD_NAME) {
      throw error(ErrorKind::kProtocol, "filter error: the section defines no name field");
    }
  } catch (...) {
    // A constructor that throws never runs the destructor, so the instance has to be released
    // here.
    release();
    throw;
  }
}

Stream::~Stream() { release(); }

// Closes the stream (also after a failed open, which may hold buffers) and
// frees the instance.
void Stream::release() noexcept {
  // Makes a second release harmless, as instance_ is nulled below.
  if (instance_ == nullptr) return;
  HostIo* io = this->io();
  // Resets the session because closing may still trigger callbacks. A bail-out during the close is
  // ignored so that the instance is freed regardless.
  session.begin_call();
  (void)bail_out_guarded([&] { r.stream_close(io, instance_); });
  r.free_proc(instance_);
  instance_ = nullptr;
}

// Refines the filter's result by looking at the first bytes. For a compressed source, 1F 9D alone
// is a truncated header, while the same two bytes with more after them mean damaged data or an
// unsupported header.
std::string Stream::open_failure(int32_t result) const {
  const std::span<const std::uint8_t> head = source_->file->head();
  switch (result) {
    case VW_OPEN_BAD_FILE:
      if (source_->type == kTypeTar) {
        return head.empty() ? "not a tar archive: the file is empty" : "not a tar archive";
      }
      if (!starts_compressed(head)) return "not a compressed file";
      if (head.size() < 3) return "truncated compress header";
      return "damaged compressed data or unsupported compress header";
    case VW_OPEN_NO_MEMORY:
      return "out of memory";
    case VW_OPEN_BAD_TYPE:
      return "file type " + std::to_string(source_->type) + " is not handled by the filter";
    default:
      return "the filter refused the file (result " + std::to_string(result) + ")";
  }
}

void Stream::check_file() {
  // Taking the failure also removes it from the view, so it is reported once.
  if (std::string why = view_->take_failure(); !why.empty()) throw error(ErrorKind::kFile, why);
}

void Stream::check_protocol() const {
  if (!session.protocol_error().empty()) {
    throw error(ErrorKind::kProtocol, "filter error: " + session.protocol_error());
  }
}

// Only runs the call and copies out what it reported; judging the outcome is left to
// check_extraction(). The session is reset first so that an abort from an earlier call is not
// mistaken for this one's.
Stream::Extraction Stream::extract(std::uint32_t index, HostIo* output, VwProgressFn progress,
                                   std::uint32_t context) {
  SpecialRequest request{};
  request.output = output;
  request.member_index = index;
  Extraction outcome;
  session.begin_call();
  r.do_special(io(), &request, progress, context, &outcome.result, 0, instance_);
  outcome.aborted = session.aborted();
  outcome.abort_code = session.abort_code();
  return outcome;
}

// Tests run from cause to symptom: a failed read can also show up as an abort or a bad result, and
// would otherwise be reported as damage. The caller's stop matters only when the filter did not
// finish, so a stop requested too late leaves a complete member valid.
void Stream::check_extraction(std::uint32_t index, const Extraction& outcome, bool stopped,
                              std::optional<std::uint32_t> size, std::uint64_t written) {
  const std::string member = "member " + std::to_string(index);
  check_file();
  check_protocol();
  if (outcome.aborted && outcome.abort_code == SO_ABORT_HOST_IO) {
    throw error(ErrorKind::kFile, member + ": a read or seek of the file failed");
  }
  if (outcome.aborted) throw error(ErrorKind::kDamaged, member + " cannot be reached");
  if (outcome.result != 0) {
    if (stopped) throw error(ErrorKind::kStopped, member + ": extraction stopped");
    // The filter counts a member's bytes in 32 bits and stops one chunk
    // short of the count's end rather than wrap it.
    if (written > kMaxFileSize - kLargestChunk) {
      throw error(ErrorKind::kFile, member +
                                        ": members of 4 GiB or more cannot be extracted "
                                        "(positions are 32-bit)");
    }
    throw error(ErrorKind::kDamaged, member + " is damaged or truncated");
  }
  // The filter claimed success here, so a mismatch is its own error, not damage: a listed size of
  // 100 with 60 bytes written ends up in this branch. Without a known size, nothing is compared.
  if (size && *size != written) {
    throw error(ErrorKind::kProtocol, "filter error: " + member + " has " + std::to_string(*size) +
                                          " bytes but " + std::to_string(written) +
                                          " were delivered");
  }
}

}  // namespace taz::detail
