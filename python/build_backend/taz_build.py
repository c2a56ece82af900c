"""The PEP 517 build backend of the taz Python package.

It needs nothing beyond the standard library, CMake and a C++ compiler: the
package builds offline, on a machine that holds only its system's packages.
build_wheel configures the repository's CMake project (this folder's parent's
parent) with the module on and the test suites off, builds the module target,
which assembles the package (the Python files, the extension module, the host
library and the filter) in one folder, and packs that folder into a wheel for
the interpreter that runs the build.

Settings, from the environment:
  TAZ_BUILD_DIR               a build folder to use and keep (default: a
                              temporary one, removed afterwards)
  CMAKE_BUILD_PARALLEL_LEVEL  compile jobs (default: the number of processors)
  CMAKE_ARGS                  more arguments for the configure step
"""

from __future__ import annotations

import base64
import hashlib
import os
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
import zipfile
from pathlib import Path

PYTHON_DIR = Path(__file__).resolve().parent.parent
REPO = PYTHON_DIR.parent


def _project() -> dict:
    text = (PYTHON_DIR / "pyproject.toml").read_text(encoding="utf-8")
    try:
        import tomllib
    except ImportError:  # before 3.11: the few plain strings used here
        section = text.split("[project]", 1)[1]
        return {k: v for k, v in re.findall(r'^(\w[\w-]*) = "([^"]*)"', section, re.M)}
    return tomllib.loads(text)["project"]


def _wheel_tag() -> str:
    version = f"{sys.version_info.major}{sys.version_info.minor}"
    if sys.implementation.name == "cpython":
        interpreter = "cp" + version
        soabi = sysconfig.get_config_var("SOABI") or ""
        match = re.match(r"cpython-(\d+[a-z]*)", soabi)
        abi = "cp" + (match.group(1) if match else version)
    else:
        interpreter = sys.implementation.name[:2] + version
        abi = (sysconfig.get_config_var("SOABI") or "none").replace("-", "_").replace(".", "_")
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{interpreter}-{abi}-{platform}"


def _run(command: list[str]) -> None:
    print("taz_build:", shlex.join(command), flush=True)
    subprocess.run(command, check=True)


def _build_package(build: Path) -> Path:
    if not (REPO / "CMakeLists.txt").is_file() or not (REPO / "source" / "host").is_dir():
        raise RuntimeError(
            "the taz package builds from the repository's sources: "
            "run pip install ./python in a checkout of the whole repository"
        )
    cmake = shutil.which("cmake")
    if cmake is None:
        raise RuntimeError("cmake is needed to build the taz package (Debian: apt install cmake)")
    package_root = build / "python-package"
    configure = [
        cmake, "-S", str(REPO), "-B", str(build),
        "-DCMAKE_BUILD_TYPE=Release",
        "-DTAZ_BUILD_TESTS=OFF",
        "-DTAZ_PYTHON=ON",
        # Run paths relative to each library, so that those of the copies in
        # the wheel lead to the folder they are installed in, not to this build.
        "-DCMAKE_BUILD_RPATH_USE_ORIGIN=ON",
        f"-DPython_EXECUTABLE={sys.executable}",
        f"-DTAZ_PYTHON_PACKAGE_DIR={package_root}",
    ]
    if shutil.which("ninja") and not (build / "CMakeCache.txt").exists():
        configure += ["-G", "Ninja"]
    configure += shlex.split(os.environ.get("CMAKE_ARGS", ""))
    _run(configure)
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
    _run([cmake, "--build", str(build), "--target", "taz_python", "-j", jobs])
    package = package_root / "taz"
    if not list(package.glob("_taz*.so")):
        raise RuntimeError(f"the build made no extension module in {package}")
    return package


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _metadata(project: dict) -> bytes:
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project.get('description', '')}",
    ]
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    lines.append("Description-Content-Type: text/markdown")
    readme = (PYTHON_DIR / "README.md").read_text(encoding="utf-8")
    return ("\n".join(lines) + "\n\n" + readme).encode("utf-8")


def _write_wheel(package: Path, wheel_directory: str, project: dict) -> str:
    name, version = project["name"], project["version"]
    tag = _wheel_tag()
    filename = f"{name}-{version}-{tag}.whl"
    dist_info = f"{name}-{version}.dist-info"
    wheel_meta = (
        "Wheel-Version: 1.0\nGenerator: taz_build\nRoot-Is-Purelib: false\n" f"Tag: {tag}\n"
    ).encode()
    # The same bytes for the same build: entries in order, one fixed time.
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))
    date_time = max((1980, 1, 1, 0, 0, 0), tuple(time.gmtime(epoch))[:6])
    records = []
    path = Path(wheel_directory) / filename
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as wheel:

        def add(arcname: str, data: bytes, executable: bool = False) -> None:
            info = zipfile.ZipInfo(arcname, date_time=date_time)
            info.external_attr = (0o755 if executable else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
            records.append(_record_line(arcname, data))

        for file in sorted(package.iterdir()):
            if file.is_file():
                add(f"taz/{file.name}", file.read_bytes(), executable=".so" in file.name)
        add(f"{dist_info}/METADATA", _metadata(project))
        add(f"{dist_info}/WHEEL", wheel_meta)
        add(f"{dist_info}/top_level.txt", b"taz\n")
        records.append(f"{dist_info}/RECORD,,")
        info = zipfile.ZipInfo(f"{dist_info}/RECORD", date_time=date_time)
        info.external_attr = 0o644 << 16
        wheel.writestr(info, "\n".join(records) + "\n")
    return filename


# --- the PEP 517 hooks -------------------------------------------------------


def get_requires_for_build_wheel(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _project()
    kept = os.environ.get("TAZ_BUILD_DIR")
    if kept:
        build = Path(kept).resolve()
        build.mkdir(parents=True, exist_ok=True)
        return _write_wheel(_build_package(build), wheel_directory, project)
    with tempfile.TemporaryDirectory(prefix="taz-build-") as temporary:
        return _write_wheel(_build_package(Path(temporary)), wheel_directory, project)
