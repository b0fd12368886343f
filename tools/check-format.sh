#!/usr/bin/env bash
# Reports C++ lines changed since a base commit that .clang-format lays out
# differently; lines nobody touched are never reported, so the tree is not
# reformatted by the check.
# usage: tools/check-format.sh [BASE [COMMIT]]
#   BASE    the commit to compare with (default: where HEAD left main, or
#           HEAD~1 on main itself)
#   COMMIT  check that commit's changes instead of the work tree's
# Exit status: 0 when the changed lines keep the format, 1 when they do not
# (the diff that would fix them is printed), 2 when the check cannot run.
# `git clang-format BASE` applies the same layout to the work tree.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v git-clang-format >/dev/null || ! command -v clang-format >/dev/null; then
  echo "check-format: clang-format is missing (tools/setup.sh installs it)" >&2
  exit 2
fi

base=${1:-}
if [ -z "$base" ]; then
  base=$(git merge-base HEAD main 2>/dev/null || true)
  if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then
    base=HEAD~1
  fi
fi
git rev-parse --verify --quiet "$base^{commit}" >/dev/null || { echo "check-format: no commit $base" >&2; exit 2; }

args=("$base")
if [ $# -ge 2 ]; then
  args+=("$2")
fi
out=$(git clang-format --binary "$(command -v clang-format)" --style=file --extensions cpp,h --diff "${args[@]}" 2>&1) || true
case "$out" in
  "" | "no modified files to format"* | "clang-format did not modify any files"*)
    echo "check-format: the lines changed since $(git rev-parse --short "$base") keep the format"
    exit 0 ;;
esac
if [[ "$out" != diff* ]]; then
  echo "$out" >&2
  exit 2
fi
echo "$out"
echo "check-format: changed lines above depart from .clang-format (git clang-format $base applies it)" >&2
exit 1
