// Errors of the host library.
//
// Every failure of the API is reported by throwing taz::Error; nothing returns
// a status code. The message is meant for a person and, wherever a file is
// involved, starts with that file's name ("a.tar.Z: member 9 out of range (8
// members)"), so a program can print "taz: " + what() as it stands. kind()
// lets a program tell the causes apart without parsing the text.
#ifndef TAZ_ERRORS_H
#define TAZ_ERRORS_H

#include <stdexcept>
#include <string>

#include "taz/export.h"

namespace taz {

enum class ErrorKind {
  kLoad,            // the filter library cannot be loaded or lacks an entry point
  kFile,            // the file cannot be opened, mapped or read, or is too large
  kNotArchive,      // the file is not a tar archive or compressed file
  kDamaged,         // the data turned out damaged: a block that is no header, undecodable data
  kTruncated,       // the data ends before the end-of-archive block: the file may be cut short
  kTooManyMembers,  // more members than the 16-bit member index numbers; the first
                    // 65535 are listed and extractable
  kOutOfRange,      // no member with that index
  kNotFound,        // no member with that name
  kStopped,         // the caller's progress or record handler asked to stop
  kOutput,          // the sink could not take the bytes
  kBailedOut,       // the filter gave up its call through UTBailOut
  kProtocol,        // the filter broke the calling conventions of the interface
  kNotKept,         // records asked for from an archive opened not to keep them
  kNoMemory,        // the filter could not get the memory it needed (at the open, or to
                    // record a member: the members before stay listed and extractable)
};

// The errors that end a listing after the members before it: those stay
// listed and extractable (a program shows them, then the error).
constexpr bool ends_listing(ErrorKind kind) noexcept {
  return kind == ErrorKind::kDamaged || kind == ErrorKind::kTruncated ||
         kind == ErrorKind::kTooManyMembers || kind == ErrorKind::kNoMemory;
}

class TAZ_API Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

}  // namespace taz

#endif  // TAZ_ERRORS_H
