# Loaded after the platform files (see toolchain-mingw-common.cmake).
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_SHARED_MODULE_PREFIX "")
