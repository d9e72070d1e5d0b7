# Builds of the native modules for x86-64 level 3.
