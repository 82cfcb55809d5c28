# Cross build for 64-bit ARM Windows with the pinned zig (its clang, lld and
# mingw-w64 headers and libraries for aarch64-windows-gnu), which
# scripts/install-packages.sh puts in a cache folder. libc++, libc++abi and
# libunwind are linked in statically; the C runtime is msvcrt.dll.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ARM64)

set(ORVANE_ZIG_WRAPPERS ${CMAKE_CURRENT_LIST_DIR}/zig)
set(CMAKE_CXX_COMPILER ${ORVANE_ZIG_WRAPPERS}/c++)
set(CMAKE_AR ${ORVANE_ZIG_WRAPPERS}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${ORVANE_ZIG_WRAPPERS}/ranlib CACHE FILEPATH "")
set(CMAKE_RC_COMPILER ${ORVANE_ZIG_WRAPPERS}/windres)
# GNU objdump cannot read ARM64 PE files.
find_program(ORVANE_PE_READER NAMES llvm-readobj llvm-readobj-14 PATHS /usr/lib/llvm-14/bin REQUIRED)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows names DLLs without the "lib" prefix; every linked binary then gets
# its PE link time zeroed (see the file).
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/zig-rules.cmake)

get_property(orvane_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(orvane_in_try_compile)
  return()
endif()

execute_process(COMMAND sh -c ". '${ORVANE_ZIG_WRAPPERS}/env.sh' && echo \"$orvane_zig_dir\""
  OUTPUT_VARIABLE ORVANE_ZIG_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS ${ORVANE_ZIG_DIR}/zig)
  message(FATAL_ERROR "zig is not in ${ORVANE_ZIG_DIR}: run scripts/install-packages.sh test")
endif()
find_program(ORVANE_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 PATHS /usr/lib/llvm-14/bin REQUIRED)
find_program(ORVANE_LLVM_OBJCOPY NAMES llvm-objcopy llvm-objcopy-14 PATHS /usr/lib/llvm-14/bin REQUIRED)

# Libraries zig 0.11 lacks or gets wrong, made once per build tree.
set(orvane_zig_libs ${CMAKE_BINARY_DIR}/zig-libs)
file(MAKE_DIRECTORY ${orvane_zig_libs})

# runtimeobject: the import library of the Windows Runtime's api sets, as
# mingw-w64 makes it, from zig's own definition files.
if(NOT EXISTS ${orvane_zig_libs}/libruntimeobject.a)
  file(GLOB orvane_winrt_defs ${ORVANE_ZIG_DIR}/lib/libc/mingw/lib-common/api-ms-win-core-winrt-*.def)
  set(orvane_mri "CREATE ${orvane_zig_libs}/libruntimeobject.a\n")
  foreach(def ${orvane_winrt_defs})
    get_filename_component(name ${def} NAME_WE)
    execute_process(COMMAND ${ORVANE_LLVM_DLLTOOL} -m arm64 -d ${def} -l ${orvane_zig_libs}/${name}.a
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "llvm-dlltool failed on ${def}")
    endif()
    string(APPEND orvane_mri "ADDLIB ${orvane_zig_libs}/${name}.a\n")
  endforeach()
  string(APPEND orvane_mri "SAVE\nEND\n")
  file(WRITE ${orvane_zig_libs}/runtimeobject.mri "${orvane_mri}")
  execute_process(COMMAND ${ORVANE_ZIG_DIR}/zig ar -M INPUT_FILE ${orvane_zig_libs}/runtimeobject.mri
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "making libruntimeobject.a failed")
  endif()
endif()

# zig builds libunwind with every entry point marked dllexport (.drectve
# sections), so each DLL would export 25 _Unwind_*/unw_* symbols beside its
# own. The same archive without those sections, first on every link line,
# supplies them instead. zig names its archive only in its verbose output.
if(NOT EXISTS ${orvane_zig_libs}/libunwind_noexport.a)
  file(WRITE ${orvane_zig_libs}/probe.cpp
    "#include <stdexcept>\nextern \"C\" __declspec(dllexport) int probe(int x) {\n"
    "  try { if (x) throw std::runtime_error(\"x\"); } catch (const std::exception&) { return 1; }\n"
    "  return 0;\n}\n")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -O2 -shared -v -o ${orvane_zig_libs}/probe.dll
                          ${orvane_zig_libs}/probe.cpp
    WORKING_DIRECTORY ${orvane_zig_libs} RESULT_VARIABLE rc ERROR_VARIABLE probe_log OUTPUT_QUIET)
  string(REGEX MATCH "[^ \n]*/unwind\\.lib" orvane_zig_unwind "${probe_log}")
  if(NOT rc EQUAL 0 OR NOT orvane_zig_unwind)
    message(FATAL_ERROR "zig's libunwind not found by linking a probe DLL:\n${probe_log}")
  endif()
  execute_process(COMMAND ${ORVANE_LLVM_OBJCOPY} --remove-section=.drectve ${orvane_zig_unwind}
                          ${orvane_zig_libs}/libunwind_noexport.a RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "removing the export directives of ${orvane_zig_unwind} failed")
  endif()
endif()

foreach(kind SHARED MODULE EXE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-L${orvane_zig_libs}")
endforeach()
set(ORVANE_ZIG_UNWIND ${orvane_zig_libs}/libunwind_noexport.a)
