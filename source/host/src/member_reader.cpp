#include "taz/member_reader.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>

#include "fiber.h"
#include "member_reader_impl.h"

namespace taz {

// The filter's push turned into a pull: the extraction (VwDoSpecial) runs
// on a fiber of its own. Each chunk it writes goes straight into the buffer
// the current read() was given; when that is full, the rest of the chunk is
// kept (at most one chunk, 8 KiB) and the fiber yields until the next read.
namespace {

struct Output {
  HostIo io;  // first, so the filter's output pointer is the Output's address
  MemberReader::Impl* reader;
};

}  // namespace

struct MemberReader::Impl::Run {
  Output output{};
  detail::Fiber fiber;
  detail::Stream::Extraction outcome;
  explicit Run(Impl* reader) : fiber(&Impl::run_body, reader) {
    output.io = HostIo{nullptr, nullptr, &Impl::output_write, nullptr, nullptr, nullptr, nullptr};
    output.reader = reader;
  }
};

void Lender::reclaim() {
  if (borrower == nullptr) return;
  borrower->revoke();
  borrower = nullptr;
}

MemberReader::Impl::Impl(const Filter& f, std::shared_ptr<const detail::Source> src,
                         std::uint32_t member, std::optional<std::uint32_t> size_listed,
                         std::shared_ptr<Lender> l, const Record* known)
    : filter(f),
      source(std::move(src)),
      lender(std::move(l)),
      index(member),
      listed_size(size_listed) {
  if (known != nullptr) {
    record = *known;
    std::lock_guard lock(lender->mutex);
    lender->reclaim();
    if (lender->stream != nullptr) {
      active = lender->stream;
      lender->borrower = this;
    }
  }
  if (active == nullptr) open_own_stream();
  if (record.size) size = *record.size;
}

MemberReader::Impl::~Impl() {
  {
    std::lock_guard lock(lender->mutex);
    if (lender->borrower == this) lender->reclaim();
  }
  stop();
}

void MemberReader::Impl::revoke() noexcept {
  std::lock_guard lock(mutex);
  stop();
  active = nullptr;
}

// A stream of the reader's own lists up to the member: an extraction takes
// only members listed in its open.
void MemberReader::Impl::open_own_stream() {
  if (!own) {
    auto stream = std::make_unique<detail::Stream>(filter, source);
    detail::Session& session = stream->session;
    std::optional<Record> found;
    session.on_record = [&](const Record& r) {
      if (r.index != index) return Next::kContinue;
      found = r;
      return Next::kStop;
    };
    HostIo* io = stream->io();
    VwInstance* instance = stream->instance();
    const detail::Routines& routines = stream->r;
    while (!found) {
      int32_t result = 1;
      stream->call([&] { result = routines.stream_read(io, instance); });
      stream->check_protocol();
      if (found) break;
      if (session.listing_ended() || session.aborted() || !session.stopped()) {
        throw stream->error(ErrorKind::kDamaged, member_text() + " cannot be reached");
      }
    }
    session.on_record = nullptr;
    if (found->size != listed_size) {
      throw stream->error(ErrorKind::kProtocol,
                          "filter error: " + member_text() + " lists differently on a second open");
    }
    record = std::move(*found);
    own = std::move(stream);
  }
  active = own.get();
}

std::string MemberReader::Impl::member_text() const { return "member " + std::to_string(index); }

void MemberReader::Impl::run_body(void* context) {
  auto* self = static_cast<Impl*>(context);
  self->run->outcome = self->active->extract(self->index, &self->run->output.io, nullptr, 0);
}

int32_t MemberReader::Impl::output_write(HostIo* io, const void* buffer, uint32_t count,
                                         uint32_t* written) {
  Impl* self = reinterpret_cast<Output*>(io)->reader;
  const bool taken = self->take(static_cast<const std::uint8_t*>(buffer), count);
  if (written != nullptr) *written = taken ? count : 0;
  return taken ? 0 : -1;
}

// On the fiber: the filter's chunk of count bytes at decoded offset made.
bool MemberReader::Impl::take(const std::uint8_t* bytes, std::uint32_t count) {
  if (stopping) return false;
  std::uint64_t at = made;
  made += count;
  // Bytes before the reading position are a seek forward's: dropped.
  if (want > at) {
    const std::uint64_t skip = std::min<std::uint64_t>(count, want - at);
    bytes += skip;
    count -= static_cast<std::uint32_t>(skip);
    at += skip;
  }
  const std::size_t direct = std::min<std::size_t>(count, target.size());
  if (direct > 0) {
    std::memcpy(target.data(), bytes, direct);
    target = target.subspan(direct);
    want += direct;
    delivered += direct;
  }
  carry.assign(bytes + direct, bytes + count);
  carry_used = 0;
  if (target.empty() && (direct > 0 || held() > 0)) {
    run->fiber.yield();
    if (stopping) return false;
  }
  return true;
}

// Ends the extraction under way: its next write is refused, which makes the
// filter stop and return.
void MemberReader::Impl::stop() noexcept {
  if (!run) return;
  stopping = true;
  while (run->fiber.started() && !run->fiber.finished()) run->fiber.resume();
  run.reset();
  stopping = false;
  carry.clear();
  carry_used = 0;
  made = 0;
  failure = nullptr;
}

std::size_t MemberReader::Impl::read(std::span<std::uint8_t> out) {
  std::lock_guard lock(mutex);
  if (out.empty() || want >= size) return 0;
  if (active == nullptr) open_own_stream();
  // A position before what the extraction has made and kept starts it again.
  if (want < made - held()) stop();
  std::size_t n = 0;
  // The bytes kept from the last chunk end where the extraction stands.
  if (held() > 0 && want < made) {
    const std::size_t from = carry.size() - static_cast<std::size_t>(made - want);
    n = std::min(out.size(), carry.size() - from);
    std::memcpy(out.data(), carry.data() + from, n);
    want += n;
    carry_used = from + n;
  }
  if (n == out.size()) return n;
  if (!run) {
    run = std::make_unique<Run>(this);
    made = 0;
  }
  if (!run->fiber.finished()) {
    target = out.subspan(n);
    delivered = 0;
    run->fiber.resume();
    n += delivered;
    target = {};
    if (run->fiber.finished()) finish();
  }
  if (failure && n == 0) std::rethrow_exception(failure);
  return n;
}

// The extraction has returned: its outcome judged as Archive::extract does.
void MemberReader::Impl::finish() {
  try {
    active->check_extraction(index, run->outcome, false, record.size, made);
    if (size == kUnknownSize) size = made;
  } catch (...) {
    failure = std::current_exception();
  }
}

MemberReader::MemberReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MemberReader::~MemberReader() = default;

std::size_t MemberReader::read(std::span<std::uint8_t> out) { return impl_->read(out); }
std::uint64_t MemberReader::size() const noexcept { return impl_->size; }
std::uint64_t MemberReader::tell() const noexcept { return impl_->want; }
void MemberReader::seek(std::uint64_t offset) { impl_->want = offset; }
Record MemberReader::record() const { return impl_->record; }

}  // namespace taz
