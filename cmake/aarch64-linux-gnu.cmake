# Cross-compiling for arm64 Linux on an x86-64 Debian machine: Debian's cross compiler
# (g++-aarch64-linux-gnu) and the arm64 -dev packages beside the host's (dpkg --add-architecture
# arm64); programs built here run under qemu-aarch64 (qemu-user), for the tests.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Headers are shared by every architecture in /usr/include; with the library architecture set,
# libraries and CMake packages are found in /usr/lib/aarch64-linux-gnu before anywhere else.
find_program(HYBRIDSTORE_QEMU_AARCH64 qemu-aarch64)
if(HYBRIDSTORE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HYBRIDSTORE_QEMU_AARCH64})
endif()
