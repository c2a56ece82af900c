// An archive opened through a filter: its listing and its members' bytes.
//
// Errors are thrown as taz::Error (see taz/errors.h); a record delivered
// before an error stays valid.
#ifndef TAZ_ARCHIVE_H
#define TAZ_ARCHIVE_H

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "taz/export.h"
#include "taz/filter.h"
#include "taz/record.h"
#include "taz/sink.h"

namespace taz {

struct OpenOptions {
  // The file type to open the file as; by default a file starting with
  // 0x1F 0x9D is kTypeCompress and anything else kTypeTar.
  std::optional<std::uint16_t> type;
  // The name the filter gives the single record of a lone compressed file;
  // by default the file's own name without its directory and a ".Z"/".z".
  std::optional<std::string> member_name;
  // Whether the archive keeps every record it delivers, for record(), find(),
  // all_records() and records(). A program that only walks the listing once
  // (list() or next(), then extract() by index) can say false: memory then
  // stays small however many members there are, and those four calls throw
  // kNotKept (records() returns nothing).
  bool keep_records = true;
  // Opens a compressed file (a .tar.Z too) as one lone stream: one member,
  // index 0, whose bytes are the whole decoded data. The filter is asked for
  // this through the option kOptionWholeStream for this open alone, whatever
  // the process-wide options say. A plain file is refused (kNotArchive,
  // "not compressed").
  bool whole_stream = false;
  // Whether the filter may read again what it has read: extract() does, for
  // a member the listing has passed. A file that cannot seek (a pipe, a
  // FIFO, standard input from either) is then copied to $TMPDIR as it is
  // read. A program that walks the listing once and extracts nothing it
  // passed (a listing, a count) can say false: such a file is then read
  // straight with nothing kept but the read buffer, and a read that would
  // go back before it fails (kFile).
  bool rewind = true;
};

// The three bytes at the start of a compressed file.
struct CompressHeader {
  unsigned max_bits = 0;    // flag byte & 0x1F
  bool block_mode = false;  // flag byte & 0x80
};

// A listing position, to go back to with Archive::restore().
struct SavePoint {
  std::array<std::uint8_t, 10> filter_data{};  // the filter's own, opaque
  std::uint32_t next_index = 0;                // index of the record that comes next
};

enum class Next { kContinue, kStop };

enum class ListingEnd {
  kStopped,   // a handler asked to stop; more records may follow
  kComplete,  // the listing has ended
};

// Called with each extraction chunk written: the filter's percentage (0 to
// 100; an estimate for a lone compressed file) and the bytes written so far.
// Return false to stop the extraction (it then fails with kStopped).
using Progress = std::function<bool(unsigned percent, std::uint64_t bytes)>;

class MemberReader;

class TAZ_API Archive {
 public:
  // Opens the file and reads the description of its listing. Throws when the
  // file cannot be read, the filter refuses it, or the filter bails out.
  Archive(const Filter& filter, const std::filesystem::path& path, OpenOptions options = {});
  // The same over data already in memory (taken over, not copied). path() is
  // then empty, messages name the data "<memory>", and a lone compressed
  // file's record is named "data" unless options say otherwise.
  static std::unique_ptr<Archive> open_memory(const Filter& filter, std::vector<std::uint8_t> bytes,
                                              OpenOptions options = {});
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  const std::filesystem::path& path() const noexcept;
  // The format the filter named at open: "Tar", "POSIX Tar", "UNIX Compress".
  const std::string& format_name() const noexcept;
  std::uint16_t type() const noexcept;  // the file type it was opened as
  bool compressed() const noexcept { return compress_header().has_value(); }
  std::optional<CompressHeader> compress_header() const noexcept;
  // True for a tar archive, false for a lone compressed file.
  bool is_tar() const noexcept { return owner_form() != OwnerForm::kNone; }
  OwnerForm owner_form() const noexcept;

  // Lists from the current position. on_record gets each record; kStop
  // ends the call after that record. on_save_point, when given, is asked at
  // each save point the filter offers (compressed archives, after enough data
  // in one call); kStop ends the call there. Returns kComplete at the end of
  // the listing (calling again then does nothing); see warning() for an
  // archive without its end-of-archive block. After the records before,
  // throws kTruncated when the data ends inside an entry or a block (the
  // file is cut short), kDamaged when a block is no valid header or the data
  // cannot be read or decoded, kTooManyMembers when the archive has more
  // members than the 16-bit member index numbers (65535), kNoMemory when the
  // filter could not record a member, and kFile when a read of the file
  // failed. Either way the members listed stay extractable (ends_listing()).
  ListingEnd list(const std::function<Next(const Record&)>& on_record,
                  const std::function<Next()>& on_save_point = {});
  // The next record, or nothing at the end of the listing.
  std::optional<Record> next();
  // Records are handed out as values (copies): the archive's own store grows
  // as the listing goes on, and a reference into it would not stay valid.
  //
  // Every record of the archive. Lists to the end when needed and leaves the
  // listing position where it was.
  std::vector<Record> all_records();
  // The record of member index, listing as far as needed (and leaving the
  // listing position as it was); throws kOutOfRange when there is none.
  Record record(std::uint32_t index);
  // The records listed so far, by index.
  std::vector<Record> records() const;
  bool listing_complete() const noexcept;
  // Empty, or what a complete listing found amiss: an archive whose data
  // ends right after a whole member, without the end-of-archive block (many
  // writers leave it out; tar reads such an archive), is complete, and this
  // says so, after the file's name as in an error's message ("a.tar: ends
  // without the end-of-archive block (5 members listed)").
  const std::string& warning() const noexcept;

  SavePoint save() const;
  void restore(const SavePoint& point);

  // Writes the bytes of member index to sink. Lists as far as needed first
  // (leaving the listing position as it was). Throws kOutOfRange for an index
  // the archive does not have, kStopped when progress returned false, kOutput
  // when the sink failed and kDamaged when the member could not be read
  // whole; the sink may then hold part of the member. Returns the number of
  // bytes written.
  std::uint64_t extract(std::uint32_t index, Sink& sink, const Progress& progress = {});
  // How far the filter has read the file: the position of its last read or
  // seek, in bytes from the start. Asked from a Progress call during the
  // extraction of a lone compressed file, over the file's size it is the part
  // decoded so far, where the filter's own percentage is an estimate.
  std::uint64_t input_position() const noexcept;

  // The first listed member named exactly name (a copy); throws kNotFound.
  Record find(const std::string& name);

  // A reader of member index's bytes (see taz/member_reader.h), listing as far
  // as needed first; throws kOutOfRange for an index the archive does not
  // have. The reader has a filter instance of its own: it may be used on
  // another thread than this Archive and other readers, and it may outlive
  // this Archive (not the Filter).
  std::unique_ptr<MemberReader> open_member(std::uint32_t index);
  // The same for the first listed member named exactly name; throws kNotFound.
  std::unique_ptr<MemberReader> open_member(const std::string& name);

 private:
  struct State;
  explicit Archive(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace taz

#endif  // TAZ_ARCHIVE_H
