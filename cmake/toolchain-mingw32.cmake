# Cross build for 32-bit Windows (x86) with mingw-w64 (the posix-thread g++).
# The DLL's exports are made undecorated in src/CMakeLists.txt: mingw would
# name a __stdcall export "JNI_OnLoad@8", which the 32-bit VM never looks up.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(ORVANE_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
