"""cython_scratch built by setuptools: the same module, from the same .pyx
file, as the CMake build. Cython finds `cimport mivra` (mivra/__init__.pxd)
on this interpreter's sys.path; the C compiler finds mivra_weave.h in
mivra.get_include()."""

import mivra
from Cython.Build import cythonize
from setuptools import Extension, setup

setup(
    ext_modules=cythonize(
        [Extension("cython_scratch", ["cython_scratch.pyx"], include_dirs=[mivra.get_include()])]
    )
)
