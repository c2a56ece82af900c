// The host side of one filter instance: the callbacks the filter reports
// through, turned into field definitions and records.
#ifndef TAZ_HOST_SESSION_H
#define TAZ_HOST_SESSION_H

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "host_interface.h"
#include "routines.h"
#include "taz/archive.h"
#include "taz/record.h"

namespace taz::detail {

// Receives every callback of one instance. The filter's stream calls are not
// reentrant, so neither is this: one call at a time, on one thread.
class Session {
 public:
  // Registers the callbacks with the instance and the two user words that
  // lead back to this object. The instance must have had VwLocalUp.
  void attach(const Routines& routines, VwInstance* instance);

  // Called around each entry point call.
  void begin_call();

  // The section description (from VwStreamSection).
  const std::vector<std::uint32_t>& field_ids() const noexcept { return field_ids_; }
  bool field_defs_complete() const noexcept { return field_defs_complete_; }

  // The listing. The handlers are asked at each break 5 and 9; a handler that
  // throws has its exception kept (see handler_error()) and the filter told
  // to stop.
  std::function<Next(const Record&)> on_record;
  std::function<Next()> on_save_point;
  std::uint32_t next_index = 0;

  // What the last call reported.
  bool listing_ended() const noexcept { return listing_ended_; }
  bool stopped() const noexcept { return stopped_; }
  bool aborted() const noexcept { return aborted_; }
  // The filter aborted after delivering a record's fields but before the
  // break that numbers it: it could not record the member.
  bool aborted_in_record() const noexcept { return aborted_in_record_; }
  // The code SOAbort passed (SO_ABORT_*), and how the listing ended (the
  // word of break 2, SO_END_*).
  std::uint32_t abort_code() const noexcept { return abort_code_; }
  std::uint32_t end_how() const noexcept { return end_how_; }
  const std::string& protocol_error() const noexcept { return protocol_error_; }
  std::exception_ptr handler_error() const noexcept { return handler_error_; }

  // Callback entries, public for the C trampolines in session.cpp.
  std::uint32_t emit_break(std::uint32_t type, std::uint32_t how);
  void emit_value(const void* value);
  void emit_text(const char* text, std::uint32_t count, bool more, bool continuation);
  void begin_field_defs();
  void field_def(std::uint32_t field_id);
  void end_field_defs();
  void abort_call(std::uint32_t code);

 private:
  void complete_text_field();
  void assign_text(std::uint32_t field_id, std::string text);
  std::uint32_t finish_record();
  void protocol(const std::string& what);
  std::uint32_t ask(const std::function<Next()>& handler);

  std::vector<std::uint32_t> field_ids_;
  bool field_defs_complete_ = false;

  Record current_;
  std::size_t field_cursor_ = 0;  // index into field_ids_ of the next field
  std::string text_;              // the text field being assembled
  bool text_open_ = false;        // a chunk said "more follows"

  bool listing_ended_ = false;
  bool stopped_ = false;
  bool aborted_ = false;
  bool aborted_in_record_ = false;
  std::uint32_t abort_code_ = 0;
  std::uint32_t end_how_ = 0;
  std::string protocol_error_;
  std::exception_ptr handler_error_;
};

}  // namespace taz::detail

#endif  // TAZ_HOST_SESSION_H
