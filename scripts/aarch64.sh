#!/usr/bin/env bash
# Cross-builds the library and its tests for AArch64 and runs the suite under qemu-aarch64.
#
# - The arm64 libraries come from Debian through multiarch, beside the host's. The binaries run
#   under qemu-aarch64 without -L, so they use the arm64 C library at /lib/ld-linux-aarch64.so.1,
#   not the cross toolchain's older copy (with which the first pthread_create never returns).
# - The arm64 libutils pulls in libbacktrace, which needs 7z.so from p7zip-full. That package has
#   no multiarch path (its arm64 7z.so would replace the host's), so its arm64 build is unpacked
#   into the build folder, the link finds it through -rpath-link and the tests through
#   LD_LIBRARY_PATH, set for the emulated program only (qemu-aarch64 -E).
# - The ALSA preload tap is not built: there is no arm64 alsa-lib here, and the tap's tests run the
#   host's aplay and arecord.
# - Under qemu-user some tests cannot run; they are left out below, each with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)

. scripts/apt.sh

arm64_packages=(android-liblog-dev:arm64 android-libutils-dev:arm64 libsafec-dev:arm64
  libgtest-dev:arm64
  libsndfile1-dev:arm64 libkissfft-dev:arm64 libpng-dev:arm64
  libsoxr-dev:arm64)
host_packages=(g++-aarch64-linux-gnu qemu-user cmake pkg-config nlohmann-json3-dev libcli11-dev)
mapfile -t missing < <(ruvu_missing_packages "${host_packages[@]}" "${arm64_packages[@]}")
if [ ${#missing[@]} -gt 0 ]; then
  # The arm64 architecture stays added to dpkg: the arm64 packages are installed beside the
  # host's. They are Multi-Arch: same and must match the host's versions; apt upgrades a host
  # package in step if needed (libc6), and must never remove one.
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "Adding the arm64 architecture to dpkg"
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" dpkg --add-architecture arm64
  fi
  ruvu_apt_install --no-remove -- "${missing[@]}"
fi

build=build/aarch64
mkdir -p "$build"
extra=$PWD/$build/arm64-extra
p7zip_dir=$extra/usr/lib/p7zip
if [ ! -f "$p7zip_dir/7z.so" ]; then
  rm -rf "$extra" "$build/debs"
  mkdir -p "$build/debs"
  apt_log=$PWD/build/apt.log
  (cd "$build/debs" && apt-get download -qq p7zip-full:arm64 >>"$apt_log" 2>&1)
  dpkg-deb -x "$build"/debs/p7zip-full_*_arm64.deb "$extra"
fi
[ -f "$p7zip_dir/7z.so" ] || { echo "no arm64 7z.so in $p7zip_dir" >&2; exit 1; }

cmake -S . -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRUVU_BUILD_BENCH=OFF -DRUVU_BUILD_EXAMPLES=OFF -DRUVU_BUILD_ALSA_TAP=OFF \
  -DCMAKE_CROSSCOMPILING_EMULATOR="qemu-aarch64;-E;LD_LIBRARY_PATH=$p7zip_dir" \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,-rpath-link=$p7zip_dir" \
  -DCMAKE_SHARED_LINKER_FLAGS="-Wl,-rpath-link=$p7zip_dir" >/dev/null
cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1 || {
  cat "$build/build.log" >&2
  exit 1
}

# What the emulator cannot do:
# - QueuedMode.FailedCopyAllocationDropsOnlyThatBlock and
#   QueuedMode.BlocksThatFindNoFreshMemoryAreDroppedUntilThereIsSome lower RLIMIT_AS, which qemu-user applies
#   to itself: the emulator hangs.
# - Fork.ChildrenNeverHangAndParentDumpStaysExact and Fork/ForkWhileStuck.*: a child of a
#   threaded program that starts a thread of its own trips an assertion inside qemu-user itself
#   (cpu == current_cpu). The other fork test, whose child starts no thread, runs.
# - The ExitDrain, ExitFlush and DumpTail tests spawn arm64 helper programs, which the host
#   kernel cannot run without a binfmt_misc entry for qemu.
# - WriterThread/RefusedScheduling.* install a seccomp filter, which qemu-user refuses (EINVAL).
# - install.consumer builds and runs consumers natively; the native builds cover it.
excluded='^(QueuedMode\.FailedCopyAllocationDropsOnlyThatBlock|QueuedMode\.BlocksThatFindNoFreshMemoryAreDroppedUntilThereIsSome|Fork\.ChildrenNeverHangAndParentDumpStaysExact)$|^Fork/ForkWhileStuck\.|^(ExitDrain|ExitFlush|DumpTail)[./]|^WriterThread/RefusedScheduling\.|^install\.'
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 600 -E "$excluded")
echo "aarch64 stage: $(( $(date +%s) - start )) s"
