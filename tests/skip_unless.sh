#!/bin/sh
# skip_unless.sh PROGRAM... -- COMMAND [ARG...]
# Runs COMMAND when every PROGRAM is installed. Otherwise it names the missing ones and exits with
# 77, which the tests registered through it declare as their skip code, so CTest reports them as
# skipped rather than passed.
missing=""
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
  command -v "$1" > /dev/null 2>&1 || missing="$missing $1"
  shift
done
[ "$#" -gt 0 ] && shift
if [ -n "$missing" ]; then
  echo "skipped: not installed:$missing"
  exit 77
fi
exec "$@"
