"""The binding's build backend (PEP 517), with no dependency: pip installs
the package offline into any environment, a fresh virtual environment
included, and the wheel carries the library, so the installed binding
finds it beside itself with no environment variable.

    pip install ./bindings/python

The library is the file named by QUILTRA_WHEEL_LIBRARY when that is set
(a library already built), else it is built from the source tree around
this folder with CMake into a temporary folder: Debian's g++, cmake and the
library's -dev packages are what it needs (scripts/install-deps.sh). The
source tree itself is left as it was."""

import base64
import hashlib
import io
import os
import re
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.normpath(os.path.join(HERE, os.pardir))
TREE = os.path.normpath(os.path.join(PACKAGE, os.pardir, os.pardir))
SONAME = "libquiltra.so.0"


def _version():
    with open(os.path.join(PACKAGE, "quiltra", "__init__.py")) as f:
        return re.search(r'^__version__ = "([^"]+)"', f.read(), re.M).group(1)


def _metadata():
    return ("Metadata-Version: 2.1\n"
            "Name: quiltra\n"
            "Version: %s\n"
            "Summary: Compose images (overlay, blend, concatenation, contact sheet) with the quiltra library\n"
            "Requires-Python: >=3.9\n"
            "Provides-Extra: numpy\n"
            "Requires-Dist: numpy; extra == \"numpy\"\n" % _version())


def _tag():
    return "py3-none-" + re.sub(r"[-.]", "_", sysconfig.get_platform())


def _library(workdir):
    """The library's file for the wheel: given, or built from the tree."""
    given = os.environ.get("QUILTRA_WHEEL_LIBRARY")
    if given:
        return os.path.realpath(given)
    if not os.path.isfile(os.path.join(TREE, "CMakeLists.txt")):
        raise RuntimeError("no library to put in the wheel: set QUILTRA_WHEEL_LIBRARY to a built "
                           "libquiltra.so, or build from a quiltra source tree")
    build = os.path.join(workdir, "build")
    jobs = str(min(os.cpu_count() or 1, 8))
    for cmd in (["cmake", "-S", TREE, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
                 "-DQUILTRA_MAIN_PROJECT=OFF"],
                ["cmake", "--build", build, "--target", "quiltra", "-j", jobs]):
        subprocess.run(cmd, check=True, stdout=sys.stderr)
    return os.path.realpath(os.path.join(build, SONAME))


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def _dist_info():
    return "quiltra-%s.dist-info" % _version()


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info = os.path.join(metadata_directory, _dist_info())
    os.makedirs(info, exist_ok=True)
    with open(os.path.join(info, "METADATA"), "w") as f:
        f.write(_metadata())
    return _dist_info()


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    name = "quiltra-%s-%s.whl" % (_version(), _tag())
    files = []
    for entry in sorted(os.listdir(os.path.join(PACKAGE, "quiltra"))):
        if entry.endswith(".py") and entry != "_config.py":
            with open(os.path.join(PACKAGE, "quiltra", entry), "rb") as f:
                files.append(("quiltra/" + entry, f.read()))
    with tempfile.TemporaryDirectory(prefix="quiltra-wheel-") as work:
        with open(_library(work), "rb") as f:
            files.append(("quiltra/" + SONAME, f.read()))
    info = _dist_info()
    files.append((info + "/METADATA", _metadata().encode()))
    files.append((info + "/WHEEL", ("Wheel-Version: 1.0\nGenerator: quiltra_build\nRoot-Is-Purelib: false\n"
                                    "Tag: %s\n" % _tag()).encode()))
    record = [_record_line(n, d) for n, d in files] + [info + "/RECORD,,"]
    files.append((info + "/RECORD", ("\n".join(record) + "\n").encode()))
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as z:
        for n, d in files:
            entry = zipfile.ZipInfo(n, (2026, 1, 1, 0, 0, 0))
            entry.compress_type = zipfile.ZIP_DEFLATED
            # The library stays executable once unpacked.
            entry.external_attr = (0o755 if n.endswith(SONAME) else 0o644) << 16
            z.writestr(entry, d)
    return name


def build_sdist(sdist_directory, config_settings=None):
    """The binding's own files; a wheel built from it needs
    QUILTRA_WHEEL_LIBRARY, having no source tree around it."""
    base = "quiltra-%s" % _version()
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as t:
        for rel in ("pyproject.toml", "backend/quiltra_build.py", "quiltra/__init__.py", "quiltra/_options.py"):
            t.add(os.path.join(PACKAGE, rel), arcname=base + "/" + rel)
        data = _metadata().encode()
        info = tarfile.TarInfo(base + "/PKG-INFO")
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
    return name
