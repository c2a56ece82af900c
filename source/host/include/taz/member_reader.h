// One member's bytes as a stream to read from, rather than pushed into a sink.
#ifndef TAZ_MEMBER_READER_H
#define TAZ_MEMBER_READER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "taz/export.h"
#include "taz/record.h"

namespace taz {

// Made by Archive::open_member. The reader runs the member's extraction on a
// filter instance of its own, a piece at a time as read() asks for bytes, so
// its memory stays bounded (the instance's buffers and one chunk) whatever
// the member's size. It keeps the file open and may outlive its Archive; the
// Filter must outlive it. One reader is used on one thread at a time;
// readers of one archive may be used on different threads at once.
class TAZ_API MemberReader {
 public:
  // Closing halfway stops the extraction cleanly.
  ~MemberReader();
  MemberReader(const MemberReader&) = delete;
  MemberReader& operator=(const MemberReader&) = delete;

  // Reads up to out.size() bytes at tell(); returns the count, 0 only at the
  // end (or for an empty out). Throws taz::Error (kDamaged, kTruncated,
  // kFile, ...) as Archive::extract would; bytes returned before the error
  // are the member's true bytes, and the error comes with the next call.
  std::size_t read(std::span<std::uint8_t> out);
  // The member's size from its record. A lone compressed file's record has
  // none: then it is kUnknownSize until a read has reached the end.
  static constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};
  std::uint64_t size() const noexcept;
  std::uint64_t tell() const noexcept;
  // Any offset; forward decodes and discards, backward restarts the member
  // from its restart point; past the end is allowed (read then returns 0).
  // The work is done by the next read.
  void seek(std::uint64_t offset);
  Record record() const;  // the member's record (a value)

  struct Impl;
  explicit MemberReader(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace taz

#endif  // TAZ_MEMBER_READER_H
