"""Builds of the native modules for x86-64 level 3."""

import os

import tovan

# This level's folder in each folder of the package: a source checkout and an
# installed copy may both be on the path, and a stage stands alone there
# (tovan/__init__.py).  Taken from the package's path rather than all of
# sys.path, which would add the level folders of the copies a stage hides.
__path__ = [os.path.join(folder, "x86_64_v3") for folder in tovan.__path__
            if os.path.isdir(os.path.join(folder, "x86_64_v3"))]
