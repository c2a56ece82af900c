"""Read tar archives, plain or compressed with UNIX compress (``.tar.Z``), and lone ``.Z`` files.

``taz.open`` reads an archive much as :mod:`tarfile` does::

    with taz.open("data.tar.Z") as archive:
        for member in archive.getmembers():
            print(member.name, member.size)
        with archive.extractfile("data/notes.txt") as f:
            for line in f:
                ...

``taz.zopen`` reads a lone ``.Z`` file as :func:`gzip.open` reads a ``.gz``, and
``taz.decompress`` decodes ``.Z`` data held in memory, as :func:`gzip.decompress`.

The decoding runs in C++ with the GIL released, so archives can be read on many
threads at once.
"""

from __future__ import annotations

import io
import os
import re
from typing import IO, Iterable, Iterator, Literal, Optional, Union, overload

from . import _taz
from ._taz import (
    DamagedError,
    Error,
    FileError,
    LoadError,
    MemberIndexError,
    MemberNotFoundError,
    NotArchiveError,
    TooManyMembersError,
    TruncatedError,
)

__all__ = [
    "Archive",
    "DamagedError",
    "Error",
    "ExtractError",
    "FileError",
    "LoadError",
    "Member",
    "MemberIndexError",
    "MemberNotFoundError",
    "NotArchiveError",
    "TooManyMembersError",
    "TruncatedError",
    "decompress",
    "open",
    "zopen",
]

StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class ExtractError(Error):
    """Some entries could not be restored by extract or extractall; the
    others were written.

    Attributes:
        problems: one line per entry refused (an absolute name, a ".."
            component, a path through a symbolic link) or not written.
        unmatched: the names asked for that no entry of the archive has.
        entries: the number of entries written.
    """

    def __init__(self, message: str, problems: list[str], unmatched: list[str], entries: int) -> None:
        super().__init__(message)
        self.problems = problems
        self.unmatched = unmatched
        self.entries = entries


def _literal_pattern(name: str) -> bytes:
    """A shell pattern that matches exactly name."""
    return re.sub(rb"([\\*?\[])", rb"\\\1", os.fsencode(name))


class Member:
    """One member of an archive, as :class:`tarfile.TarInfo` describes one.

    The listing holds regular files only (directories, links, devices and
    extension headers are passed over), so :meth:`isfile` is always true.

    Attributes:
        index: the member's place in the listing, from 0.
        name: the member's name, decoded as the file system encoding decodes
            names (undecodable bytes kept as surrogates, as tarfile does).
        size: the size in bytes; None for a lone compressed file, whose
            decoded size is known only once it has been decoded.
        mtime: the modification time in seconds since the epoch (UTC), as the
            filter reports it: in steps of 2 seconds, from 1980 on (an earlier
            time reads as 1 January 1980). None for a lone compressed file.
        uname, gname: the owner's user and group names in a POSIX archive,
            and in an old archive whose header gives names (GNU tar's does);
            "" where an old archive holds numbers. None for a lone
            compressed file.
        uid, gid: the owner's numbers where an old archive holds them; None
            where the header gives names and for a lone compressed file.
    """

    __slots__ = ("index", "name", "size", "mtime", "uname", "gname", "uid", "gid")

    def __init__(
        self,
        index: int,
        name: str,
        size: Optional[int],
        mtime: Optional[int],
        uname: Optional[str],
        gname: Optional[str],
        uid: Optional[int],
        gid: Optional[int],
    ) -> None:
        self.index = index
        self.name = name
        self.size = size
        self.mtime = mtime
        self.uname = uname
        self.gname = gname
        self.uid = uid
        self.gid = gid

    def isfile(self) -> bool:
        """True: every listed member is a regular file."""
        return True

    isreg = isfile

    def isdir(self) -> bool:
        """False: directories are not listed."""
        return False

    def issym(self) -> bool:
        """False: symbolic links are not listed."""
        return False

    def islnk(self) -> bool:
        """False: hard links are not listed."""
        return False

    def __repr__(self) -> str:
        return f"<taz.Member {self.index} {self.name!r} size={self.size}>"


def _fspath_bytes(path: StrPath) -> bytes:
    return os.fsencode(path)


# Reads of this size reach the C++ reader; smaller ones are served from the
# buffer of the io.BufferedReader around it.
BUFFER_SIZE = 64 * 1024


class _MemberIO(io.RawIOBase):
    """The raw stream under the file objects of extractfile and zopen: a
    member's bytes, read from the C++ member reader, with the GIL released
    while it decodes. Seeking forward decodes and discards, seeking back
    starts the member again from the nearest restart point of its data."""

    def __init__(self, reader: "_taz.Reader", name: str) -> None:
        super().__init__()
        self._reader = reader
        self.name = name

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:  # type: ignore[override]
        self._checkClosed()
        return self._reader.readinto(buffer)

    def readall(self) -> bytes:
        self._checkClosed()
        return self._reader.readall()

    def tell(self) -> int:
        self._checkClosed()
        return self._reader.tell()

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        self._checkClosed()
        if whence == io.SEEK_SET:
            position = offset
        elif whence == io.SEEK_CUR:
            position = self._reader.tell() + offset
        elif whence == io.SEEK_END:
            size = self._reader.size()
            if size is None:
                raise io.UnsupportedOperation(
                    "seek from the end: the decoded size is not known before the end is read")
            position = size + offset
        else:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        if position < 0:
            raise ValueError(f"negative seek position {position}")
        self._reader.seek(position)
        return position

    def close(self) -> None:
        if not self.closed:
            self._reader.close()
        super().close()


def _file_object(reader: "_taz.Reader", name: str) -> io.BufferedReader:
    return io.BufferedReader(_MemberIO(reader, name), buffer_size=BUFFER_SIZE)


class Archive:
    """An archive opened with :func:`taz.open`; a context manager.

    The listing is read the first time members are asked for, and kept.
    File objects from :meth:`extractfile` stay usable after the archive is
    closed.
    """

    def __init__(self, path: Union[StrPath, IO[bytes]]) -> None:
        self._path: Optional[bytes] = None
        if hasattr(path, "read"):
            data = path.read()  # type: ignore[union-attr]
            self.name: str = str(getattr(path, "name", "<memory>"))
            self._archive = _taz.Archive.from_bytes(data)
        else:
            self._path = _fspath_bytes(path)  # type: ignore[arg-type]
            self.name = os.fsdecode(self._path)
            self._archive = _taz.Archive(self._path)
        self._members: Optional[list[Member]] = None
        self._by_name: Optional[dict[str, Member]] = None
        self._failure: Optional[Error] = None
        facts = self._archive.facts()
        self.format: str = facts["format"]
        """The format as the filter names it: "Tar", "POSIX Tar" or "UNIX Compress"."""
        self.compressed: bool = facts["compressed"]
        """True when the file is compressed (a .tar.Z or a lone .Z)."""
        self.max_bits: Optional[int] = facts["max_bits"]
        """The largest code width of the compressed data (9 to 16), or None."""
        self.block_mode: Optional[bool] = facts["block_mode"]
        """Whether the compressed data may reset its code table, or None."""
        self.is_tar: bool = facts["archive"]
        """True for a tar archive, False for a lone compressed file."""

    # --- the listing ---------------------------------------------------------

    def getmembers(self) -> list[Member]:
        """Every member, in the archive's order.

        Raises DamagedError or TruncatedError when the listing cannot be read
        to its end, TooManyMembersError past 65535 members; the exception's
        ``members`` holds the members listed before, which stay readable.
        """
        members = self._listed()
        if self._failure is not None:
            raise self._failure.with_traceback(None)
        return list(members)

    def _listed(self) -> list[Member]:
        """The members listed: all of them, or those before a failure."""
        if self._members is None:
            rows, error = self._archive.records()
            self._members = [Member(*t) for t in rows]
            if error is not None:
                error.members = list(self._members)
                self._failure = error
        return self._members

    def getnames(self) -> list[str]:
        """The members' names, in the archive's order."""
        return [m.name for m in self.getmembers()]

    def getmember(self, name: str) -> Member:
        """The member named name; its last occurrence, as tarfile gives it.
        Of an archive whose listing fails, the members before the failure
        can be looked up by name and by index too.

        Raises MemberNotFoundError (a KeyError) when there is none.
        """
        if self._by_name is None:
            self._by_name = {m.name: m for m in self._listed()}
        try:
            return self._by_name[name]
        except KeyError:
            raise MemberNotFoundError(f"{self.name}: no member named '{name}'") from None

    def __iter__(self) -> Iterator[Member]:
        return iter(self.getmembers())

    def __len__(self) -> int:
        return len(self.getmembers())

    def _member(self, member: Union[Member, str, int]) -> Member:
        if isinstance(member, Member):
            return member
        if isinstance(member, str):
            return self.getmember(member)
        if isinstance(member, int) and not isinstance(member, bool):
            members = self._listed()
            if not 0 <= member < len(members):
                raise MemberIndexError(
                    f"{self.name}: member {member} out of range ({len(members)} members)"
                )
            return members[member]
        raise TypeError(f"a Member, a name or an index, not {type(member).__name__}")

    def info(self) -> dict[str, object]:
        """The facts ``taz info --json`` shows: format, compressed, max_bits,
        block_mode, archive, members and total_size, and, when the listing
        (or the decoding of a lone compressed file) fails, error: its
        message, after the members and bytes found before it."""
        facts = self._archive.facts()
        members = self._listed()
        error = self._failure
        if self.is_tar:
            total = sum(m.size or 0 for m in members)
        else:
            total, decode_error = self._archive.decoded_size()
            error = error or decode_error
        facts["members"] = len(members)
        facts["total_size"] = total
        if error is not None:
            facts["error"] = str(error)
        return facts

    # --- reading -------------------------------------------------------------

    def extractfile(self, member: Union[Member, str, int]) -> io.BufferedReader:
        """A binary file object of a member's bytes, as tarfile's extractfile
        gives one: read, readinto, readline, iteration by lines, seek and
        tell. It reads the member as it goes (memory stays small whatever its
        size), and stays usable after the archive is closed; close it, or use
        it in a with statement, when done.

        A read of damaged or cut data raises DamagedError or TruncatedError
        after the bytes before the fault.
        """
        m = self._member(member)
        return _file_object(self._archive.open_member(m.index), m.name)

    def read(self, member: Union[Member, str, int]) -> bytes:
        """The whole of a member's bytes at once."""
        return self._archive.read_member(self._member(member).index)

    # --- restoring a tree ----------------------------------------------------

    def extractall(self, path: StrPath = ".", members: Optional[Iterable[Union[Member, str, int]]] = None) -> None:
        """Restores the archive below the directory path (made, with its
        parents, when missing),
        as ``taz extract --all`` does, with the same code: every entry tar
        keeps, directories and links too, with its mode less the umask, its
        time and, for root, its owner. Only the given members when members
        is not None (Members, names or indexes).

        Nothing is ever written outside path: an entry whose name is
        absolute, holds a ".." component or leads through a symbolic link is
        refused, and the others are still written; then ExtractError lists
        what was refused. A later entry of a name replaces an earlier one, as
        with tar. Damaged or cut data raises DamagedError or TruncatedError
        after the entries before it are written.
        """
        if members is None:
            self._restore(path, [])
            return
        names = [self._member(m).name for m in members]
        if names:
            self._restore(path, names)

    def extract(self, member: Union[Member, str, int], path: StrPath = "") -> None:
        """Restores one member as path/NAME, as extractall does (an entry
        of the same name later in the archive replaces it, as with tar)."""
        self._restore(path or ".", [self._member(member).name])

    def _restore(self, path: StrPath, names: list[str]) -> None:
        """Restores the entries of these names (all when names is empty)."""
        if self._path is None:
            raise io.UnsupportedOperation("a tree is restored from an archive opened by its file name")
        if self.closed:
            raise ValueError("I/O operation on closed archive")
        directory = _fspath_bytes(path)
        os.makedirs(directory, exist_ok=True)
        patterns = {_literal_pattern(name): name for name in names}
        entries, _, problems, unmatched, _ = _taz.restore(self._path, directory, list(patterns))
        if problems or unmatched:
            missing = [patterns.get(os.fsencode(p), p) for p in unmatched]
            lines = problems + [f"{self.name}: no entry named '{name}' was restored" for name in missing]
            raise ExtractError("\n".join(lines), problems, missing, entries)

    # --- closing -------------------------------------------------------------

    def close(self) -> None:
        """Closes the archive; file objects opened from it stay usable."""
        self._archive.close()

    @property
    def closed(self) -> bool:
        return bool(self._archive.closed)

    def __enter__(self) -> "Archive":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else self.format
        return f"<taz.Archive {self.name!r} {state}>"


def open(path: Union[StrPath, IO[bytes]]) -> Archive:  # noqa: A001 - the name tarfile uses
    """Opens a tar archive (plain or .tar.Z) or a lone .Z file for reading.

    path is a file name (str, bytes or path-like) or a binary file object,
    which is read whole into memory (its messages then name "<memory>").

    Raises FileNotFoundError when there is no such file, NotArchiveError when
    it is neither a tar archive nor a compressed file, FileError when it
    cannot be read.
    """
    return Archive(path)


@overload
def zopen(filename: Union[StrPath, IO[bytes]], mode: Literal["r", "rb"] = ...) -> io.BufferedReader: ...


@overload
def zopen(
    filename: Union[StrPath, IO[bytes]],
    mode: Literal["rt"],
    encoding: Optional[str] = ...,
    errors: Optional[str] = ...,
    newline: Optional[str] = ...,
) -> io.TextIOWrapper: ...


def zopen(
    filename: Union[StrPath, IO[bytes]],
    mode: str = "rb",
    encoding: Optional[str] = None,
    errors: Optional[str] = None,
    newline: Optional[str] = None,
) -> Union[io.BufferedReader, io.TextIOWrapper]:
    """Opens a compressed (.Z) file for reading, as gzip.open opens a .gz.

    The file object gives the whole decoded data (of a .tar.Z too: the tar
    archive) and is seekable: forward by decoding, backward by decoding
    again from the nearest restart point; a seek from the end needs the size,
    known once a read has reached the end. mode "rb" (or "r") gives a binary
    file, "rt" a text file through io.TextIOWrapper with encoding, errors and
    newline. filename may also be a binary file object, which is read whole
    into memory.

    Raises FileNotFoundError, NotArchiveError ("not compressed" for a file
    that is not) and the other taz errors as taz.open does.
    """
    if mode not in ("r", "rb", "rt"):
        raise ValueError(f"invalid mode {mode!r}: taz reads only ('rb' or 'rt')")
    if mode != "rt" and (encoding is not None or errors is not None or newline is not None):
        raise ValueError("encoding, errors and newline are for text mode ('rt') only")
    if hasattr(filename, "read"):
        data = filename.read()  # type: ignore[union-attr]
        archive = _taz.Archive.from_bytes(data, whole_stream=True)
        name = getattr(filename, "name", "<memory>")
    else:
        archive = _taz.Archive(_fspath_bytes(filename), whole_stream=True)  # type: ignore[arg-type]
        name = os.fsdecode(filename)  # type: ignore[arg-type]
    try:
        binary = _file_object(archive.open_member(0), name)
    finally:
        archive.close()  # the reader keeps what it needs
    if mode == "rt":
        return io.TextIOWrapper(binary, encoding=encoding, errors=errors, newline=newline)
    return binary


def decompress(data: Union[bytes, bytearray, memoryview]) -> bytes:
    """The decoded bytes of compressed (.Z) data, as gzip.decompress.

    Raises NotArchiveError for data that is not compressed, DamagedError or
    TruncatedError for data that cannot be decoded whole.
    """
    archive = _taz.Archive.from_bytes(data, whole_stream=True)
    try:
        return archive.read_member(0)
    finally:
        archive.close()
