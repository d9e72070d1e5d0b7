"""tovan: native kernels for single-cell RNA-seq analysis."""

import os
from pkgutil import extend_path

# A source checkout and an installed copy may both be on the path: the level
# folders are searched in both.
__path__ = extend_path(__path__, __name__)

# But a stage of dev/build (a copy of the package with a `_stage` file,
# _native.STAGE_FILE, naming the level and the modules built into it) is the
# whole package while it is on the path: the first one found stands alone, so
# that every tovan.* import comes from what was just built and never from an
# installed build of other sources or another level.  Settled here, before
# any submodule is imported, as they come from the stage too.
_stages = [folder for folder in __path__ if os.path.isfile(os.path.join(folder, "_stage"))]
if _stages:
    __path__ = _stages[:1]
del _stages

from . import _native
from ._native import best_level, load

# A stage whose last build failed holds none of its modules: refused here, so
# that nothing is imported from it or from anywhere else.
_native.stage()

__all__ = ["best_level", "load"]
