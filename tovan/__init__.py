"""tovan: native kernels for single-cell RNA-seq analysis."""

from ._native import best_level, load

__all__ = ["best_level", "load"]
