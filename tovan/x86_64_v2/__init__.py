"""Builds of the native modules for x86-64 level 2."""

# A source checkout and an installed copy may both be on the path: look in both.
# extend_path looks in the folders of the package's own path (tovan.__path__), not
# all of sys.path, so a stage, which stands alone there, is looked in alone.
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)
