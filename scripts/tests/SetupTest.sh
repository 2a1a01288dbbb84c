#!/usr/bin/env bash
# Two set-ups started together on a machine that lacks a package both end
# well, and the package is installed once. apt-get and dpkg-query are
# stand-ins: apt-get holds a lock as apt does, so a second one at the same
# time fails at once, as apt fails on its real locks.
set -euo pipefail
setup="$(cd "$(dirname "$0")/.." && pwd)/setup.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/state"

cat > "$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
[ -e "$STATE/installed" ] && printf 'install ok installed'
exit 0
STUB
cat > "$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
mkdir "$STATE/lock" 2>/dev/null || { echo "E: Could not get lock" >&2; exit 100; }
case " $* " in *" install "*) touch "$STATE/installed"; echo >> "$STATE/installs" ;; esac
sleep 0.5
rmdir "$STATE/lock"
STUB
cat > "$work/bin/sudo" <<'STUB'
#!/usr/bin/env bash
exec "$@"
STUB
chmod +x "$work/bin/"*

export PATH="$work/bin:$PATH" STATE="$work/state" TMPDIR="$work"
bash "$setup" > "$work/first.log" 2>&1 & first=$!
bash "$setup" > "$work/second.log" 2>&1 & second=$!
failed=0
wait "$first" || { echo "first set-up failed:"; cat "$work/first.log"; failed=1; }
wait "$second" || { echo "second set-up failed:"; cat "$work/second.log"; failed=1; }
installs=$(wc -l < "$work/state/installs")
[ "$installs" -eq 1 ] || { echo "installed $installs times"; failed=1; }

# A lock file that cannot be opened (here a folder in its place) costs only
# the turns: a set-up alone still installs.
rm -rf "$work/state/"* "$work/lumbrel-setup.lock"
mkdir "$work/lumbrel-setup.lock"
bash "$setup" > "$work/alone.log" 2>&1 || { echo "set-up without the lock failed:"; cat "$work/alone.log"; failed=1; }
[ -e "$work/state/installed" ] || { echo "set-up without the lock installed nothing"; failed=1; }
exit "$failed"
