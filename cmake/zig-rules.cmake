# Loaded after the platform files (see toolchain-zig-arm64.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/mingw-dll-names.cmake)

if(ORVANE_ZIG_UNWIND)
  # Before zig's own libraries, which come last on every link line.
  string(APPEND CMAKE_CXX_STANDARD_LIBRARIES_INIT " ${ORVANE_ZIG_UNWIND}")
endif()

# zig's lld writes the link time into the PE header and takes no flag to leave
# it out: zeroed after each link, so the same sources give the same bytes.
set(orvane_zero_pe_time "${CMAKE_CURRENT_LIST_DIR}/zig/zero-pe-time.sh <TARGET>")
list(APPEND CMAKE_CXX_CREATE_SHARED_LIBRARY "${orvane_zero_pe_time}")
list(APPEND CMAKE_CXX_CREATE_SHARED_MODULE "${orvane_zero_pe_time}")
list(APPEND CMAKE_CXX_LINK_EXECUTABLE "${orvane_zero_pe_time}")
