#include "mount_readers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>

#include "text.h"

namespace taz::tool {
namespace {

// The end of a member is read through a buffer of this size.
constexpr std::size_t kTail = 4097;

}  // namespace

struct ReaderPool::Slot {
  std::unique_ptr<MemberStream> reader;
  std::uint32_t member = 0;
  File* owner = nullptr;  // none: kept after its file was closed
  bool busy = false;      // a read is using it; never evicted then
  // The archive lends its listed instance to the reader made last; one made
  // before that lists the archive again, up to its member, at its next read,
  // on an instance of its own that it keeps from then on.
  std::uint64_t born = 0;   // readers made before it, itself included
  bool own = false;         // it has read since a newer reader was made
  bool stale_read = false;  // the read under way began after a newer reader was made
};

ReaderPool::ReaderPool(Open open, ReaderLimits limits) : open_(std::move(open)), limits_(limits) {
  if (limits_.live == 0) limits_.live = 1;
  if (limits_.kept >= limits_.live) limits_.kept = limits_.live - 1;
}

ReaderPool::~ReaderPool() = default;

std::unique_ptr<ReaderPool::File> ReaderPool::open(std::uint32_t member) {
  return std::make_unique<File>(member);
}

void ReaderPool::close(std::unique_ptr<File> file) {
  std::lock_guard reading(file->reading_);
  std::lock_guard lock(mutex_);
  Slot* slot = file->slot_;
  if (slot == nullptr) return;
  auto it = slots_.begin();
  while (&*it != slot) ++it;
  if (limits_.kept == 0) {
    slots_.erase(it);
    freed_.notify_one();
    return;
  }
  slot->owner = nullptr;
  ++kept_count_;
  slots_.splice(slots_.begin(), slots_, it);
  // The oldest kept reader goes when there are too many.
  if (kept_count_ > limits_.kept) {
    for (auto back = slots_.end(); back != slots_.begin();) {
      --back;
      if (back->owner == nullptr && !back->busy) {
        slots_.erase(back);
        --kept_count_;
        freed_.notify_one();
        break;
      }
    }
  }
}

ReaderPool::Slot* ReaderPool::acquire(File& file, std::uint64_t offset) {
  std::unique_lock lock(mutex_);
  auto take = [&](std::list<Slot>::iterator it) {
    it->busy = true;
    it->stale_read = it->born != made_;
    slots_.splice(slots_.begin(), slots_, it);
    return &slots_.front();
  };
  if (file.slot_ != nullptr) {
    auto it = slots_.begin();
    while (&*it != file.slot_) ++it;
    return take(it);
  }
  // A reader kept from an earlier open of the member: best one that stands
  // at or before the offset, since it reaches the offset without a restart.
  // Only one that needs no new listing to read on: the reader made last, or
  // one with an instance of its own; a new reader borrows the archive's.
  auto best = slots_.end();
  for (auto it = slots_.begin(); it != slots_.end(); ++it) {
    if (it->owner != nullptr || it->busy || it->member != file.member) continue;
    if (it->born != made_ && !it->own) continue;
    const std::uint64_t at = it->reader->tell();
    if (best == slots_.end()) {
      best = it;
    } else {
      const std::uint64_t best_at = best->reader->tell();
      const bool fits = at <= offset;
      const bool best_fits = best_at <= offset;
      if ((fits && !best_fits) || (fits && best_fits && at > best_at)) best = it;
    }
  }
  if (best != slots_.end()) {
    best->owner = &file;
    --kept_count_;
    file.slot_ = &*best;
    return take(best);
  }
  while (slots_.size() >= limits_.live) {
    // The least recently used idle reader makes room.
    auto victim = slots_.end();
    for (auto it = slots_.end(); it != slots_.begin();) {
      --it;
      if (!it->busy) {
        victim = it;
        break;
      }
    }
    if (victim == slots_.end()) {
      freed_.wait(lock);
      continue;
    }
    if (victim->owner != nullptr) {
      victim->owner->slot_ = nullptr;
    } else {
      --kept_count_;
    }
    slots_.erase(victim);
  }
  std::unique_ptr<MemberStream> reader = open_(file.member);
  ++made_;
  slots_.push_front(Slot{std::move(reader), file.member, &file, true, made_});
  file.slot_ = &slots_.front();
  return file.slot_;
}

void ReaderPool::give_back(File& file, Slot* slot, bool usable) {
  std::lock_guard lock(mutex_);
  if (usable) {
    slot->busy = false;
    if (slot->stale_read) slot->own = true;
  } else {
    // After a failure the reader's state is not known: the next read makes
    // a new one.
    auto it = slots_.begin();
    while (&*it != slot) ++it;
    slots_.erase(it);
    file.slot_ = nullptr;
  }
  freed_.notify_one();
}

ReaderPool::ReadResult ReaderPool::read(File& file, std::uint64_t offset,
                                        std::span<std::uint8_t> out) {
  std::lock_guard reading(file.reading_);
  ReadResult result;
  Slot* slot = nullptr;
  try {
    slot = acquire(file, offset);
    MemberStream& reader = *slot->reader;
    if (reader.tell() != offset) reader.seek(offset);
    const std::uint64_t size = reader.size();
    while (result.bytes < out.size()) {
      const std::span<std::uint8_t> rest = out.subspan(result.bytes);
      const std::uint64_t at = offset + result.bytes;
      std::size_t got = 0;
      if (size != MemberStream::kUnknownSize && at < size && size - at == rest.size() &&
          rest.size() < kTail) {
        // The member's last bytes, read with room for one more: a read
        // that the member's end fills exactly leaves its extraction waiting
        // for the next read, and stopped so, the archive's instance starts
        // the next member again from its restart point (reading 2000 small
        // members in a row took ten times as long).
        std::array<std::uint8_t, kTail> tail;
        got = reader.read(std::span(tail).first(rest.size() + 1));
        std::memcpy(rest.data(), tail.data(), std::min(got, rest.size()));
        got = std::min(got, rest.size());
      } else if (size != MemberStream::kUnknownSize && at < size && size - at == rest.size()) {
        // All but the last bytes straight into the buffer.
        got = reader.read(rest.first(rest.size() - (kTail - 1)));
      } else {
        got = reader.read(rest);
      }
      if (got == 0) break;
      result.bytes += got;
    }
  } catch (const std::exception& e) {
    result.error = describe(e);
    if (slot != nullptr) give_back(file, slot, false);
    return result;
  }
  give_back(file, slot, true);
  return result;
}

std::uint64_t ReaderPool::readers_made() const {
  std::lock_guard lock(mutex_);
  return made_;
}

std::size_t ReaderPool::readers_alive() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

}  // namespace taz::tool
