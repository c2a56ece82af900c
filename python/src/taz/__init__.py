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
from typing import IO, Iterable, Iterator, Optional, Union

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
        uname, gname: the owner's user and group names in a POSIX archive;
            "" in an old archive, which holds numbers. None for a lone
            compressed file.
        uid, gid: the owner's numbers in an old archive; None in a POSIX
            archive (which holds names) and for a lone compressed file.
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


class Archive:
    """An archive opened with :func:`taz.open`; a context manager.

    The listing is read the first time members are asked for, and kept.
    File objects from :meth:`extractfile` stay usable after the archive is
    closed.
    """

    def __init__(self, path: StrPath) -> None:
        self.name: str = os.fsdecode(path)
        self._archive = _taz.Archive(_fspath_bytes(path))
        self._members: Optional[list[Member]] = None
        self._by_name: Optional[dict[str, Member]] = None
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
        if self._members is None:
            rows, error = self._archive.records()
            members = [Member(*t) for t in rows]
            if error is not None:
                error.members = members
                raise error
            self._members = members
        return list(self._members)

    def getnames(self) -> list[str]:
        """The members' names, in the archive's order."""
        return [m.name for m in self.getmembers()]

    def getmember(self, name: str) -> Member:
        """The member named name; its last occurrence, as tarfile gives it.

        Raises MemberNotFoundError (a KeyError) when there is none.
        """
        if self._by_name is None:
            self._by_name = {m.name: m for m in self.getmembers()}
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
            members = self.getmembers()
            if not 0 <= member < len(members):
                raise MemberIndexError(
                    f"{self.name}: member {member} out of range ({len(members)} members)"
                )
            return members[member]
        raise TypeError(f"a Member, a name or an index, not {type(member).__name__}")

    def info(self) -> dict[str, object]:
        """The facts ``taz info --json`` shows: format, compressed, max_bits,
        block_mode, archive, members and total_size."""
        facts = self._archive.facts()
        members = self.getmembers()
        if self.is_tar:
            total = sum(m.size or 0 for m in members)
        else:
            total = self._archive.decoded_size()
        facts["members"] = len(members)
        facts["total_size"] = total
        return facts

    # --- reading -------------------------------------------------------------

    def read(self, member: Union[Member, str, int]) -> bytes:
        """The whole of a member's bytes."""
        return self._archive.read_member(self._member(member).index)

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


def open(path: StrPath) -> Archive:  # noqa: A001 - the name tarfile uses
    """Opens a tar archive (plain or .tar.Z) or a lone .Z file for reading.

    Raises FileNotFoundError when there is no such file, NotArchiveError when
    it is neither a tar archive nor a compressed file, FileError when it
    cannot be read.
    """
    return Archive(path)
