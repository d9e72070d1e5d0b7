"""tovan: native kernels for single-cell RNA-seq analysis."""

# A source checkout and an installed copy may both be on the path: the level
# folders are searched in both.
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)

from ._native import best_level, load

__all__ = ["best_level", "load"]
