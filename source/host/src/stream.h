// One filter instance open on a file, and what every instance open on the
// same file shares.
#ifndef TAZ_HOST_STREAM_H
#define TAZ_HOST_STREAM_H

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bail_out.h"
#include "host_interface.h"
#include "routines.h"
#include "session.h"
#include "taz/errors.h"
#include "taz/file_io.h"
#include "taz/filter.h"
#include "watched_io.h"

namespace taz::detail {

// The file and how it is opened: held by the Archive and by every reader of
// its members, so that a reader goes on after its Archive is gone.
struct Source {
  std::filesystem::path path;
  std::string name;  // the path as given, for messages
  std::unique_ptr<FileIo> file;
  std::uint16_t type = 0;
  std::string member_name;    // the name a lone compressed file's record gets
  bool whole_stream = false;  // a compressed file opened as one lone stream

  Error error(ErrorKind kind, const std::string& what) const {
    return Error(kind, name + ": " + what);
  }
};

// A filter instance with the stream open on its own view of the source: its
// own file position, so that instances of one file run on different threads
// at once. The constructor opens the stream and reads the section; it throws
// taz::Error when the filter refuses the file or gives up.
class Stream {
 public:
  Stream(const Filter& filter, std::shared_ptr<const Source> source);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  const Routines& r;
  const Source& source() const noexcept { return *source_; }
  VwInstance* instance() const noexcept { return instance_; }
  HostIo* io() noexcept { return &watched_.io; }
  WatchedIo& watched() noexcept { return watched_; }
  std::uint64_t position() const noexcept { return view_->position(); }
  const std::string& format_name() const noexcept { return format_name_; }
  Session session;

  Error error(ErrorKind kind, const std::string& what) const { return source_->error(kind, what); }

  // Runs one entry point call, turning a bail-out into an error, and a read
  // of the file that failed into the file's own error.
  template <typename F>
  void call(F&& body) {
    session.begin_call();
    if (std::optional<std::uint32_t> code = bail_out_guarded(body)) {
      throw error(ErrorKind::kBailedOut, bail_out_message(*code));
    }
    check_file();
  }
  // Throws the file's error when one of its reads failed since the last call.
  void check_file();
  // Throws kProtocol when the filter broke the calling conventions.
  void check_protocol() const;

  // Writes member index to output (a HostIo whose slot 2 is called) through
  // VwDoSpecial. Not through call(): this runs on any stack and never bails
  // out (the filter bails out only at an open). The outcome, to be judged by
  // check_extraction.
  struct Extraction {
    std::uint16_t result = 1;
    bool aborted = false;
    std::uint32_t abort_code = 0;  // SO_ABORT_*, when aborted
  };
  Extraction extract(std::uint32_t index, HostIo* output, VwProgressFn progress,
                     std::uint32_t context);
  // Throws what an extraction's outcome means: kDamaged for a member that
  // could not be reached or read whole, kStopped when stopped was asked,
  // kFile for a failed read of the file; kProtocol when written differs from
  // the size the record gave.
  void check_extraction(std::uint32_t index, const Extraction& outcome, bool stopped,
                        std::optional<std::uint32_t> size, std::uint64_t written);

  static std::string bail_out_message(std::uint32_t code);

 private:
  std::string open_failure(int32_t result) const;
  void release() noexcept;

  std::shared_ptr<const Source> source_;
  std::unique_ptr<FileIo::View> view_;
  WatchedIo watched_;
  VwInstance* instance_ = nullptr;
  std::string format_name_;
};

}  // namespace taz::detail

#endif  // TAZ_HOST_STREAM_H
