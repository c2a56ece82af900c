// Reading a tar archive entry by entry. Each header's type byte hands the
// entry to the function that reads that kind (a GNU long name, a pax
// header, a sparse member, a regular member, anything else); what extension
// headers say is kept in one place for the member that follows them. The
// callers (the listing and the extraction) only decide what comes next.
#ifndef TAZ_FILTERS_TAZ_TAR_READER_H
#define TAZ_FILTERS_TAZ_TAR_READER_H

#include <stdint.h>

#include "tar_format.h"
#include "taz_proc.h"

namespace taz {

// What the extension headers before a member said about it. Each extension
// header adds what it carries; the next header that is not an extension
// header takes it all and clears it, whatever kind of entry that is.
struct PendingAttrs {
  LongName Name;
};

// What came of reading one entry.
enum EntryStep : int32_t {
  kStepMember,     // a member to list: proc->Entry holds its record and the
                   // byte source stands at its data, which is not yet passed
  kStepPassed,     // an entry that is not listed, its data passed over
  kStepEnd,        // the end-of-archive block
  kStepNotHeader,  // a block that is no header, or the input ended before one
  kStepCut,        // the input ended inside the entry's data
  kStepFailed,     // the byte source failed
};

// A walk over the entries of one call.
struct EntryWalk {
  HostIo* Io;
  PendingAttrs Pending;
  // Compressed archives: header and data blocks passed in this call.
  uint32_t BlocksPassed;
};

void BeginWalk(EntryWalk* walk, HostIo* io);

// Reads the header at the byte source's position and the entry it begins:
// extension data is read into walk->Pending, the data of an entry that is
// not listed is passed over. proc->HeaderPos is where the header lies.
EntryStep ReadEntry(EntryWalk* walk, TazProc* proc);

// Passes over the data of the member ReadEntry just gave: kStepMember when
// the byte source then stands at the next header, else kStepCut or
// kStepFailed.
EntryStep PassMemberData(EntryWalk* walk, TazProc* proc);

// Adds a member's header and data blocks to those passed in a call.
void CountBlocks(uint32_t size, uint32_t* passed);

}  // namespace taz

#endif  // TAZ_FILTERS_TAZ_TAR_READER_H
