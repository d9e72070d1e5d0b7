"""Builds of the native modules for x86-64 level 3."""

# A source checkout and an installed copy may both be on the path: look in both.
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)
