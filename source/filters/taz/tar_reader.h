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
  PaxFields Pax;
  PaxSparse Sparse;
};

// The sparse forms a member may come in (see sparse_map.h).
enum SparseForm : uint8_t {
  kNotSparse,
  kSparseOldGnu,  // type 'S': the map in the header and in extension blocks after it
  kSparsePax0,    // pax 0.0 or 0.1: the map in the pax records
  kSparsePax1,    // pax 1.0: the map in the first blocks of the member's data
};

// What came of reading one entry.
enum EntryStep : int32_t {
  kStepMember,      // a member to list: proc->Entry holds its record and the
                    // byte source stands at its data, which is not yet passed
  kStepPassed,      // an entry that is not listed, its data passed over
  kStepEnd,         // the end-of-archive block
  kStepNotHeader,   // a block that is no header, or the input ended inside one
  kStepNoEndBlock,  // the input ended where the next header would begin
  kStepCut,         // the input ended inside the entry's data
  kStepFailed,      // the byte source failed
  kStepDamaged,     // a member whose sparse map or real size is not sound, or
                    // whose pax size is no valid size
};

// A walk over the entries of one call.
struct EntryWalk {
  HostIo* Io;
  PendingAttrs Pending;
  // Compressed archives: header and data blocks passed in this call.
  uint32_t BlocksPassed;
  // Where the entry read last begins: its first extension header, or its
  // own header when it has none. An extraction reads the member from here.
  StreamPos ChainPos;
  uint8_t InChain;  // the entry read last was an extension header
  // The member ReadEntry gave: its form, the bytes of its data still to be
  // read (for a sparse member, the stored stretches after its map), and its
  // map as far as it was read.
  uint8_t Sparse;
  uint32_t DataLeft;
  SparseSink Map;
};

void BeginWalk(EntryWalk* walk, HostIo* io);
// Makes the walk keep the map entries of the member it reads in cache:
// the first skip entries are passed over, then up to capacity are kept.
void KeepSparseEntries(EntryWalk* walk, SparseExtent* cache, uint32_t capacity, uint32_t skip);

// Reads the header at the byte source's position and the entry it begins:
// extension data is read into walk->Pending, the data of an entry that is
// not listed is passed over. proc->HeaderPos is where the header lies.
EntryStep ReadEntry(EntryWalk* walk, TazProc* proc);

// Reads entries from the byte source's position up to the member their
// extension headers belong to: kStepMember, or why there is none there.
EntryStep ReadChain(EntryWalk* walk, TazProc* proc);

// Passes over the data of the member ReadEntry just gave: kStepMember when
// the byte source then stands at the next header, else kStepCut or
// kStepFailed.
EntryStep PassMemberData(EntryWalk* walk, TazProc* proc);

// Adds a member's header and data blocks to those passed in a call.
void CountBlocks(uint32_t size, uint32_t* passed);

}  // namespace taz

#endif  // TAZ_FILTERS_TAZ_TAR_READER_H
