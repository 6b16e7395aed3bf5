"""Builds libquenz and its merge engine with the project's CMake and puts them inside the
`quenz` package, so that `pip install .` gives a package that needs nothing on LD_LIBRARY_PATH. The rest of the
metadata is in pyproject.toml."""
import atexit
import os
import re
import shutil
import subprocess
import tempfile

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))


def version():
    with open(os.path.join(HERE, "CMakeLists.txt")) as cmake:
        return re.search(r"project\(quenz VERSION ([0-9.]+)", cmake.read()).group(1)


class BuildWithLibrary(build_py):
    """The package's files, then the library built by CMake beside them."""

    def run(self):
        super().run()
        build = os.path.join(self.get_finalized_command("build").build_base, "cmake")
        subprocess.check_call([
            "cmake", "-S", HERE, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
            "-DQUENZ_BUILD_TESTS=OFF", "-DQUENZ_BUILD_EXAMPLES=OFF", "-DQUENZ_BUILD_BENCH=OFF",
            "-DQUENZ_INSTALL=OFF", "-DQUENZ_PYTHON=OFF"])
        subprocess.check_call(["cmake", "--build", build, "--target", "quenz", "quenz_merge",
                               "-j", str(os.cpu_count() or 2)])
        package = os.path.join(self.build_lib, "quenz")
        # The real file under the soname the package loads; no symlinks in a wheel.
        for name in ("libquenz.so.0", "libquenz_merge.so.0"):
            shutil.copyfile(os.path.realpath(os.path.join(build, name)),
                            os.path.join(package, name))
        with open(os.path.join(package, "_location.py"), "w") as location:
            location.write('LIBRARY = "libquenz.so.0"\nMERGE_ENGINE = "libquenz_merge.so.0"\n')


class WithNativeCode(Distribution):
    """A wheel for this platform only: it holds a shared library."""

    def has_ext_modules(self):
        return True


# Everything built goes outside the source, so that a read-only checkout installs and a build
# folder of the user's own (build/) is left alone.
OUTSIDE = tempfile.mkdtemp(prefix="quenz-pip-")
atexit.register(shutil.rmtree, OUTSIDE, True)
setup(version=version(), cmdclass={"build_py": BuildWithLibrary}, distclass=WithNativeCode,
      options={"build": {"build_base": os.path.join(OUTSIDE, "build")},
               "egg_info": {"egg_base": OUTSIDE}})
