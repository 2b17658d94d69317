#!/usr/bin/env bash
# The real-driver lab: the program inside a small QEMU guest on the kernel's
# own serial drivers, a 16550 (/dev/ttyS1) and an FTDI USB adapter
# (/dev/ttyUSB0), driven from the host (tests/lab/lab.py says what it checks).
# Everything comes from Debian's packages: QEMU, Debian's kernel (unpacked,
# not installed), busybox. Called by .ci/run after apt-get update; exits
# non-zero on any failure.
#
#   .ci/lab.sh [--disposable]           # builds the program in build-lab/gate
#   SERIALGATE_BIN=path .ci/lab.sh      # tries another build of it
#   .ci/lab.sh --only drain             # the checks whose name holds "drain"
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
. .ci/lib.sh
ci_take_disposable_flag "$@"
# The rest of the arguments are the driver's (--only NAME).
args=()
for arg in "$@"; do
  [ "$arg" = --disposable ] || args+=("$arg")
done
work="$root/build-lab"
mkdir -p "$work"

export DEBIAN_FRONTEND=noninteractive
ci_install --no-install-recommends qemu-system-x86 busybox-static cpio python3 python3-serial \
  g++ cmake make iproute2 socat >/dev/null

if [ -z "${SERIALGATE_BIN:-}" ]; then
  cmake -S . -B "$work/gate" -DSERIALGATE_TESTS=OFF >/dev/null
  cmake --build "$work/gate" -j2 --target serialgate >/dev/null
  SERIALGATE_BIN="$work/gate/serialgate"
fi
g++ -O2 -static -Wall -Wextra -o "$work/probe" tests/lab/probe.cpp

# Debian's current kernel, the one its linux-image-amd64 stands for.
kpkg="$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-.*\)$/\1/p' | head -n1)"
kver="${kpkg#linux-image-}"
if [ ! -f "$work/kernel/$kpkg.done" ]; then
  rm -rf "$work/kernel"
  mkdir -p "$work/kernel"
  (cd "$work/kernel" && ci_apt_get download -q "$kpkg" >/dev/null 2>&1)
  dpkg-deb -x "$work/kernel/$kpkg"_*.deb "$work/kernel/root"
  busybox depmod -b "$work/kernel/root" "$kver"
  touch "$work/kernel/$kpkg.done"
fi
moddir="$work/kernel/root/lib/modules/$kver"

# The initramfs: busybox, the init script, the program with its libraries,
# the probe, iproute2's ip and tc and socat with theirs (busybox's know no
# network namespaces and no netem), and the modules of the network card, the
# xhci controller, the FTDI driver, veth and netem, listed in the order they
# load (a module after what it needs).
initrd="$work/initramfs"
rm -rf "$initrd"
mkdir -p "$initrd/bin" "$initrd/lab"
cp /bin/busybox "$initrd/bin/"
install -m 755 tests/lab/init "$initrd/init"
install -m 755 "$SERIALGATE_BIN" "$initrd/lab/serialgate"
install -m 755 "$work/probe" "$initrd/lab/probe"
install -m 755 /usr/sbin/ip /usr/sbin/tc /usr/bin/socat "$initrd/lab/"
for bin in "$SERIALGATE_BIN" /usr/sbin/ip /usr/sbin/tc /usr/bin/socat; do
  for lib in $(ldd "$bin" | grep -o '/[^ ]*'); do
    cp --parents -L "$lib" "$initrd"
  done
done
: >"$initrd/lab/modules"
for m in e1000 xhci-pci ftdi_sio veth sch_netem; do
  line="$(grep "/$m\.ko:" "$moddir/modules.dep")"
  # modules.dep names a module's needs in the reverse of their load order.
  for ko in $(echo "${line#*:}" | tr ' ' '\n' | tac) "${line%%:*}"; do
    grep -qx "$(basename "$ko")" "$initrd/lab/modules" && continue
    cp "$moddir/$ko" "$initrd/lab/"
    basename "$ko" >>"$initrd/lab/modules"
  done
done
(cd "$initrd" && find . | cpio -o -H newc --quiet) >"$work/initramfs.cpio"

/usr/bin/python3 tests/lab/lab.py --kernel "$work/kernel/root/boot/vmlinuz-$kver" \
  --initrd "$work/initramfs.cpio" --work "$work" ${args[@]+"${args[@]}"}
