#!/usr/bin/env bash
# Runs a command where 32-bit x86 programs run: this kernel refuses them, so QEMU's user mode
# runs them instead, registered in a binfmt_misc of a private user and mount namespace. Nothing
# changes on the machine, and no program outside the namespace is affected.
#
#   i386_namespace.sh COMMAND [ARGUMENTS]
#
# Inside, /proc/sys/fs/binfmt_misc/cpe-i386 exists; a command already inside runs as it is.
set -euo pipefail

registration=/proc/sys/fs/binfmt_misc/cpe-i386
if [ -e "$registration" ]; then
  exec "$@"
fi

qemu=$(command -v qemu-i386 || true)
if [ -z "$qemu" ]; then
  echo "i386_namespace: qemu-i386 is not installed (scripts/setup.sh's cpe_install_wine32 installs it)" >&2
  exit 1
fi

if [ "${CPE_I386_INSIDE:-}" = 1 ]; then
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  # ELF, 32-bit, little-endian, an executable or a shared object, for the 386. Flag F opens
  # the interpreter now, so that it is found whatever the program's own root and mounts.
  magic='\x7fELF\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  mask='\xff\xff\xff\xff\xff\xff\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xfe\xff\xff\xff'
  printf ':cpe-i386:M::%s:%s:%s:F' "$magic" "$mask" "$qemu" >/proc/sys/fs/binfmt_misc/register
  unset CPE_I386_INSIDE
  exec "$@"
fi

export CPE_I386_INSIDE=1
exec unshare --user --map-root-user --mount "$0" "$@"
