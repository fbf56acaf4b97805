#!/bin/sh
# Doxygen input filter for the public headers. Their comments are plain C
# comments, written to be read in the header itself; this turns them into
# documentation comments on the fly, leaving the headers as they are:
#   - the file's opening comment becomes the file's description;
#   - a comment after a declaration documents that declaration (/**< */);
#   - a comment on lines of its own documents what follows it, except the
#     "---- Section ----" rulers, which stay plain comments.
exec sed -E \
  -e '1s,^/\*$,/** @file,' \
  -e 's,^([[:space:]]*[^[:space:]/*].*[^[:space:]])([[:space:]]+)/\* ,\1\2/**< ,' \
  -e 's,^([[:space:]]*)/\* ([^-]),\1/** \2,' \
  "$1"
