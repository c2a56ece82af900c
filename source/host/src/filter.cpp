/*
 * Loads a filter library and makes its routines callable: construction opens the library, fetches
 * its routine table by entry point, checks that the routines needed are present, then copies the
 * file types it declares. An object that exists has therefore passed each check, while a failed
 * one throws kLoad with the library's path in the message. The handle keeps the library loaded for
 * as long as the object lives, and the destructor lets it go.
 */
#include "taz/filter.h"

#include <dlfcn.h>

#include <array>
#include <cstring>

#include "bail_out.h"
#include "routines.h"
#include "taz/errors.h"

namespace taz {
namespace {

constexpr int kOverlayRecords = 2;

// The filter resolves UTGetGlobalOption and UTBailOut from the global scope.
// When this library was itself loaded with RTLD_LOCAL they are not there, so
// promote it (it is loaded already; RTLD_NOLOAD only changes its flags).
void make_host_services_global() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&UTBailOut), &info) != 0 && info.dli_fname != nullptr) {
    if (void* self = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL)) {
      dlclose(self);  // drops the reference RTLD_NOLOAD took, keeps the flag
    }
  }
}

// dlerror gives null when no error is pending, and a std::string must not be built from null.
std::string dl_message() {
  const char* message = dlerror();
  return message != nullptr ? message : "unknown error";
}

}  // namespace

Filter::Filter(const std::filesystem::path& library)
    : path_(library), routines_(std::make_unique<detail::Routines>()) {
  // This has to come before the dlopen below: RTLD_NOW resolves the filter's symbols during that
  // call, so the host's must be global by then.
  make_host_services_global();
  dlerror();
  handle_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    // The loader's message starts with the path itself, as a rule.
    std::string why = dl_message();
    // The path is dropped because the thrown message puts it in front again: "/a/f.so: no such
    // file" becomes "no such file", the 2 being the colon and the space.
    if (why.starts_with(library.string() + ": ")) why.erase(0, library.string().size() + 2);
    throw Error(ErrorKind::kLoad, library.string() + ": cannot load filter: " + why);
  }
  // A constructor that throws gets no destructor call, so the handle is closed here before the
  // throw.
  auto fail = [&](const std::string& what) {
    dlclose(handle_);
    handle_ = nullptr;
    throw Error(ErrorKind::kLoad, library.string() + ": " + what);
  };

  auto get_rtns = reinterpret_cast<VwGetRtnsFn>(dlsym(handle_, "VwGetRtns"));
  if (get_rtns == nullptr) fail("not a filter: no entry point VwGetRtns");
  const auto* overlay = static_cast<const std::uint8_t*>(dlsym(handle_, "VwZOverlayId"));
  if (overlay == nullptr) fail("not a filter: no file-type table VwZOverlayId");

  // The table starts zeroed, so a slot the filter does not fill stays null and the check below can
  // find it.
  std::array<VwRoutine, VW_RTNS_MAX_SLOTS> table{};
  get_rtns(table.data(), VW_RTNS_VERSION_CURRENT);

  detail::Routines& r = *routines_;
  static_cast<VwRoutineTable&>(r) = VwTypeRoutines(table.data());
  const std::pair<const void*, const char*> required[] = {
      {reinterpret_cast<const void*>(r.stream_open), "VwStreamOpen"},
      {reinterpret_cast<const void*>(r.stream_section), "VwStreamSection"},
      {reinterpret_cast<const void*>(r.stream_read), "VwStreamRead"},
      {reinterpret_cast<const void*>(r.stream_close), "VwStreamClose"},
      {reinterpret_cast<const void*>(r.get_data), "VwGetData"},
      {reinterpret_cast<const void*>(r.set_data), "VwSetData"},
      {reinterpret_cast<const void*>(r.local_up), "VwLocalUp"},
      {reinterpret_cast<const void*>(r.alloc_proc), "VwAllocProc"},
      {reinterpret_cast<const void*>(r.free_proc), "VwFreeProc"},
      {reinterpret_cast<const void*>(r.set_user), "VwSetUser"},
      {reinterpret_cast<const void*>(r.set_so_rtn), "VwSetSoRtn"},
      {reinterpret_cast<const void*>(r.do_special), "VwDoSpecial"},
  };
  // The first null routine in the order above is the one named.
  for (const auto& [routine, name] : required) {
    if (routine == nullptr) fail(std::string("routine table lacks ") + name);
  }

  for (int i = 0; i < kOverlayRecords; ++i) {
    OverlayIdRec record;
    // The records are copied out bytewise, since a byte pointer from the library promises no
    // alignment for the struct or its id.
    std::memcpy(&record, overlay + i * sizeof(OverlayIdRec), sizeof record);
    std::uint16_t id;
    std::memcpy(&id, record.type_id, sizeof id);
    // A name that fills its whole field has no terminator; its last byte is given up for one.
    record.name[sizeof record.name - 1] = '\0';
    file_types_.push_back({id, record.name});
  }
}

Filter::~Filter() {
  // The pointers in routines_ lead into the library, so none may be called after this.
  if (handle_ != nullptr) dlclose(handle_);
}

// An id the filter did not declare gives an empty string; of two equal ids the first record's name
// is returned.
std::string Filter::file_type_name(std::uint16_t id) const {
  for (const FileType& type : file_types_) {
    if (type.id == id) return type.name;
  }
  return {};
}

}  // namespace taz
