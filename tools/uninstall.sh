#!/bin/sh
# Removes an installed VxMail: stops and disables its systemd unit where
# systemd runs, deletes every file the install manifests name, removes the
# program and data folders when nothing else is left in them, and has systemd
# reload its units. It never deletes what the service made (settings.ini, the
# log, MailBox, RelayQueue, Bad, the message counter) nor /var/lib/vxmail.
#
#   tools/uninstall.sh [MANIFEST...]
#
# `make uninstall` passes build/install_manifest*.txt, written by the last
# `cmake --install build`; without one it reads the copy the install keeps,
# /usr/local/share/vxmail/install_manifest.txt (name another prefix's copy
# to remove that one). VXMAIL_SYSTEMCTL names the systemctl to call (the
# tests give a stand-in); unset, systemctl is used where systemd runs.
set -u

if [ $# -eq 0 ]; then
  set -- /usr/local/share/vxmail/install_manifest.txt
fi
for m in "$@"; do
  if [ ! -r "$m" ]; then
    echo "uninstall: no install manifest $m. Give the manifest of the install to remove:" >&2
    echo "  tools/uninstall.sh <prefix>/share/vxmail/install_manifest.txt" >&2
    exit 1
  fi
done

# cmake ends its manifest without a line end.
files=$(for m in "$@"; do cat "$m"; echo; done | grep '^/' | sort -u)
if [ -z "$files" ]; then
  echo "uninstall: the manifest names no files: nothing to remove" >&2
  exit 1
fi
# One path a line; paths may hold spaces.
IFS='
'
found=0
for f in $files; do
  if [ -e "$f" ] || [ -L "$f" ]; then found=1; fi
done
if [ $found = 0 ]; then
  echo "uninstall: none of the files in $* is there: nothing to remove." >&2
  echo "  For an install elsewhere: tools/uninstall.sh <prefix>/share/vxmail/install_manifest.txt" >&2
  exit 1
fi

systemctl=${VXMAIL_SYSTEMCTL:-}
if [ -z "$systemctl" ] && [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
  systemctl=systemctl
fi

# The unit goes first: a unit left enabled whose program is gone is restarted
# by systemd after every failure.
units=$(printf '%s\n' "$files" | grep '\.service$' | sed 's|.*/||' | sort -u)
if [ -n "$systemctl" ]; then
  for u in $units; do
    "$systemctl" stop "$u" 2>/dev/null
    "$systemctl" disable "$u" 2>/dev/null
    "$systemctl" reset-failed "$u" 2>/dev/null
  done
fi

# A service started without systemd (by the console, or by hand) from the
# installed folder stops too (SIGTERM, a clean stop): its program is about
# to go. A process that has ended no longer shows its program.
serving() {
  for e in /proc/[0-9]*/exe; do
    t=$(readlink "$e" 2>/dev/null) || continue
    case "$t" in */VxMailServers) ;; *) continue ;; esac
    for f in $files; do
      if [ "$t" = "$f" ]; then p=${e#/proc/}; echo "${p%/exe}"; fi
    done
  done
}
pids=$(serving)
if [ -n "$pids" ]; then
  for p in $pids; do kill -TERM "$p" 2>/dev/null && echo "stopping process $p"; done
  i=0
  while [ -n "$(serving)" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  if [ -n "$(serving)" ]; then
    echo "uninstall: process $(serving | tr '\n' ' ')did not stop within 30 s; nothing removed." >&2
    echo "  Stop it (kill PID), then run this again." >&2
    exit 1
  fi
fi

status=0
dirs=""
for f in $files; do
  if [ -e "$f" ] || [ -L "$f" ]; then
    if [ -d "$f" ] && [ ! -L "$f" ]; then continue; fi
    if rm -f "$f"; then
      echo "removed $f"
    else
      status=1
    fi
  fi
  dirs="$dirs
$(dirname "$f")"
done
# Only VxMail's own folders go, and only when empty: the program folder
# keeps the service's settings, log and mail.
for d in $(printf '%s\n' "$dirs" | sort -u); do
  case "$(basename "$d")" in
    vxmail) rmdir "$d" 2>/dev/null && echo "removed $d/" ;;
  esac
done

if [ -n "$systemctl" ] && [ -n "$units" ]; then
  "$systemctl" daemon-reload || status=1
fi

for d in $(printf '%s\n' "$dirs" | sort -u); do
  if [ -d "$d" ] && [ "$(basename "$d")" = vxmail ] && [ -n "$(ls -A "$d" 2>/dev/null)" ]; then
    echo "kept $d/ (settings, log and mail; delete it by hand once nothing in it is needed)"
  fi
done
[ -d /var/lib/vxmail ] && echo "kept /var/lib/vxmail/ (the service database; delete it by hand)"
[ -e /etc/logrotate.d/vxmail ] && echo "kept /etc/logrotate.d/vxmail (your copy; delete it by hand)"
exit $status
