// Constant data of the filter: exported tables and the fixed values the
// stream calls hand to the host. Nothing here is ever written.
#ifndef TAZ_FILTERS_TAZ_VSD_TAZ_H
#define TAZ_FILTERS_TAZ_VSD_TAZ_H

#include <stdint.h>

#include "host_interface.h"

extern "C" {
// The two file types the filter handles, read directly by the host.
VW_EXPORT extern const OverlayIdRec VwZOverlayId[2];
// Bit masks: entry n holds (1 << n) - 1.
VW_EXPORT extern const uint16_t ZInit[17];
}

namespace taz {

// Position of each callback id's slot in the instance's callback table,
// indexed by id (entry 0 unused).
extern const uint8_t (&kSoSlotOfId)[SO_LAST_ID + 1];

// One field of the archive section as the section header defines it.
struct FieldDefinition {
  uint32_t width;
  uint32_t field_id_old;    // id for an old tar archive (and a lone compressed file)
  uint32_t field_id_posix;  // id for a POSIX tar archive
  uint32_t format[3];       // the three words handed to SOFieldFormat
};
extern const FieldDefinition kFieldDefinitions[5];

extern const char kSectionTitle[];
extern const char kPosixTarName[];
extern const char kBuildDate[12];  // 11 characters, as the C __DATE__ macro writes it
extern const char kBuildTime[9];   // "HH:MM:SS"

// A chunk of zero bytes: the holes of sparse members are written from it.
extern const uint8_t kZeroChunk[8192];

// Days of each month, [0] common years, [1] leap years.
extern const uint16_t kDaysPerMonth[2][12];

}  // namespace taz

#endif  // TAZ_FILTERS_TAZ_VSD_TAZ_H
