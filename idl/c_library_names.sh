#!/usr/bin/env bash
# Prints the names that the C and POSIX headers declare at global scope (functions, types,
# structs), space-separated, for idl/c_library_names.inc: run it on a Linux system with gcc and
# put its output between the file's raw string delimiters.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for header in stdio stdlib string unistd fcntl signal time math errno stdint stddef sys/types \
        sys/stat sys/socket pthread ctype wchar locale setjmp stdarg inttypes poll sys/wait dirent; do
    echo "#include <$header.h>"
done | sed '1i #define _GNU_SOURCE' >"$work/c.c"
gcc -E -P "$work/c.c" | tr -s ' \t\n' ' ' |
    grep -oE 'extern [^;{}]*\b[A-Za-z][A-Za-z0-9_]* \(|typedef [^;{}]*\b[A-Za-z][A-Za-z0-9_]* ?;|struct [A-Za-z][A-Za-z0-9_]* \{' |
    grep -oE '[A-Za-z][A-Za-z0-9_]* ?[(;{]$' | grep -oE '^[A-Za-z][A-Za-z0-9_]*' |
    sort -u | fmt -w 96
