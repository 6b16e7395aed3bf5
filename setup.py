"""Builds libquenz and its merge engine with the project's CMake and puts them inside the
`quenz` package, so that `pip install .` gives a package that needs nothing on LD_LIBRARY_PATH;
and quenz-run, which goes to the environment's bin/ and finds the library in the package. The
rest of the metadata is in pyproject.toml."""
import sys
import atexit
import os
import re
import shutil
import subprocess
import tempfile

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

try:
    from setuptools.command.build_scripts import build_scripts
except ImportError:  # older setuptools
    from distutils.command.build_scripts import build_scripts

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
            "-DQUENZ_INSTALL=OFF", "-DQUENZ_PYTHON=OFF", "-DQUENZ_RUN_RPATH=" + RUN_RPATH])
        subprocess.check_call(["cmake", "--build", build, "--target", "quenz", "quenz_merge",
                               "quenz-run", "-j", str(os.cpu_count() or 2)])
        # Into the scripts' folder, which every install route copies to the environment's bin/.
        scripts = self.get_finalized_command("build_scripts").build_dir
        os.makedirs(scripts, exist_ok=True)
        shutil.copyfile(os.path.join(build, "tools", "quenz-run", "quenz-run"),
                        os.path.join(scripts, "quenz-run"))
        os.chmod(os.path.join(scripts, "quenz-run"), 0o755)
        package = os.path.join(self.build_lib, "quenz")
        # The real file under the soname the package loads; no symlinks in a wheel.
        for name in ("libquenz.so.0", "libquenz_merge.so.0"):
            shutil.copyfile(os.path.realpath(os.path.join(build, name)),
                            os.path.join(package, name))
        with open(os.path.join(package, "_location.py"), "w") as location:
            location.write('LIBRARY = "libquenz.so.0"\nMERGE_ENGINE = "libquenz_merge.so.0"\n')


class OnlyQuenzRun(build_scripts):
    """The scripts' folder holds quenz-run alone, put there by the build above."""

    def run(self):
        pass

    def get_source_files(self):
        return []


# From the environment's bin/ to the package, for a venv, a user site and a system prefix.
RUN_RPATH = ":".join(f"$ORIGIN/../lib/python{sys.version_info[0]}.{sys.version_info[1]}/{place}/quenz"
                     for place in ("site-packages", "dist-packages"))


class WithNativeCode(Distribution):
    """A wheel for this platform only: it holds a shared library, and quenz-run."""

    def has_ext_modules(self):
        return True

    def has_scripts(self):
        return True

    def __init__(self, attrs=None):
        super().__init__(attrs)
        self.scripts = ["quenz-run"]  # built, not copied from the source (OnlyQuenzRun)


# Everything built goes outside the source, so that a read-only checkout installs and a build
# folder of the user's own (build/) is left alone.
OUTSIDE = tempfile.mkdtemp(prefix="quenz-pip-")
atexit.register(shutil.rmtree, OUTSIDE, True)
setup(version=version(), cmdclass={"build_py": BuildWithLibrary, "build_scripts": OnlyQuenzRun}, distclass=WithNativeCode,
      options={"build": {"build_base": os.path.join(OUTSIDE, "build")},
               "egg_info": {"egg_base": OUTSIDE}})
