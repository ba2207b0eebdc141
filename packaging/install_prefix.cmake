# Sets velorin_prefix, at install time, to the prefix of this installation (CMAKE_INSTALL_PREFIX)
# as an absolute path without a trailing slash, for the files that name it. A relative prefix is
# taken from the directory cmake --install runs in, as the files' own destinations are.
set(velorin_prefix "${CMAKE_INSTALL_PREFIX}")
cmake_path(ABSOLUTE_PATH velorin_prefix NORMALIZE)
string(REGEX REPLACE "(.)/$" "\\1" velorin_prefix "${velorin_prefix}")
