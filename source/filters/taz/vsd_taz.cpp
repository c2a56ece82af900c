// Constant data of the filter.
#include "vsd_taz.h"

namespace {

// A 16-bit value laid out in the machine's own byte order.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define TAZ_NATIVE16(v) \
  { static_cast<uint8_t>((v) >> 8), static_cast<uint8_t>((v)&0xFF) }
#else
#define TAZ_NATIVE16(v) \
  { static_cast<uint8_t>((v)&0xFF), static_cast<uint8_t>((v) >> 8) }
#endif

}  // namespace

extern "C" {

const OverlayIdRec VwZOverlayId[2] = {
    {TAZ_NATIVE16(VW_TYPE_UNIX_COMPRESS), 5, "UNIX Compress"},
    {TAZ_NATIVE16(VW_TYPE_TAR), 5, "Tar"},
};

const uint16_t ZInit[17] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F, 0x003F, 0x007F, 0x00FF,
                            0x01FF, 0x03FF, 0x07FF, 0x0FFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF};

}  // extern "C"

namespace taz {

namespace {

// The callback table keeps the slots in an order of its own: ids 1-30 first,
// then 113, 109-112, 31-35, 104, 36-75, 114, 76-103, 105-108 and 115-118.
struct SlotMap {
  uint8_t slot[SO_LAST_ID + 1];
};

constexpr SlotMap MakeSlotMap() {
  SlotMap map{};
  constexpr int kRuns[][2] = {{1, 30},  {113, 113}, {109, 112}, {31, 35},   {104, 104},
                              {36, 75}, {114, 114}, {76, 103},  {105, 108}, {115, 118}};
  int position = 0;
  for (const auto& run : kRuns) {
    for (int id = run[0]; id <= run[1]; ++id) map.slot[id] = static_cast<uint8_t>(position++);
  }
  return map;
}

constexpr SlotMap kSlotMap = MakeSlotMap();
static_assert(kSlotMap.slot[1] == 0 && kSlotMap.slot[30] == 29 && kSlotMap.slot[113] == 30 &&
                  kSlotMap.slot[104] == 40 && kSlotMap.slot[114] == 81 && kSlotMap.slot[118] == 117,
              "callback slot order");

}  // namespace

const uint8_t (&kSoSlotOfId)[SO_LAST_ID + 1] = kSlotMap.slot;

// Field 1 is the name, then size, modification time, owner and group. The
// format words are packed as (Fmt2 << 16 | Fmt4, Fmt3, Fmt5 << 16 | Fmt1).
const FieldDefinition kFieldDefinitions[5] = {
    {25, TAZ_FIELD_NAME, TAZ_FIELD_NAME, {0x00000000, 0x08000000, 0x0001000C}},
    {10, TAZ_FIELD_SIZE, TAZ_FIELD_SIZE, {0x00000000, 0x10000008, 0x0002000E}},
    {18, TAZ_FIELD_MTIME, TAZ_FIELD_MTIME, {0x00094688, 0x142B4100, 0x00010001}},
    {10, TAZ_FIELD_OWNER_ID, TAZ_FIELD_OWNER_NAME, {0x00094688, 0x00000000, 0x0001000C}},
    {10, TAZ_FIELD_GROUP_ID, TAZ_FIELD_GROUP_NAME, {0x00094688, 0x00000000, 0x0001000C}},
};

const char kSectionTitle[] = "Archive Section";
const char kPosixTarName[] = "POSIX Tar";

// The build system passes the stamp when SOURCE_DATE_EPOCH fixes it;
// otherwise the compiler's own (which also follows SOURCE_DATE_EPOCH).
#ifdef TAZ_BUILD_DATE
const char kBuildDate[] = TAZ_BUILD_DATE;
const char kBuildTime[] = TAZ_BUILD_TIME;
#else
const char kBuildDate[] = __DATE__;
const char kBuildTime[] = __TIME__;
#endif
static_assert(sizeof(kBuildDate) == 12 && sizeof(kBuildTime) == 9, "build stamp widths");

const uint8_t kZeroChunk[8192] = {};

const uint16_t kDaysPerMonth[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

}  // namespace taz
