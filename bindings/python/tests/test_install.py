"""The package as users install it: cmake --install into a scratch prefix
(the module must find the library installed with it, with no environment
variable), and pip install into a fresh virtual environment, offline, the
wheel carrying the library."""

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

    def pip_install(self, wheel_library):
        """A fresh virtual environment without the system's packages, the
        binding pip-installed into it offline, and one job run from it with
        no QUILTRA_LIBRARY: (the child's output lines, the venv)."""
        if importlib.util.find_spec("venv") is None or importlib.util.find_spec("ensurepip") is None:
            self.skipTest("%s cannot make a virtual environment with pip; Debian: python3-venv" % sys.executable)
        venv = os.path.join(self.dir, "venv")
        r = subprocess.run([sys.executable, "-m", "venv", venv], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        env = {k: v for k, v in os.environ.items() if k not in ("QUILTRA_LIBRARY", "PYTHONPATH")}
        env.update(PIP_DISABLE_PIP_VERSION_CHECK="1", QUILTRA_WHEEL_LIBRARY=wheel_library)
        python = os.path.join(venv, "bin", "python")
        r = subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-cache-dir", SOURCE],
                           env=env, cwd=self.dir, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        del env["QUILTRA_WHEEL_LIBRARY"]
        r = subprocess.run([python, "-c", CHILD], env=env, cwd=self.dir, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.splitlines(), venv

    def test_pip_install_in_a_fresh_venv_carries_the_library(self):
        before = subprocess.run(["git", "-C", SOURCE, "status", "--porcelain", "--ignored", "."],
                                capture_output=True, text=True).stdout
        (module, library, version), venv = self.pip_install(os.environ["QUILTRA_LIBRARY"])
        site = os.path.realpath(venv) + os.sep
        self.assertTrue(os.path.realpath(module).startswith(site), module)
        self.assertTrue(os.path.realpath(library).startswith(site), library)
        self.assertEqual(os.path.basename(library), "libquiltra.so.0")
        self.assertEqual(version, subprocess.run([os.path.join(venv, "bin", "python"), "-m", "pip", "show",
                                                  "quiltra"], capture_output=True, text=True)
                         .stdout.split("Version: ")[1].split()[0])
        # The build left nothing in the source tree.
        after = subprocess.run(["git", "-C", SOURCE, "status", "--porcelain", "--ignored", "."],
                               capture_output=True, text=True).stdout
        self.assertEqual(after, before)

    def test_pip_install_builds_the_library_from_the_tree(self):
        (module, library, _), venv = self.pip_install("")
        self.assertTrue(os.path.realpath(library).startswith(os.path.realpath(venv) + os.sep), library)


if __name__ == "__main__":
    unittest.main()
