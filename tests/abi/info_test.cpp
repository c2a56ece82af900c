// Fixed values a host reads from the filter: VwGetInfo, the build stamp, the
// file-type table and the bit masks.
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <string>

#include "abi_support.h"
#include "small_archives.h"

#if defined(__SANITIZE_ADDRESS__)
#define TAZ_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAZ_TEST_ASAN 1
#endif
#endif
#ifdef TAZ_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace taz::test {
namespace {

constexpr size_t kBufferSize = 32;
constexpr uint8_t kSentinel = 0xCC;

std::vector<uint8_t> Native16(uint16_t v) {
  std::vector<uint8_t> b(2);
  std::memcpy(b.data(), &v, 2);
  return b;
}
std::vector<uint8_t> Native32(uint32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

struct InfoCase {
  uint32_t id;
  std::vector<uint8_t> bytes;  // exactly what must be written
};

// Ids whose value is fixed; 2, 8 and 9 are checked on their own below.
std::vector<InfoCase> FixedInfoCases() {
  std::vector<uint8_t> type_ids = Native16(VW_TYPE_UNIX_COMPRESS);
  std::vector<uint8_t> tar = Native16(VW_TYPE_TAR);
  type_ids.insert(type_ids.end(), tar.begin(), tar.end());
  return {
      {1, Native16(10)},
      {3, Native16(34)},
      {4, Native16(400)},
      {5, Native16(440)},
      {6, Native16(2)},
      {7, type_ids},
      {10, Native16(0)},
      {11, Native16(0)},
      {12, Native32(0x12345678)},
      {13, Native32(0)},
      // Only the low 16 bits of the id count.
      {0x10000 + 1, Native16(10)},
      {0xFFFF0000u + 6, Native16(2)},
  };
}

// Calls VwGetInfo at an offset into a sentinel-filled buffer; returns the
// result and the buffer.
uint32_t GetInfoInto(uint32_t id, size_t offset, uint8_t (&buffer)[kBufferSize]) {
  std::memset(buffer, kSentinel, kBufferSize);
  return LoadedFilter().get_info(buffer + offset, id, nullptr);
}

// Number of bytes at offset and after that differ from the sentinel; the
// written bytes must all lie in [offset, offset + n).
void ExpectWrittenExactly(const uint8_t (&buffer)[kBufferSize], size_t offset,
                          const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < kBufferSize; ++i) {
    if (i >= offset && i < offset + bytes.size()) {
      EXPECT_EQ(buffer[i], bytes[i - offset]) << "byte " << i - offset;
    } else {
      EXPECT_EQ(buffer[i], kSentinel) << "byte " << i << " outside the value was written";
    }
  }
}

TEST(GetInfo, WritesEachFixedValueAndNothingBesideIt) {
  for (const InfoCase& c : FixedInfoCases()) {
    for (size_t offset : {0, 1, 3}) {
      SCOPED_TRACE(::testing::Message() << "id " << c.id << " offset " << offset);
      uint8_t buffer[kBufferSize];
      EXPECT_EQ(GetInfoInto(c.id, offset, buffer), 1u);
      ExpectWrittenExactly(buffer, offset, c.bytes);
    }
  }
}

TEST(GetInfo, UnknownIdsWriteNothingAndReturnZero) {
  for (uint32_t id : {0u, 14u, 15u, 0xFFFFu, 0x10000u, 0x1000Eu}) {
    SCOPED_TRACE(id);
    uint8_t buffer[kBufferSize];
    EXPECT_EQ(GetInfoInto(id, 0, buffer), 0u);
    ExpectWrittenExactly(buffer, 0, {});
  }
}

TEST(GetInfo, TypeIdsAreTheFileTypeTableInOrderCompressFirst) {
  uint8_t buffer[kBufferSize];
  ASSERT_EQ(GetInfoInto(7, 0, buffer), 1u);
  const OverlayIdRec* table = LoadedFilter().overlay;
  EXPECT_EQ(0, std::memcmp(buffer, table[0].type_id, 2));
  EXPECT_EQ(0, std::memcmp(buffer + 2, table[1].type_id, 2));
  uint16_t first;
  std::memcpy(&first, buffer, 2);
  EXPECT_EQ(first, 0x070E);
}

TEST(GetInfo, ByteOrderWordShowsTheMachinesOrder) {
  uint8_t buffer[kBufferSize];
  ASSERT_EQ(GetInfoInto(12, 0, buffer), 1u);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const uint8_t expected[4] = {0x78, 0x56, 0x34, 0x12};
#else
  const uint8_t expected[4] = {0x12, 0x34, 0x56, 0x78};
#endif
  EXPECT_EQ(0, std::memcmp(buffer, expected, 4));
}

// The stream part is what an open clears: the callback table begins right
// after it, and the user words follow the table's 118 slots.
TEST(GetInfo, StreamPartSizeIsWhereTheCallbackTableBegins) {
  uint8_t buffer[kBufferSize];
  ASSERT_EQ(GetInfoInto(2, 0, buffer), 1u);
  ExpectWrittenExactly(buffer, 0, Native16(static_cast<uint16_t>(StreamPartSize())));
  const size_t part = StreamPartSize();
  ASSERT_GT(part, 10u);

  BareInstance inst;
  auto marker = reinterpret_cast<void*>(&GetInfoInto);
  inst.Set(1, marker);
  inst.ep.set_user(0x01020304, 0x05060708, inst.proc);
  void* first_slot;
  std::memcpy(&first_slot, inst.Bytes() + part, sizeof(first_slot));
  EXPECT_EQ(first_slot, marker) << "slot of id 1 is the first after the stream part";
  uint32_t users[2];
  std::memcpy(users, inst.Bytes() + part + SO_SLOT_COUNT * sizeof(void*), sizeof(users));
  EXPECT_EQ(users[0], 0x01020304u);
  EXPECT_EQ(users[1], 0x05060708u);

  // An open clears exactly the stream part. One refused for its type keeps
  // only the file's HostIo pointer in it. The part is filled with a marker,
  // except the pointer-sized words a closed stream leaves empty: among them
  // are the blocks a stream owns, which an open releases before it clears.
  ASSERT_EQ(inst.Open(LiteralCompress(NumberedTar(3)), VW_TYPE_UNIX_COMPRESS), VW_OPEN_OK);
  inst.ep.stream_read(inst.file.get(), inst.proc);
  inst.ep.stream_close(inst.file.get(), inst.proc);
  inst.opened = false;
  for (size_t word = 0; word + sizeof(void*) <= part; word += sizeof(void*)) {
    const bool empty = std::all_of(inst.Bytes() + word, inst.Bytes() + word + sizeof(void*),
                                   [](uint8_t b) { return b == 0; });
    if (!empty) std::memset(inst.Bytes() + word, 0x5A, sizeof(void*));
  }
  for (size_t i = part / sizeof(void*) * sizeof(void*); i < part; ++i) inst.Bytes()[i] = 0x5A;
  std::vector<uint8_t> tail(inst.Bytes() + part,
                            inst.Bytes() + part + SO_SLOT_COUNT * sizeof(void*) + 8);
  ASSERT_EQ(inst.Open(std::vector<uint8_t>(1024, 0), 0x0700), VW_OPEN_BAD_TYPE);
  std::vector<uint8_t> io_bytes(sizeof(void*));
  HostIo* io = inst.file.get();
  std::memcpy(io_bytes.data(), &io, sizeof(io));
  size_t non_zero = 0;
  for (size_t i = 0; i < part; ++i) non_zero += inst.Bytes()[i] != 0;
  EXPECT_LE(non_zero, sizeof(void*));
  auto found = std::search(inst.Bytes(), inst.Bytes() + part, io_bytes.begin(), io_bytes.end());
  EXPECT_NE(found, inst.Bytes() + part) << "the HostIo pointer is kept";
  EXPECT_EQ(0, std::memcmp(tail.data(), inst.Bytes() + part, tail.size()))
      << "callback table and user words are not part of what the open clears";
}

// --- build stamp

bool IsMonth(const std::string& m) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (const char* k : kMonths) {
    if (m == k) return true;
  }
  return false;
}

std::string Stamp(uint32_t id, size_t* written) {
  uint8_t buffer[kBufferSize];
  EXPECT_EQ(GetInfoInto(id, 0, buffer), 1u);
  size_t n = kBufferSize;
  while (n > 0 && buffer[n - 1] == kSentinel) --n;
  *written = n;
  return std::string(reinterpret_cast<char*>(buffer), n);
}

TEST(BuildStamp, DateIsElevenCharactersInTheCompilersDateForm) {
  size_t written = 0;
  std::string date = Stamp(8, &written);
  ASSERT_EQ(written, 12u) << "11 characters and the NUL";
  ASSERT_EQ(date[11], '\0');
  EXPECT_TRUE(IsMonth(date.substr(0, 3))) << date;
  EXPECT_EQ(date[3], ' ');
  // A day below 10 is padded with a blank, not a zero.
  EXPECT_TRUE(date[4] == ' ' || (date[4] >= '1' && date[4] <= '3')) << date;
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(date[5]))) << date;
  int day = (date[4] == ' ' ? 0 : date[4] - '0') * 10 + (date[5] - '0');
  EXPECT_GE(day, 1);
  EXPECT_LE(day, 31);
  EXPECT_EQ(date[6], ' ');
  for (int i = 7; i < 11; ++i) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(date[i])));
}

TEST(BuildStamp, TimeIsHoursMinutesSecondsOnTheTwentyFourHourClock) {
  size_t written = 0;
  std::string time = Stamp(9, &written);
  ASSERT_EQ(written, 9u) << "8 characters and the NUL";
  ASSERT_EQ(time[8], '\0');
  EXPECT_EQ(time[2], ':');
  EXPECT_EQ(time[5], ':');
  for (int i : {0, 1, 3, 4, 6, 7}) {
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(time[i]))) << time;
  }
  EXPECT_LE(std::stoi(time.substr(0, 2)), 23);
  EXPECT_LE(std::stoi(time.substr(3, 2)), 59);
  EXPECT_LE(std::stoi(time.substr(6, 2)), 60);
}

#ifdef TAZ_TEST_SOURCE_DATE_EPOCH
TEST(BuildStamp, FollowsSourceDateEpoch) {
  const std::time_t epoch = static_cast<std::time_t>(TAZ_TEST_SOURCE_DATE_EPOCH);
  std::tm utc{};
  gmtime_r(&epoch, &utc);
  char date[16], time[16];
  std::strftime(date, sizeof(date), "%b %e %Y", &utc);
  std::strftime(time, sizeof(time), "%H:%M:%S", &utc);
  size_t written = 0;
  EXPECT_EQ(Stamp(8, &written), std::string(date, 11) + '\0');
  EXPECT_EQ(Stamp(9, &written), std::string(time, 8) + '\0');
}
#endif

// --- exported data

// Size of an exported object as the library's symbol table records it.
size_t SymbolSize(const void* address) {
  Dl_info info{};
  void* entry = nullptr;
  if (dladdr1(address, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr) return 0;
  size_t size = static_cast<const ElfW(Sym)*>(entry)->st_size;
#ifdef TAZ_TEST_ASAN
  // Some AddressSanitizer builds count an object's trailing redzone in its
  // symbol: the object ends where the poisoned bytes begin.
  const char* bytes = static_cast<const char*>(address);
  while (size > 0 && __asan_address_is_poisoned(bytes + size - 1)) --size;
#endif
  return size;
}

TEST(FileTypeTable, HoldsExactlyTwoRecordsOf44Bytes) {
  const OverlayIdRec* table = LoadedFilter().overlay;
  EXPECT_EQ(SymbolSize(table), 88u) << "two records, no terminating record";

  struct Want {
    uint16_t type_id;
    const char* name;
  } want[2] = {{0x070E, "UNIX Compress"}, {0x070F, "Tar"}};
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(table);
  for (int r = 0; r < 2; ++r) {
    SCOPED_TRACE(r);
    const uint8_t* rec = bytes + 44 * r;
    uint16_t type_id;
    std::memcpy(&type_id, rec, 2);
    EXPECT_EQ(type_id, want[r].type_id) << "native byte order";
    EXPECT_EQ(rec[2], 5);
    const size_t len = std::strlen(want[r].name);
    EXPECT_EQ(0, std::memcmp(rec + 3, want[r].name, len));
    for (size_t i = 3 + len; i < 44; ++i) EXPECT_EQ(rec[i], 0) << "name byte " << i - 3;
  }
}

TEST(BitMasks, EntryNHoldsTheLowNBitsSet) {
  const uint16_t* masks = LoadedFilter().zinit;
  EXPECT_EQ(SymbolSize(masks), 17 * sizeof(uint16_t));
  for (unsigned n = 0; n <= 16; ++n) {
    EXPECT_EQ(masks[n], static_cast<uint16_t>((1u << n) - 1)) << n;
  }
}

}  // namespace
}  // namespace taz::test
