"""The package as users install it: cmake --install into a scratch prefix
(the module must find the library installed with it, with no environment
variable), and pip install from a copy of the source folder, offline."""

import importlib.metadata
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Runs in the child: one job in memory, then where the library came from.
CHILD = """
import quiltra
png = quiltra.concat([quiltra.Data(bytes((1, 2, 3, 4)) * 6, 3, 2)], format="png")
assert quiltra.probe(quiltra.Data(png)) == (3, 2, "png"), quiltra.probe(quiltra.Data(png))
print(quiltra.__file__)
print(quiltra.load()._name)
print(quiltra.__version__)
"""


def child(pythonpath, library=None, cwd=None):
    env = {k: v for k, v in os.environ.items() if k not in ("QUILTRA_LIBRARY", "PYTHONPATH")}
    env["PYTHONPATH"] = pythonpath
    if library:
        env["QUILTRA_LIBRARY"] = library
    return subprocess.run([sys.executable, "-c", CHILD], env=env, cwd=cwd,
                          capture_output=True, text=True)


class Installed(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quiltra-install-")
        self.addCleanup(shutil.rmtree, self.dir)

    def test_cmake_install_finds_its_own_library(self):
        prefix = os.path.join(self.dir, "prefix")
        r = subprocess.run([os.environ["QUILTRA_TEST_CMAKE"], "--install", os.environ["QUILTRA_TEST_BUILD"],
                            "--prefix", prefix], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        site = os.path.join(prefix, os.environ["QUILTRA_TEST_PYTHON_DIR"])
        self.assertTrue(os.path.isfile(os.path.join(site, "quiltra", "_config.py")))
        r = child(site, cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        module, library, _ = r.stdout.splitlines()
        self.assertTrue(module.startswith(site + os.sep), module)
        self.assertTrue(os.path.realpath(library).startswith(os.path.realpath(prefix) + os.sep), library)

    def test_pip_install_offline(self):
        # Looked up, not imported: importing setuptools here would replace
        # distutils in this process.
        missing = [m for m in ("pip", "setuptools") if importlib.util.find_spec(m) is None]
        if not missing and int(importlib.metadata.version("setuptools").split(".")[0]) < 71 \
                and importlib.util.find_spec("wheel") is None:
            missing.append("wheel")  # older setuptools build wheels with it
        if missing:
            self.skipTest("%s cannot build packages offline without %s; Debian: python3-pip "
                          "python3-setuptools python3-wheel" % (sys.executable, ", ".join(missing)))
        # A copy, so the build leaves nothing in the source tree.
        source = os.path.join(self.dir, "src")
        shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns("__pycache__", "tests", "build", "*.egg-info"))
        target = os.path.join(self.dir, "target")
        env = dict(os.environ, PIP_BREAK_SYSTEM_PACKAGES="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
        r = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                            "--no-cache-dir", "--no-deps", "--target", target, source],
                           env=env, cwd=self.dir, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = child(target, library=os.environ["QUILTRA_LIBRARY"], cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        module, library, version = r.stdout.splitlines()
        self.assertTrue(module.startswith(target + os.sep), module)
        self.assertTrue(os.path.isdir(os.path.join(target, "quiltra-%s.dist-info" % version)),
                        os.listdir(target))


if __name__ == "__main__":
    unittest.main()
