// The inside of a MemberReader, for Archive::open_member to make one.
#ifndef TAZ_HOST_MEMBER_READER_IMPL_H
#define TAZ_HOST_MEMBER_READER_IMPL_H

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stream.h"
#include "taz/member_reader.h"
#include "taz/record.h"

namespace taz {

struct MemberReader::Impl {
  // Opens a stream of its own on source and lists it up to member; the
  // member's size must be listed_size, as the archive listed it.
  Impl(const Filter& filter, std::shared_ptr<const detail::Source> source, std::uint32_t member,
       std::optional<std::uint32_t> listed_size);
  ~Impl();

  std::size_t read(std::span<std::uint8_t> out);

  std::shared_ptr<const detail::Source> source;
  std::unique_ptr<detail::Stream> stream;
  std::uint32_t index;
  Record record;
  std::uint64_t size = kUnknownSize;
  std::uint64_t want = 0;  // the reading position, tell()

 private:
  struct Run;  // one extraction on its fiber
  void list_to_member(std::optional<std::uint32_t> listed_size);
  std::string member_text() const;
  static void run_body(void* context);
  static int32_t output_write(HostIo* io, const void* buffer, uint32_t count, uint32_t* written);
  bool take(const std::uint8_t* bytes, std::uint32_t count);
  void stop() noexcept;
  void finish();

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
