#!/usr/bin/env bash
# Runs one SANE bridge test, and runs it once more only when it hung. SANE's test device ends
# a frame by cancelling its reader thread asynchronously; caught inside free(), the thread
# deadlocks on its own malloc arena as it exits, and the read that joins it never returns.
# That is rare and not the bridge's doing; any other failure counts at once.
set -u
limit=45
timeout --kill-after=5 "$limit" "$@"
status=$?
case $status in
  124 | 137) echo "once_more_if_hung: no answer within $limit s (SANE's test device); once more" >&2 ;;
  *) exit "$status" ;;
esac
exec timeout --kill-after=5 "$limit" "$@"
