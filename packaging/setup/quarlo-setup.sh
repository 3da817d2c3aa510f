#!/bin/sh
# quarlo-setup: the Linux installer the service's updater downloads and starts, the Debian
# package it carries after the marker line. It takes the Windows installer's switches so both
# are started alike: /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP- /FROMSVC=1 from the service,
# /SILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS from the app. It asks nothing: the
# system's package tools install the package (apt pulls what it needs), the package's scripts
# restart the service, and the service started again relaunches the app.
set -eu

from_service=0
for arg in "$@"; do
	case "$arg" in
	/VERYSILENT | /SILENT | /SUPPRESSMSGBOXES | /NORESTART | /SP- | /CLOSEAPPLICATIONS) ;;
	/FROMSVC=1) from_service=1 ;;
	*)
		echo "quarlo-setup: unknown argument: $arg" >&2
		exit 2
		;;
	esac
done

if [ "$(id -u)" -ne 0 ]; then
	# The app's own start runs as its user: the system's prompt asks for the administrator.
	if [ "$from_service" -eq 0 ] && command -v pkexec >/dev/null; then
		exec pkexec "$(readlink -f "$0")" "$@"
	fi
	echo "quarlo-setup: нужны права администратора" >&2
	exit 1
fi

self=$(readlink -f "$0")
if [ "$from_service" -eq 1 ]; then
	# The service gives the installer no output; what it did is kept beside it, in the update
	# folder the service clears after the relaunch.
	exec >>"$(dirname "$self")/quarlo-setup.log" 2>&1
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/quarlo-setup.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt reads local packages as its own unprivileged user.
chmod 755 "$work"

start=$(awk '/^__QUARLO_PACKAGE__$/ { print NR + 1; exit }' "$self")
if [ -z "$start" ]; then
	echo "quarlo-setup: the package is missing from this file" >&2
	exit 1
fi
tail -n +"$start" "$self" >"$work/quarlo.deb"
chmod 644 "$work/quarlo.deb"
if ! dpkg-deb --info "$work/quarlo.deb" >/dev/null 2>&1; then
	echo "quarlo-setup: the package in this file is damaged" >&2
	exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if command -v apt-get >/dev/null; then
	# A newer release may be installed over any version, and conffile questions keep the
	# administrator's files.
	apt-get install -y -q --no-install-recommends --allow-downgrades \
		-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "$work/quarlo.deb"
else
	dpkg -i "$work/quarlo.deb"
fi

# The package's scripts restart the service; one stopped before the upgrade is started too,
# since the updater relies on the service to come back and relaunch the app.
if [ -d /run/systemd/system ]; then
	systemctl start quarlo.service || true
fi
exit 0
