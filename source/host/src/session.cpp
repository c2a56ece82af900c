/*
 * Receives the filter's callbacks and turns them into a field list and finished records. Each C
 * callback rebuilds the Session pointer from its two user words and forwards to a method. The
 * definitions fill field_ids_, and later values and text are matched to it purely by position,
 * through field_cursor_. A break then closes the record or listing and may call a handler, whose
 * answer goes back to the filter as 0 or 1. Errors are stored rather than thrown, and stay
 * readable until begin_call() clears them.
 */
#include "session.h"

#include <array>
#include <cstring>

namespace taz::detail {
namespace {

// The user words are the two halves of the Session's address.
Session* session_of(std::uint32_t low, std::uint32_t high) {
  // The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // For example, low 0x3456789A and high 0x7F12 give 0x7F123456789A.
  const auto address = (static_cast<std::uintptr_t>(high) << 32) | low;
  return reinterpret_cast<Session*>(address);
}

extern "C" {

uint32_t cb_emit_break(uint32_t type, uint32_t how, uint32_t user1, uint32_t user2) {
  return session_of(user1, user2)->emit_break(type, how);
}
uint32_t cb_emit_field_value(const void* value, uint32_t user1, uint32_t user2) {
  session_of(user1, user2)->emit_value(value);
  return 0;
}
uint32_t cb_emit_text_field(const char* text, uint32_t count, uint32_t more, uint32_t user1,
                            uint32_t user2) {
  // The last argument is what separates the two text callbacks: false starts a field, true extends
  // the one left open.
  session_of(user1, user2)->emit_text(text, count, more != 0, false);
  return 0;
}
uint32_t cb_emit_text_field_more(const char* text, uint32_t count, uint32_t more, uint32_t user1,
                                 uint32_t user2) {
  session_of(user1, user2)->emit_text(text, count, more != 0, true);
  return 0;
}
uint32_t cb_begin_field_defs(uint32_t user1, uint32_t user2) {
  session_of(user1, user2)->begin_field_defs();
  return 0;
}
uint32_t cb_end_field_defs(uint32_t user1, uint32_t user2) {
  session_of(user1, user2)->end_field_defs();
  return 0;
}
// Section kind, title, attributes and field formats say how a viewer would
// show the listing; the records do not depend on them.
uint32_t cb_set_section_kind(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
uint32_t cb_set_section_title(const char*, uint32_t, uint32_t) { return 0; }
uint32_t cb_set_attribute(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
uint32_t cb_field_format(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
uint32_t cb_abort(uint32_t code, uint32_t user1, uint32_t user2) {
  // Only notes the abort; control goes back to the filter, and the caller reads the code once the
  // entry point has returned.
  session_of(user1, user2)->abort_call(code);
  return 0;
}
uint32_t cb_field_def(uint32_t, uint32_t field_id, uint32_t, uint32_t user1, uint32_t user2) {
  session_of(user1, user2)->field_def(field_id);
  return 0;
}

}  // extern "C"

// Erases the callback's signature so that all of them fit one table. The filter has to call each
// through its real type again, so a signature changed here must still match what the filter
// expects for that id.
template <typename Fn>
VwRoutine routine(Fn fn) {
  return reinterpret_cast<VwRoutine>(fn);
}

}  // namespace

// The raw address of this object is handed out, so the Session must neither move nor die while the
// instance can still call back.
void Session::attach(const Routines& routines, VwInstance* instance) {
  const std::pair<std::uint32_t, VwRoutine> callbacks[] = {
      {SO_EMIT_BREAK, routine(cb_emit_break)},
      {SO_EMIT_FIELD_VALUE, routine(cb_emit_field_value)},
      {SO_EMIT_TEXT_FIELD, routine(cb_emit_text_field)},
      {SO_EMIT_TEXT_FIELD_MORE, routine(cb_emit_text_field_more)},
      {SO_BEGIN_FIELD_DEFS, routine(cb_begin_field_defs)},
      {SO_END_FIELD_DEFS, routine(cb_end_field_defs)},
      {SO_SET_SECTION_KIND, routine(cb_set_section_kind)},
      {SO_SET_SECTION_TITLE, routine(cb_set_section_title)},
      {SO_ABORT, routine(cb_abort)},
      {SO_SET_ATTRIBUTE, routine(cb_set_attribute)},
      {SO_FIELD_DEF, routine(cb_field_def)},
      {SO_FIELD_FORMAT, routine(cb_field_format)},
  };
  for (const auto& [id, fn] : callbacks) routines.set_so_rtn(id, fn, instance);
  const auto address = reinterpret_cast<std::uintptr_t>(this);
  routines.set_user(static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(address >> 32),
                    instance);
}

// Clears what one call reports, along with any half-built record. The field definitions, the
// handlers and next_index are kept, so record numbering runs on across several calls.
void Session::begin_call() {
  listing_ended_ = false;
  stopped_ = false;
  aborted_ = false;
  aborted_in_record_ = false;
  abort_code_ = 0;
  end_how_ = 0;
  protocol_error_.clear();
  handler_error_ = nullptr;
  current_ = Record{};
  field_cursor_ = 0;
  text_.clear();
  text_open_ = false;
}

// Keeps the first error only, as later ones are often just its consequences.
void Session::protocol(const std::string& what) {
  if (protocol_error_.empty()) protocol_error_ = what;
}

// Returns 1 to stop the filter and 0 to go on. After a protocol or handler error the handler is
// not asked again, even if the filter sends more breaks. Exceptions are caught here because they
// must not unwind through the filter's C frames; the caller finds them in handler_error().
std::uint32_t Session::ask(const std::function<Next()>& handler) {
  if (!protocol_error_.empty() || handler_error_) return 1;
  try {
    if (handler() == Next::kStop) {
      stopped_ = true;
      return 1;
    }
    return 0;
  } catch (...) {
    handler_error_ = std::current_exception();
    return 1;
  }
}

// Checks that the record is whole, then numbers and delivers it. With three fields defined and two
// received, the cursor is 2, a protocol error is stored, and ask() returns 1 without showing the
// record to the handler. The index is used up even then, and also when there is no handler.
std::uint32_t Session::finish_record() {
  if (text_open_) protocol("a record ended inside a text field");
  if (field_cursor_ != field_ids_.size()) {
    protocol("a record had " + std::to_string(field_cursor_) + " fields instead of " +
             std::to_string(field_ids_.size()));
  }
  // State is reset before the handler runs, so the next record starts at field 0 whatever the
  // handler does.
  Record record = std::move(current_);
  current_ = Record{};
  field_cursor_ = 0;
  record.index = next_index++;
  if (!on_record) return 0;
  return ask([&] { return on_record(record); });
}

std::uint32_t Session::emit_break(std::uint32_t type, std::uint32_t how) {
  // Only the low 16 bits select the break; a type of 0x10002 is handled as 2.
  switch (type & 0xFFFFu) {
    case SO_BREAK_END_OF_RECORD:
      return finish_record();
    case SO_BREAK_SAVE_POINT:
      if (!on_save_point) return 0;
      return ask(on_save_point);
    case SO_BREAK_END_OF_LISTING:
      // A lone compressed file's one record ends with the listing itself.
      if (field_cursor_ > 0 || text_open_) finish_record();
      listing_ended_ = true;
      end_how_ = how;
      return 0;
    default:
      return 0;
  }
}

void Session::emit_value(const void* value) {
  if (text_open_) protocol("a value arrived inside a text field");
  if (field_cursor_ >= field_ids_.size()) {
    protocol("more fields than the section defines");
    return;
  }
  // Four bytes are copied whatever the field, so a non-null value must point to at least four. A
  // null value reads as zeros, which gives a size of 0.
  std::array<std::uint8_t, 4> bytes{};
  if (value != nullptr) std::memcpy(bytes.data(), value, bytes.size());
  // The cursor advances for unknown ids too; skipping them would shift every later field and spoil
  // the count in finish_record().
  switch (field_ids_[field_cursor_++]) {
    case TAZ_FIELD_SIZE: {
      std::uint32_t size;
      std::memcpy(&size, bytes.data(), sizeof size);
      current_.size = size;
      break;
    }
    case TAZ_FIELD_MTIME:
      current_.mtime = DateTime::unpack(bytes);
      break;
    default:
      break;
  }
}

void Session::emit_text(const char* text, std::uint32_t count, bool more, bool continuation) {
  // A continuation is valid only while a field is open, and a new field only while none is. "ab"
  // with more set, then "c" as a continuation without it, yields one field "abc". On a mismatch
  // the error is kept and the text still processed.
  if (continuation != text_open_) {
    protocol(continuation ? "a text continuation without a text field"
                          : "a new text field inside another");
  }
  if (!continuation) text_.clear();
  if (text != nullptr) text_.append(text, count);
  text_open_ = more;
  if (!more) complete_text_field();
}

void Session::complete_text_field() {
  if (field_cursor_ >= field_ids_.size()) {
    protocol("more fields than the section defines");
    return;
  }
  // The id is read and the cursor moved in one step, once per whole field, however many chunks it
  // came in.
  assign_text(field_ids_[field_cursor_++], std::move(text_));
  text_.clear();
}

// Name and id variants share one member, so if a section defines both, the later field replaces
// the earlier.
void Session::assign_text(std::uint32_t field_id, std::string text) {
  switch (field_id) {
    case TAZ_FIELD_NAME:
      current_.name = std::move(text);
      break;
    case TAZ_FIELD_OWNER_NAME:
    case TAZ_FIELD_OWNER_ID:
      current_.owner = std::move(text);
      break;
    case TAZ_FIELD_GROUP_NAME:
    case TAZ_FIELD_GROUP_ID:
      current_.group = std::move(text);
      break;
    default:
      break;
  }
}

void Session::begin_field_defs() {
  field_ids_.clear();
  field_defs_complete_ = false;
}

void Session::field_def(std::uint32_t field_id) { field_ids_.push_back(field_id); }

void Session::end_field_defs() { field_defs_complete_ = true; }

void Session::abort_call(std::uint32_t code) {
  aborted_ = true;
  abort_code_ = code;
  // Read now, while the cursor still shows whether fields had arrived since the last finished
  // record.
  aborted_in_record_ = field_cursor_ > 0 || text_open_;
}

}  // namespace taz::detail
