"""Builds the compiled module kelvaroLib with the project's CMake build and installs it next to
the pure-Python package kelvaro (metadata in pyproject.toml).

The CMake build directory is build/ of the source tree (what scripts/setup.sh builds), so an
install after the usual build only relinks what changed; KELVARO_CMAKE_BUILD_DIR picks another.
"""

import glob
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeExtension(Extension):
    def __init__(self, name: str) -> None:
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        build_dir = os.path.abspath(os.environ.get("KELVARO_CMAKE_BUILD_DIR", os.path.join(ROOT, "build")))
        if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
            subprocess.check_call(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release"])
        jobs = os.environ.get("KELVARO_BUILD_JOBS", "2")
        subprocess.check_call(["cmake", "--build", build_dir, "--target", "kelvaroLib", "-j", jobs])
        built = sorted(glob.glob(os.path.join(build_dir, "kelvaroLib*.so")), key=os.path.getmtime)
        if not built:
            sys.exit(f"the CMake build in {build_dir} produced no kelvaroLib module")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built[-1], target)


setup(
    ext_modules=[CMakeExtension("kelvaroLib")],
    cmdclass={"build_ext": CMakeBuild},
    # setuptools' own work files stay apart from the CMake files in build/.
    options={"build": {"build_base": os.path.join("build", "python-package")}},
)
