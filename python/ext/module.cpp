// taz._taz: the host library as Python sees it. The package's Python code
// (src/taz/__init__.py) builds the public API on these few types.
//
// Every call that drives the filter releases the GIL, so archives are read on
// many threads at once. One archive's calls are serialised by its own mutex
// (the host library's Archive is used by one thread at a time); the GIL is
// always released before that mutex is taken, never the other way round.
#include <dlfcn.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "file_kind.h"
#include "taz/restore.h"
#include "taz/taz.h"

namespace py = pybind11;

namespace {

// --- errors --------------------------------------------------------------

// The exception classes, made once at import (module state would be the
// other way; the classes live as long as the interpreter holds the module).
struct ErrorClasses {
  PyObject* error = nullptr;
  PyObject* load = nullptr;
  PyObject* file = nullptr;
  PyObject* not_archive = nullptr;
  PyObject* damaged = nullptr;
  PyObject* truncated = nullptr;
  PyObject* too_many = nullptr;
  PyObject* no_index = nullptr;
  PyObject* no_name = nullptr;
};
ErrorClasses errors;

PyObject* error_class(taz::ErrorKind kind) {
  switch (kind) {
    case taz::ErrorKind::kLoad:
      return errors.load;
    case taz::ErrorKind::kFile:
      return errors.file;
    case taz::ErrorKind::kNotArchive:
      return errors.not_archive;
    case taz::ErrorKind::kDamaged:
      return errors.damaged;
    case taz::ErrorKind::kTruncated:
      return errors.truncated;
    case taz::ErrorKind::kTooManyMembers:
      return errors.too_many;
    case taz::ErrorKind::kOutOfRange:
      return errors.no_index;
    case taz::ErrorKind::kNotFound:
      return errors.no_name;
    default:
      return errors.error;
  }
}

// Raises the Python exception for a library error. path, when given, is the
// file the failing open named: a file that does not exist is Python's own
// FileNotFoundError, and a file that another compressor made is named so, as
// the command line tool does.
[[noreturn]] void raise_error(const taz::Error& e, const std::string* path = nullptr) {
  std::string message = e.what();
  if (path != nullptr && e.kind() == taz::ErrorKind::kFile) {
    struct stat info {};
    if (stat(path->c_str(), &info) != 0 && errno == ENOENT) {
      errno = ENOENT;
      PyErr_SetFromErrnoWithFilenameObject(
          PyExc_FileNotFoundError,
          py::reinterpret_steal<py::object>(
              PyUnicode_DecodeFSDefaultAndSize(path->data(), static_cast<Py_ssize_t>(path->size())))
              .ptr());
      throw py::error_already_set();
    }
  }
  if (path != nullptr && e.kind() == taz::ErrorKind::kNotArchive) {
    if (std::optional<std::string> kind = taz::tool::foreign_kind(*path)) message += ": " + *kind;
  }
  py::object text = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  PyErr_SetObject(error_class(e.kind()), text.ptr());
  throw py::error_already_set();
}

// The exception raise_error raises, as an object.
py::object error_object(const taz::Error& e) {
  try {
    raise_error(e);
  } catch (py::error_already_set& set) {
    return set.value();
  }
}

PyObject* new_error_class(py::module_& m, const char* name, const char* doc, py::tuple bases) {
  // The message is the exception's text as it stands, also for the classes
  // that derive from KeyError (whose own str() would quote it).
  py::dict body;
  body["__str__"] = py::module_::import("builtins").attr("BaseException").attr("__str__");
  const std::string qualified = std::string("taz.") + name;
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), body.ptr());
  if (cls == nullptr) throw py::error_already_set();
  m.attr(name) = py::handle(cls);
  return cls;
}

void make_error_classes(py::module_& m) {
  auto base = [](PyObject* a, PyObject* b = nullptr) {
    return b == nullptr ? py::make_tuple(py::handle(a))
                        : py::make_tuple(py::handle(a), py::handle(b));
  };
  errors.error =
      new_error_class(m, "Error", "Base class of every error taz reports.", base(PyExc_Exception));
  errors.load =
      new_error_class(m, "LoadError", "The filter library cannot be loaded.", base(errors.error));
  errors.file =
      new_error_class(m, "FileError", "The file cannot be opened or read, or holds 4 GiB or more.",
                      base(errors.error, PyExc_OSError));
  errors.not_archive =
      new_error_class(m, "NotArchiveError", "The file is no tar archive and no compressed file.",
                      base(errors.error));
  errors.damaged = new_error_class(
      m, "DamagedError", "The data is damaged: a block that is no header, undecodable data.",
      base(errors.error));
  errors.truncated = new_error_class(
      m, "TruncatedError", "The data ends before the end of the archive: the file is cut short.",
      base(errors.error));
  errors.too_many = new_error_class(
      m, "TooManyMembersError",
      "The archive has more members than the filter numbers (65535); those are still readable.",
      base(errors.error));
  errors.no_index = new_error_class(m, "MemberIndexError", "No member with that index.",
                                    base(errors.error, PyExc_IndexError));
  errors.no_name = new_error_class(m, "MemberNotFoundError", "No member with that name.",
                                   base(errors.error, PyExc_KeyError));
}

// --- the filter ------------------------------------------------------------

// The folder of this module, where the filter and the libraries ship.
std::filesystem::path package_dir() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&package_dir), &info) != 0 && info.dli_fname != nullptr) {
    return std::filesystem::path(info.dli_fname).parent_path();
  }
  return {};
}

// The filter ships in the package, beside this module. It is loaded once and
// never unloaded: archives and member readers of any thread may use it until
// the process ends.
const taz::Filter& filter() {
  static std::mutex mutex;
  static const taz::Filter* loaded = nullptr;
  std::lock_guard lock(mutex);
  if (loaded == nullptr) {
    loaded = new taz::Filter(package_dir() / "libvs_taz.so");
  }
  return *loaded;
}

// --- records -----------------------------------------------------------------

// Names and owners are bytes as the archive holds them; Python gets them as
// the file system encoding decodes them, undecodable bytes kept as surrogates
// (as tarfile and os.listdir do).
py::object fs_text(const std::string& bytes) {
  PyObject* text =
      PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(text);
}

template <typename T>
py::object optional_int(const std::optional<T>& value) {
  if (!value) return py::none();
  return py::int_(*value);
}

// (index, name, size, mtime, uname, gname, uid, gid): owners as names for a
// POSIX archive (uid and gid None), as numbers for an old one (uname and
// gname "") unless its header gave a name (GNU's headers do); a lone
// compressed file has no size, time or owner.
py::tuple record_tuple(const taz::Record& r, taz::OwnerForm form) {
  py::object uname = py::str(""), gname = py::str(""), uid = py::none(), gid = py::none();
  if (form == taz::OwnerForm::kNames) {
    if (r.owner) uname = fs_text(*r.owner);
    if (r.group) gname = fs_text(*r.group);
  } else if (form == taz::OwnerForm::kIds) {
    // A GNU header in an old archive carries names where it has them.
    if (r.owner) {
      std::optional<std::uint64_t> id = taz::octal_id(*r.owner);
      if (id)
        uid = py::int_(*id);
      else
        uname = fs_text(*r.owner);
    }
    if (r.group) {
      std::optional<std::uint64_t> id = taz::octal_id(*r.group);
      if (id)
        gid = py::int_(*id);
      else
        gname = fs_text(*r.group);
    }
  } else {
    uname = py::none();
    gname = py::none();
  }
  py::object mtime = py::none();
  if (r.mtime) mtime = py::int_(static_cast<long long>(r.mtime->to_time_t()));
  return py::make_tuple(r.index, fs_text(r.name), optional_int(r.size), mtime, uname, gname, uid,
                        gid);
}

// The restore library, beside the filter, loaded the first time a tree is
// restored: importing the package never loads libarchive and what it needs.
TazRestoreTreeFn restore_function() {
  static std::mutex mutex;
  static TazRestoreTreeFn function = nullptr;
  std::lock_guard lock(mutex);
  if (function == nullptr) {
    const std::filesystem::path library = package_dir() / ("libtaz_restore.so." TAZ_SOVERSION);
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      throw taz::Error(taz::ErrorKind::kLoad,
                       "cannot load the restore library: " +
                           std::string(why != nullptr ? why : "unknown reason"));
    }
    void* symbol = dlsym(handle, "taz_restore_tree");
    if (symbol == nullptr) {
      throw taz::Error(taz::ErrorKind::kLoad, "the restore library lacks taz_restore_tree");
    }
    function = reinterpret_cast<TazRestoreTreeFn>(symbol);
  }
  return function;
}

// Restores the archive's entries (all, or those matching the shell patterns)
// below dir, as `taz extract --all` does; (entries, bytes, problems,
// unmatched, warnings). path and dir are file names as bytes.
py::tuple restore(const std::string& path, const std::string& dir,
                  const std::vector<std::string>& patterns) {
  taz::RestoreResult result;
  std::vector<std::string> warnings;
  try {
    py::gil_scoped_release release;
    taz::RestoreOptions options;
    options.patterns = patterns;
    options.on_warning = [&](const std::string& line) { warnings.push_back(line); };
    std::exception_ptr error;
    if (restore_function()(&filter(), path.c_str(), dir.c_str(), &options, &result, &error) != 0) {
      std::rethrow_exception(error);
    }
  } catch (const taz::Error& e) {
    raise_error(e, &path);
  }
  auto texts = [](const std::vector<std::string>& lines) {
    py::list out;
    for (const std::string& line : lines) out.append(fs_text(line));
    return out;
  };
  return py::make_tuple(result.entries, result.bytes, texts(result.problems),
                        texts(result.unmatched), texts(warnings));
}

// --- the archive -----------------------------------------------------------

// A growing buffer of decoded bytes that becomes a bytes object without a
// copy. Written with the GIL released: the object is this buffer's alone
// until it is handed out.
class BytesBuffer {
 public:
  BytesBuffer() : object_(PyBytes_FromStringAndSize(nullptr, 1 << 16)) {
    if (object_ == nullptr) throw py::error_already_set();
  }
  ~BytesBuffer() { Py_XDECREF(object_); }
  BytesBuffer(const BytesBuffer&) = delete;
  BytesBuffer& operator=(const BytesBuffer&) = delete;

  // Room for at least want more bytes; needs the GIL.
  void reserve(std::size_t want) {
    const std::size_t capacity = static_cast<std::size_t>(PyBytes_GET_SIZE(object_));
    if (used_ + want <= capacity) return;
    std::size_t grown = capacity * 2;
    while (grown < used_ + want) grown *= 2;
    if (_PyBytes_Resize(&object_, static_cast<Py_ssize_t>(grown)) != 0)
      throw py::error_already_set();
  }
  std::uint8_t* tail() {
    return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(object_)) + used_;
  }
  std::size_t room() const { return static_cast<std::size_t>(PyBytes_GET_SIZE(object_)) - used_; }
  void advance(std::size_t count) { used_ += count; }

  // The bytes written, as a bytes object; the buffer is spent.
  py::bytes take() {
    if (_PyBytes_Resize(&object_, static_cast<Py_ssize_t>(used_)) != 0)
      throw py::error_already_set();
    PyObject* done = object_;
    object_ = nullptr;
    return py::reinterpret_steal<py::bytes>(done);
  }

 private:
  PyObject* object_;
  std::size_t used_ = 0;
};

// Appends a member's bytes to a BytesBuffer during an extraction with the GIL
// released; takes the GIL back only to grow the buffer.
class BufferSink final : public taz::Sink {
 public:
  explicit BufferSink(BytesBuffer& buffer) : buffer_(buffer) {}
  void write(std::span<const std::byte> bytes) override {
    if (bytes.size() > buffer_.room()) {
      py::gil_scoped_acquire gil;
      buffer_.reserve(bytes.size());
    }
    std::memcpy(buffer_.tail(), bytes.data(), bytes.size());
    buffer_.advance(bytes.size());
  }

 private:
  BytesBuffer& buffer_;
};

// A member's bytes as a stream, for the package's raw file object. One
// reader's calls are serialised by its mutex; readers of one archive run on
// different threads at once.
class Reader {
 public:
  explicit Reader(std::unique_ptr<taz::MemberReader> reader) : reader_(std::move(reader)) {}

  // Fills as much of the writable buffer as the member holds from tell() on;
  // the count, 0 at the end. An error after some bytes were read comes with
  // the next call, so that those bytes are not lost.
  std::size_t readinto(const py::object& target) {
    Py_buffer view{};
    if (PyObject_GetBuffer(target.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
      PyErr_Clear();
      throw py::type_error(
          "readinto() argument must be a writable contiguous bytes-like object, not " +
          std::string(Py_TYPE(target.ptr())->tp_name));
    }
    std::size_t filled = 0;
    try {
      py::gil_scoped_release release;
      std::lock_guard lock(mutex_);
      auto* out = static_cast<std::uint8_t*>(view.buf);
      filled = fill({out, static_cast<std::size_t>(view.len)});
    } catch (...) {
      PyBuffer_Release(&view);
      throw;
    }
    PyBuffer_Release(&view);
    return filled;
  }

  // Everything from tell() to the end, in one bytes object.
  py::bytes readall() {
    BytesBuffer buffer;
    std::uint64_t known = 0;
    {
      py::gil_scoped_release release;
      std::lock_guard lock(mutex_);
      taz::MemberReader& r = open_reader();
      if (r.size() != taz::MemberReader::kUnknownSize && r.size() > r.tell()) {
        known = r.size() - r.tell();
      }
    }
    // Room for a known size and one byte more, so that the read that finds
    // the end needs no new room; an unknown size grows the buffer as it goes.
    buffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(known + 1, 1u << 30)));
    for (;;) {
      if (buffer.room() == 0) buffer.reserve(1 << 16);
      std::size_t got = 0;
      {
        py::gil_scoped_release release;
        std::lock_guard lock(mutex_);
        got = fill({buffer.tail(), buffer.room()});
      }
      if (got == 0) break;
      buffer.advance(got);
    }
    return buffer.take();
  }

  void seek(std::uint64_t offset) {
    py::gil_scoped_release release;
    std::lock_guard lock(mutex_);
    open_reader().seek(offset);
    pending_ = nullptr;  // an error belongs to the bytes after the old position
  }
  std::uint64_t tell() {
    py::gil_scoped_release release;
    std::lock_guard lock(mutex_);
    return open_reader().tell();
  }
  // The member's size, or None while it is not known (a lone compressed
  // file before a read has reached its end).
  py::object size() {
    std::uint64_t size = 0;
    {
      py::gil_scoped_release release;
      std::lock_guard lock(mutex_);
      size = open_reader().size();
    }
    if (size == taz::MemberReader::kUnknownSize) return py::none();
    return py::int_(size);
  }
  void close() {
    py::gil_scoped_release release;
    std::lock_guard lock(mutex_);
    reader_.reset();
  }

 private:
  taz::MemberReader& open_reader() {
    if (!reader_) throw py::value_error("I/O operation on closed file");
    return *reader_;
  }

  // Reads into out until it is full or the member ends; with the mutex held.
  std::size_t fill(std::span<std::uint8_t> out) {
    taz::MemberReader& r = open_reader();
    if (pending_) std::rethrow_exception(std::exchange(pending_, nullptr));
    std::size_t filled = 0;
    while (filled < out.size()) {
      std::size_t got = 0;
      try {
        got = r.read(out.subspan(filled));
      } catch (const taz::Error&) {
        if (filled == 0) throw;
        pending_ = std::current_exception();
        break;
      }
      if (got == 0) break;
      filled += got;
    }
    return filled;
  }

  std::mutex mutex_;
  std::unique_ptr<taz::MemberReader> reader_;
  std::exception_ptr pending_;
};

class Archive {
 public:
  // path: the file name as bytes (os.fsencode); whole_stream: open a
  // compressed file as one stream of its decoded bytes.
  Archive(const std::string& path, bool whole_stream) : path_(path) {
    try {
      py::gil_scoped_release release;
      taz::OpenOptions options;
      options.whole_stream = whole_stream;
      archive_ = std::make_unique<taz::Archive>(filter(), path, options);
    } catch (const taz::Error& e) {
      raise_error(e, &path_);
    }
  }
  // The same over bytes in memory.
  Archive(std::vector<std::uint8_t> bytes, bool whole_stream) {
    py::gil_scoped_release release;
    taz::OpenOptions options;
    options.whole_stream = whole_stream;
    archive_ = taz::Archive::open_memory(filter(), std::move(bytes), options);
  }

  // (records, error): every record as a tuple (record_tuple), listing to the
  // end of the archive the first time. When the listing ends in failure
  // (damaged, cut short, too many members), the records before it and the
  // exception, not raised, so the caller can hand it the members listed.
  py::tuple records() {
    std::vector<taz::Record> copy;
    taz::OwnerForm form{};
    std::optional<taz::Error> failure;
    {
      py::gil_scoped_release release;
      std::lock_guard lock(mutex_);
      taz::Archive& a = open_archive();
      form = a.owner_form();
      try {
        copy = a.all_records();
      } catch (const taz::Error& e) {
        if (!taz::ends_listing(e.kind())) throw;
        failure = e;
        copy = a.records();
      }
    }
    py::list out(copy.size());
    for (std::size_t i = 0; i < copy.size(); ++i) out[i] = record_tuple(copy[i], form);
    py::object error = py::none();
    if (failure) error = error_object(*failure);
    return py::make_tuple(out, error);
  }

  // What `taz info` shows of the archive's format (members and sizes come
  // from the listing).
  py::dict facts() {
    std::string format;
    std::optional<taz::CompressHeader> header;
    bool is_tar = false;
    {
      py::gil_scoped_release release;
      std::lock_guard lock(mutex_);
      taz::Archive& a = open_archive();
      format = a.format_name();
      header = a.compress_header();
      is_tar = a.is_tar();
    }
    py::dict out;
    out["format"] = format;
    out["compressed"] = header.has_value();
    out["max_bits"] = header ? py::object(py::int_(header->max_bits)) : py::none();
    out["block_mode"] = header ? py::object(py::bool_(header->block_mode)) : py::none();
    out["archive"] = is_tar;
    return out;
  }

  // (size, error): the decoded size of a lone compressed file, decoded to
  // count as `taz info` does; when the data fails, the bytes before and the
  // exception, not raised.
  py::tuple decoded_size() {
    std::uint64_t total = 0;
    std::optional<taz::Error> failure;
    {
      py::gil_scoped_release release;
      std::lock_guard lock(mutex_);
      taz::CallbackSink counter([&](std::span<const std::byte> bytes) { total += bytes.size(); });
      try {
        open_archive().extract(0, counter);
      } catch (const taz::Error& e) {
        if (e.kind() != taz::ErrorKind::kDamaged && e.kind() != taz::ErrorKind::kTruncated) throw;
        failure = e;
      }
    }
    return py::make_tuple(total, failure ? error_object(*failure) : py::object(py::none()));
  }

  // Member index's bytes in one bytes object.
  py::bytes read_member(std::uint32_t index) {
    BytesBuffer buffer;
    {
      py::gil_scoped_release release;
      std::lock_guard lock(mutex_);
      BufferSink sink(buffer);
      open_archive().extract(index, sink);
    }
    return buffer.take();
  }

  // A reader of member index's bytes; it outlives this archive if need be.
  std::unique_ptr<Reader> open_member(std::uint32_t index) {
    py::gil_scoped_release release;
    std::lock_guard lock(mutex_);
    return std::make_unique<Reader>(open_archive().open_member(index));
  }

  void close() {
    py::gil_scoped_release release;
    std::lock_guard lock(mutex_);
    archive_.reset();
  }
  bool closed() {
    py::gil_scoped_release release;
    std::lock_guard lock(mutex_);
    return archive_ == nullptr;
  }

 private:
  taz::Archive& open_archive() {
    if (!archive_) throw py::value_error("I/O operation on closed archive");
    return *archive_;
  }

  std::string path_;
  std::mutex mutex_;
  std::unique_ptr<taz::Archive> archive_;
};

}  // namespace

PYBIND11_MODULE(_taz, m) {
  m.doc() = "The taz host library and filter, for the taz package.";
  make_error_classes(m);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const taz::Error& e) {
      try {
        raise_error(e);
      } catch (py::error_already_set& set) {
        set.restore();
      }
    }
  });

  m.def("restore", &restore, py::arg("path"), py::arg("dir"), py::arg("patterns"));

  py::class_<Reader>(m, "Reader")
      .def("readinto", &Reader::readinto, py::arg("buffer"))
      .def("readall", &Reader::readall)
      .def("seek", &Reader::seek, py::arg("offset"))
      .def("tell", &Reader::tell)
      .def("size", &Reader::size)
      .def("close", &Reader::close);

  py::class_<Archive>(m, "Archive")
      .def(py::init<const std::string&, bool>(), py::arg("path"), py::arg("whole_stream") = false)
      .def_static(
          "from_bytes",
          [](const py::buffer& data, bool whole_stream) {
            py::buffer_info info = data.request();
            const auto* begin = static_cast<const std::uint8_t*>(info.ptr);
            std::vector<std::uint8_t> bytes(begin, begin + info.size * info.itemsize);
            return std::make_unique<Archive>(std::move(bytes), whole_stream);
          },
          py::arg("data"), py::arg("whole_stream") = false)
      .def("open_member", &Archive::open_member, py::arg("index"))
      .def("records", &Archive::records)
      .def("facts", &Archive::facts)
      .def("decoded_size", &Archive::decoded_size)
      .def("read_member", &Archive::read_member, py::arg("index"))
      .def("close", &Archive::close)
      .def_property_readonly("closed", &Archive::closed);
}
