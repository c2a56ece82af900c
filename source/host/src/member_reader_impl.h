// The inside of a MemberReader, for Archive::open_member to make one.
#ifndef TAZ_HOST_MEMBER_READER_IMPL_H
#define TAZ_HOST_MEMBER_READER_IMPL_H

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stream.h"
#include "taz/member_reader.h"
#include "taz/record.h"

namespace taz {

// An Archive's own stream has listed its members: a reader that extracts
// through it needs no listing of its own, which for a compressed archive
// means decoding everything up to the member's end once more. So the Archive
// lends its stream to the newest reader of its members, and takes it back
// (ending the extraction under way on it) before its own next use of it and
// when a newer reader comes; a reader that has lost it opens a stream of its
// own at its next read and goes on from where it was.
struct Lender {
  std::mutex mutex;                  // taken before any reader's own
  detail::Stream* stream = nullptr;  // null once the Archive is gone
  MemberReader::Impl* borrower = nullptr;
  // Takes the stream back from its borrower. With mutex held.
  void reclaim();
};

struct MemberReader::Impl {
  // A reader of member, whose size must be listed_size as the archive
  // listed it. With its record known (the archive keeps its records) the
  // reader borrows the archive's stream; otherwise, or once the stream is
  // taken back, it opens a stream of its own on source and lists it up to
  // the member.
  Impl(const Filter& filter, std::shared_ptr<const detail::Source> source, std::uint32_t member,
       std::optional<std::uint32_t> listed_size, std::shared_ptr<Lender> lender,
       const Record* known);
  ~Impl();

  std::size_t read(std::span<std::uint8_t> out);
  // The archive takes its stream back: the extraction under way on it ends.
  // With the lender's mutex held.
  void revoke() noexcept;

  const Filter& filter;
  std::shared_ptr<const detail::Source> source;
  std::shared_ptr<Lender> lender;
  std::uint32_t index;
  std::optional<std::uint32_t> listed_size;
  Record record;
  std::uint64_t size = kUnknownSize;
  std::uint64_t want = 0;  // the reading position, tell()

 private:
  struct Run;  // one extraction on its fiber
  void open_own_stream();
  std::string member_text() const;
  static void run_body(void* context);
  static int32_t output_write(HostIo* io, const void* buffer, uint32_t count, uint32_t* written);
  bool take(const std::uint8_t* bytes, std::uint32_t count);
  void stop() noexcept;
  void finish();

  std::mutex mutex;                  // held while the reader is used, and while it is revoked
  detail::Stream* active = nullptr;  // the stream extractions run on: own or borrowed
  std::unique_ptr<detail::Stream> own;
  std::unique_ptr<Run> run;
  std::uint64_t made = 0;  // bytes the extraction under way has written
  // The end of the last chunk, which the read it came in had no room for:
  // carry[carry_used..] are the bytes just before made, not yet read.
  std::vector<std::uint8_t> carry;
  std::size_t carry_used = 0;
  std::size_t held() const noexcept { return carry.size() - carry_used; }
  std::span<std::uint8_t> target;  // where the fiber puts bytes for the read under way
  std::size_t delivered = 0;       // bytes it put there
  bool stopping = false;
  std::exception_ptr failure;  // why the finished extraction failed
};

}  // namespace taz

#endif  // TAZ_HOST_MEMBER_READER_IMPL_H
