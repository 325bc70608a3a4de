# Where the C library is: set in the copy of the package in a build tree (the build writes
# this file there); None in the installed package, which loads the library by its SONAME.
LIBRARY = None
