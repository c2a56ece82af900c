/*
 * Opens an archive through the filter, then lists, looks up and extracts its members. Archive
 * passes its work to State, which owns the stream and lends it to member readers through a Lender,
 * so the stream is reclaimed before it is used to list, save, restore or extract. Two positions
 * matter: the caller's listing position and the frontier, which follows the last record known.
 * Lookups by index or name list on from the frontier into the cache, then put the caller's
 * position back. State::open() has to run first, since it creates the stream.
 */
#include "taz/archive.h"

#include <cstring>
#include <mutex>

#include "bail_out.h"
#include "host_interface.h"
#include "listing_end.h"
#include "member_reader_impl.h"
#include "record_cache.h"
#include "routines.h"
#include "session.h"
#include "sink_output.h"
#include "stream.h"
#include "taz/errors.h"
#include "taz/file_io.h"

namespace taz {
namespace {

constexpr std::uint8_t kCompressMagic[2] = {0x1F, 0x9D};
constexpr const char* kTooLargeText =
    "files of 4 GiB or more cannot be read (positions are 32-bit)";

// Looks at the two magic bytes alone. Anything else counts as tar, an empty or one-byte head
// included, so that answer is a default and proves nothing about the content.
std::uint16_t identify(std::span<const std::uint8_t> bytes) {
  const bool compressed =
      bytes.size() >= 2 && bytes[0] == kCompressMagic[0] && bytes[1] == kCompressMagic[1];
  return compressed ? kTypeCompress : kTypeTar;
}

// Drops the directory and a closing ".Z" or ".z": "dir/notes.txt.Z" gives "notes.txt". A file
// called just ".Z" keeps its name, as cutting it would leave nothing.
std::string default_member_name(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.size() > 2 && (name.ends_with(".Z") || name.ends_with(".z"))) {
    name.resize(name.size() - 2);
  }
  return name;
}

}  // namespace

// What an open archive holds between calls. complete and damage belong to the caller's listing
// position; the three frontier fields belong to the furthest listing and change together, in
// note_frontier(). source and lender are shared pointers because open_member() hands both to
// readers.
struct Archive::State {
  const Filter& filter;
  std::shared_ptr<detail::Source> source;
  std::unique_ptr<detail::Stream> stream;
  std::shared_ptr<Lender> lender = std::make_shared<Lender>();
  std::string format_name;
  std::optional<CompressHeader> compress_header;
  OwnerForm owner_form = OwnerForm::kNone;
  detail::RecordCache cache;
  bool complete = false;  // the listing at the current position has ended
  // Why it ended early, when it did.
  using Failure = detail::Failure;
  std::optional<Failure> damage;
  // Set when the listing ended without the end-of-archive block, the
  // archive being complete all the same.
  std::string warning;
  SavePoint frontier;
  bool frontier_end = false;
  std::optional<Failure> frontier_damage;

  State(const Filter& f, const std::filesystem::path& p, std::unique_ptr<FileIo> file,
        std::string name)
      : filter(f), source(std::make_shared<detail::Source>()) {
    source->path = p;
    source->name = std::move(name);
    source->file = std::move(file);
  }

  const detail::Routines& r() const noexcept { return stream->r; }
  detail::Session& session() noexcept { return stream->session; }
  const detail::Session& session() const noexcept { return stream->session; }
  VwInstance* instance() const noexcept { return stream->instance(); }
  detail::WatchedIo& watched_io() noexcept { return stream->watched(); }
  const detail::WatchedIo& watched_io() const noexcept { return stream->watched(); }

  Error error(ErrorKind kind, const std::string& what) const { return source->error(kind, what); }
  Error error(const Failure& failure) const { return error(failure.kind, failure.what); }

  template <typename F>
  void call(F&& body) {
    stream->call(std::forward<F>(body));
  }
  void check_protocol() const { stream->check_protocol(); }

  void open(const OpenOptions& options, const std::string& default_member) {
    cache = detail::RecordCache(options.keep_records);
    const std::span<const std::uint8_t> head = source->file->head();
    // A type given by the caller wins over the magic bytes, and the whole_stream check then goes
    // by the type chosen, not by the content.
    source->type = options.type ? *options.type : identify(head);
    if (options.whole_stream && source->type != kTypeCompress) {
      throw error(ErrorKind::kNotArchive, "not compressed");
    }
    source->whole_stream = options.whole_stream;
    source->member_name = options.member_name ? *options.member_name : default_member;
    // type, whole_stream and member_name are set above so that they are in place when the stream
    // is built on source.
    stream = std::make_unique<detail::Stream>(filter, source);
    lender->stream = stream.get();
    format_name = stream->format_name();
    if (source->type == kTypeCompress && head.size() >= 3) {
      // The third byte of a .Z file holds the largest code width in its low five bits and the
      // block mode flag in its top bit: 0x90 gives 16 and true.
      const std::uint8_t flags = head[2];
      compress_header = CompressHeader{flags & 0x1Fu, (flags & 0x80u) != 0};
    }
    // The start of the listing, with no record known yet, from which the first look-ahead sets
    // out. save() goes through both the stream and the lender, so this has to follow them.
    frontier = save();
    for (std::uint32_t id : session().field_ids()) {
      if (id == TAZ_FIELD_OWNER_NAME) owner_form = OwnerForm::kNames;
      if (id == TAZ_FIELD_OWNER_ID) owner_form = OwnerForm::kIds;
    }
  }

  // Before each use of the stream: a reader may have borrowed it.
  void reclaim() const {
    std::lock_guard lock(lender->mutex);
    lender->reclaim();
  }

  // Readers were given a share of lender, which can outlive this State. The stream is taken back
  // while it still exists, and its pointer is cleared under the same lock so that none is left to
  // a stream that is gone.
  ~State() {
    std::lock_guard lock(lender->mutex);
    lender->reclaim();
    lender->stream = nullptr;
  }

  // Makes one listing call from the current position and judges its outcome afterwards. Once the
  // listing has ended, a further call does not reach the filter: it returns kComplete or throws
  // the same damage again, until restore() moves the position.
  ListingEnd list(const std::function<Next(const Record&)>& on_record,
                  const std::function<Next()>& on_save_point) {
    reclaim();
    if (complete) {
      if (damage) throw error(*damage);
      return ListingEnd::kComplete;
    }
    session().on_record = [&](const Record& record) {
      // The record is cached before the handler runs, so that enough() in list_ahead() already
      // counts it.
      cache.add(record);
      return on_record ? on_record(record) : Next::kContinue;
    };
    session().on_save_point = on_save_point;
    // Starts as non-zero so that a call which ends without assigning it is not taken for one that
    // returned 0.
    int32_t result = 1;
    HostIo* io = stream->io();
    VwInstance* instance = this->instance();
    const detail::Routines& routines = r();
    watched_io().reset();
    call([&] { result = routines.stream_read(io, instance); });
    // The record handler refers to this call's arguments, so it must not stay behind in the
    // session.
    session().on_record = nullptr;
    session().on_save_point = nullptr;

    if (session().listing_ended() && result != 0) {
      detail::Ending ending =
          detail::judge_end(session(), watched_io(), compressed(), source->file->size());
      damage = std::move(ending.failure);
      if (!ending.warning.empty()) warning = source->name + ": " + ending.warning;
    }
    // The end is noted, and the frontier moved, before the checks below can throw. A damaged
    // archive thus keeps its end and its damage on record for later lookups.
    if (session().listing_ended()) complete = true;
    note_frontier();

    // The order decides which cause is reported when several hold: an exception from a handler
    // goes ahead of an abort, and an abort ahead of damage.
    if (session().handler_error()) std::rethrow_exception(session().handler_error());
    check_protocol();
    if (session().aborted()) throw error(aborted_failure());
    if (damage) throw error(*damage);
    if (complete) return ListingEnd::kComplete;
    if (session().stopped()) return ListingEnd::kStopped;
    throw error(ErrorKind::kProtocol, "filter error: the listing call returned " +
                                          std::to_string(result) +
                                          " without ending or being stopped");
  }

  // The filter aborted the listing call.
  Failure aborted_failure() {
    const std::uint32_t code = session().abort_code();
    // The filter passes over no data whose end a 32-bit position cannot
    // name. A regular file that long is refused at open; a pipe can only be
    // measured here.
    if ((code == SO_ABORT_HOST_IO || code == SO_ABORT_PAST_LIMIT) && !compressed() &&
        source->file->streamed() && source->file->exceeds_limit()) {
      return {ErrorKind::kFile, std::string(kTooLargeText) + " (" +
                                    std::to_string(session().next_index) + " members listed)"};
    }
    return detail::judge_abort(session());
  }

  bool compressed() const noexcept { return compress_header.has_value(); }

  // The frontier is the listing position after the last record known: where
  // listing ahead goes on from, so that looking ahead never lists a record
  // twice.
  void note_frontier() {
    // After a restore() to an earlier point the position lies behind what is known: with 10
    // records known, listing one from index 4 gives next_index 5, and the frontier stays at 10.
    if (session().next_index != cache.known()) return;
    frontier = save();
    frontier_end = complete;
    frontier_damage = damage;
  }

  // A position is the filter's own data together with next_index. Both have to be taken at the
  // same moment, or records listed after a restore() would be numbered wrongly.
  SavePoint save() const {
    reclaim();
    SavePoint point;
    r().get_data(point.filter_data.data(), instance());
    point.next_index = session().next_index;
    return point;
  }

  // Clears complete and damage, as they described the position being left, so the next list() asks
  // the filter again. The frontier and the cache stay as they are.
  void restore(const SavePoint& point) {
    reclaim();
    r().set_data(point.filter_data.data(), instance());
    session().next_index = point.next_index;
    complete = false;
    damage.reset();
  }

  // Lists on from the frontier until enough() holds (it is asked after each
  // new record) or the listing ends, then puts the listing back where the
  // caller had it.
  void list_ahead(const std::function<bool()>& enough) {
    // Nothing is touched when the cache already has the answer or the frontier is at the end.
    // Damage found by an earlier listing is therefore not thrown from here.
    if (enough() || frontier_end) return;
    const SavePoint here = save();
    // restore() clears these two, so they are kept apart from the save point and set again by
    // put_back.
    const bool was_complete = complete;
    const std::optional<Failure> was_damage = damage;
    auto put_back = [&] {
      restore(here);
      complete = was_complete;
      damage = was_damage;
    };
    restore(frontier);
    try {
      list([&](const Record&) { return enough() ? Next::kStop : Next::kContinue; }, {});
    } catch (...) {
      // A failed look-ahead must not move the caller's listing either. The frontier keeps whatever
      // progress list() noted.
      put_back();
      throw;
    }
    put_back();
  }

  // Lists as far as member index; a member before a damaged part of the
  // archive is still there.
  void reach(std::uint32_t index) {
    // An error that ends the listing is dropped when the member wanted was recorded before it;
    // other errors go on to the caller.
    try {
      list_ahead([&] { return index < cache.known(); });
    } catch (const Error& e) {
      if (!taz::ends_listing(e.kind()) || index >= cache.known()) throw;
    }
    // Indexes start at 0, so with 5 members the last is 4, and asking for 5 ends here.
    if (index >= cache.known()) {
      throw error(ErrorKind::kOutOfRange, "member " + std::to_string(index) + " out of range (" +
                                              std::to_string(cache.known()) + " members)");
    }
  }

  void require_kept() const {
    if (!cache.kept()) throw error(ErrorKind::kNotKept, "the archive does not keep its records");
  }

  const Record& record_at(std::uint32_t index) {
    require_kept();
    reach(index);
    return cache.records()[index];
  }

  std::unique_ptr<MemberReader> open_member(std::uint32_t index) {
    reach(index);
    // Without kept records the reader gets a null pointer here, but still the member's size, which
    // the cache is asked for in both cases.
    const Record* known = cache.kept() ? &cache.records()[index] : nullptr;
    return std::make_unique<MemberReader>(std::make_unique<MemberReader::Impl>(
        filter, source, index, cache.size(index), lender, known));
  }

  std::uint64_t extract(std::uint32_t index, Sink& sink, const Progress& progress) {
    // reach() may list ahead on the same stream, so it has to be done before the extraction
    // starts.
    reach(index);
    reclaim();
    detail::SinkOutput output(sink, progress, &watched_io());
    detail::Stream::Extraction outcome;
    detail::Stream& s = *stream;
    try {
      call([&] {
        outcome =
            s.extract(index, output.io(), detail::SinkOutput::progress_routine(), output.handle());
      });
    } catch (...) {
      // The sink may still hold a span of lent bytes, so the loan is ended on this path too before
      // the exception leaves.
      output.end_loan();
      throw;
    }
    // What the filter lent is the sink's to deliver before anything else
    // reaches the filter.
    output.end_loan();
    // The sink's own error comes before the check of the outcome, so the caller learns the cause
    // rather than its effect on the extraction.
    if (output.error()) std::rethrow_exception(output.error());
    stream->check_extraction(index, outcome, output.stopped(), cache.size(index), output.written());
    // Reached only when nothing above has thrown, so a failed extraction leaves the sink
    // unfinished.
    sink.finish();
    return output.written();
  }
};

Archive::Archive(const Filter& filter, const std::filesystem::path& path, OpenOptions options)
    : state_(std::make_unique<State>(
          filter, path,
          std::make_unique<FileIo>(
              path, options.rewind ? FileIo::Rewind::kAllowed : FileIo::Rewind::kNone),
          path.string())) {
  state_->open(options, default_member_name(path));
}

Archive::Archive(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<Archive> Archive::open_memory(const Filter& filter, std::vector<std::uint8_t> bytes,
                                              OpenOptions options) {
  auto state = std::make_unique<State>(filter, std::filesystem::path(),
                                       std::make_unique<FileIo>(std::move(bytes)), "<memory>");
  state->open(options, "data");
  return std::unique_ptr<Archive>(new Archive(std::move(state)));
}

Archive::~Archive() = default;

const std::filesystem::path& Archive::path() const noexcept { return state_->source->path; }
const std::string& Archive::format_name() const noexcept { return state_->format_name; }
std::uint16_t Archive::type() const noexcept { return state_->source->type; }
std::optional<CompressHeader> Archive::compress_header() const noexcept {
  return state_->compress_header;
}
OwnerForm Archive::owner_form() const noexcept { return state_->owner_form; }

ListingEnd Archive::list(const std::function<Next(const Record&)>& on_record,
                         const std::function<Next()>& on_save_point) {
  return state_->list(on_record, on_save_point);
}

std::optional<Record> Archive::next() {
  std::optional<Record> found;
  // Stopping at the first record makes each call move the listing on by one. At the end no handler
  // runs and the result is empty.
  state_->list(
      [&](const Record& record) {
        found = record;
        return Next::kStop;
      },
      {});
  return found;
}

std::vector<Record> Archive::all_records() {
  state_->require_kept();
  // Never satisfied, so this lists to the end. Damage met on the way is thrown by list_ahead();
  // damage met by an earlier listing makes it return at once, hence the check that follows.
  state_->list_ahead([] { return false; });
  if (state_->frontier_damage) throw state_->error(*state_->frontier_damage);
  return state_->cache.records();
}

Record Archive::record(std::uint32_t index) { return state_->record_at(index); }

// Just the records cached so far: unlike all_records(), this neither lists ahead nor requires that
// records are kept.
std::vector<Record> Archive::records() const { return state_->cache.records(); }
bool Archive::listing_complete() const noexcept { return state_->complete; }
const std::string& Archive::warning() const noexcept { return state_->warning; }

SavePoint Archive::save() const { return state_->save(); }
void Archive::restore(const SavePoint& point) { state_->restore(point); }

std::uint64_t Archive::extract(std::uint32_t index, Sink& sink, const Progress& progress) {
  return state_->extract(index, sink, progress);
}

std::uint64_t Archive::input_position() const noexcept { return state_->stream->position(); }

Record Archive::find(const std::string& name) {
  state_->require_kept();
  const std::vector<Record>& records = state_->cache.records();
  // scan() is asked again after each new record and goes on from here, so no record is compared
  // twice. The hit is an index because a growing vector may move its elements. Of several members
  // with one name the first wins: in a, b, a the name a gives 0.
  std::size_t scanned = 0;
  std::optional<std::size_t> hit;
  auto scan = [&] {
    for (; !hit && scanned < records.size(); ++scanned) {
      if (records[scanned].name == name) hit = scanned;
    }
    return hit.has_value();
  };
  state_->list_ahead(scan);
  if (hit) return records[*hit];
  throw state_->error(ErrorKind::kNotFound, "no member named '" + name + "'");
}

std::unique_ptr<MemberReader> Archive::open_member(std::uint32_t index) {
  return state_->open_member(index);
}

std::unique_ptr<MemberReader> Archive::open_member(const std::string& name) {
  return state_->open_member(find(name).index);
}

}  // namespace taz
