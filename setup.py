"""Builds the Python module with CMake and packages it as the distribution "vostrine".

The module lands at the top of site-packages with the shared library beside it
(the module's run path is its own folder) and the resources folder beside both,
as "vostrine-resources". The CMake build folder is $VOSTRINE_BUILD_DIR, or
./build; a folder that is already configured is reused as it is, so a build that
scripts/build.sh made is not built again.
"""

import os
import shutil
import subprocess
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
MODULE = "_pyvostrinelite_cppwrappers"
RESOURCES_FOLDER = "vostrine-resources"
# What the module needs at run time, as components of `cmake --install`.
INSTALL_COMPONENTS = ("runtime", "python", "resources")


def run(command):
    subprocess.run([str(part) for part in command], check=True)


def library_version():
    """The version that the library reports, read from its single source."""
    result = subprocess.run(["cmake", "-P", str(ROOT / "cmake" / "VostrineVersion.cmake")],
                            check=True, capture_output=True, text=True)
    return result.stdout.strip()


def cmake_build_dir():
    return Path(os.environ.get("VOSTRINE_BUILD_DIR") or ROOT / "build").resolve()


def only(paths, what):
    paths = list(paths)
    if len(paths) != 1:
        raise RuntimeError(f"expected one {what} in the installed files, found {paths}")
    return paths[0]


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = cmake_build_dir()
        if not (build_dir / "CMakeCache.txt").exists():
            run(["bash", ROOT / "scripts" / "configure.sh", build_dir])
        run(["cmake", "--build", build_dir, "--target", MODULE])

        staging = Path(self.build_temp).resolve() / "install"
        shutil.rmtree(staging, ignore_errors=True)
        for component in INSTALL_COMPONENTS:
            run(["cmake", "--install", build_dir, "--prefix", staging, "--component", component])
        self.place_beside_module(staging, Path(self.get_ext_fullpath(ext.name)))

    def place_beside_module(self, staging, module_path):
        folder = module_path.parent
        folder.mkdir(parents=True, exist_ok=True)

        shutil.copyfile(only(staging.rglob(f"{MODULE}*.so"), "module"), module_path)
        run(["cmake", f"-DFILE={module_path}", "-P", ROOT / "cmake" / "RunPathToOrigin.cmake"])

        # The SONAME is the one name installed as a link; a wheel holds no links,
        # so the library's content goes under that name.
        soname_link = only((p for p in staging.rglob("libvostrine.so.*") if p.is_symlink()),
                           "library SONAME link")
        shutil.copyfile(soname_link, folder / soname_link.name)

        resources = folder / RESOURCES_FOLDER
        shutil.rmtree(resources, ignore_errors=True)
        shutil.copytree(only(staging.rglob("share/vostrine/resources"), "resources folder"),
                        resources)


# setuptools' own files (build, bdist and egg-info folders) stay in the CMake build folder.
SETUPTOOLS_DIR = cmake_build_dir() / "setuptools"
SETUPTOOLS_DIR.mkdir(parents=True, exist_ok=True)

setup(
    version=library_version(),
    # Everything Python gets is the extension module and the files beside it.
    packages=[],
    py_modules=[],
    ext_modules=[Extension(MODULE, sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": str(SETUPTOOLS_DIR)},
             "egg_info": {"egg_base": str(SETUPTOOLS_DIR)}},
)
