# The official BLAKE3 C implementation, built from the source Debian ships in librust-blake3-dev
# (no Rust toolchain involved) as the static library `blake3`. The C code picks the widest SIMD
# implementation the CPU and the kernel support at run time; on x86-64 the SSE2, SSE4.1, AVX2 and
# AVX-512 kernels are its Unix assembly. A kernel that this machine's assembler cannot assemble is
# left out and disabled, so the library still builds with an older toolchain and dispatches
# among the kernels it has (the portable C code is always there).

file(GLOB _blake3_candidates /usr/share/cargo/registry/blake3-*/c)
find_path(BLAKE3_C_DIR blake3.h blake3_dispatch.c PATHS ${_blake3_candidates} NO_DEFAULT_PATH
          DOC "Folder of the official BLAKE3 C source (librust-blake3-dev)")
if(NOT BLAKE3_C_DIR)
  message(FATAL_ERROR "BLAKE3 C source not found: install librust-blake3-dev (scripts/setup) or set BLAKE3_C_DIR")
endif()

add_library(blake3 STATIC ${BLAKE3_C_DIR}/blake3.c ${BLAKE3_C_DIR}/blake3_dispatch.c ${BLAKE3_C_DIR}/blake3_portable.c)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
set_target_properties(blake3 PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
# Hashing speed matters in every build, also the Debug builds that run the tests.
target_compile_options(blake3 PRIVATE $<$<COMPILE_LANGUAGE:C>:-O3>)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  enable_language(ASM)
  set(_blake3_probe_dir ${CMAKE_BINARY_DIR}/blake3_probe)
  foreach(kernel sse2 sse41 avx2 avx512)
    string(TOUPPER ${kernel} upper)
    set(source ${BLAKE3_C_DIR}/blake3_${kernel}_x86-64_unix.S)
    if(NOT DEFINED BLAKE3_ASM_${upper})
      set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
      try_compile(_blake3_${kernel}_ok ${_blake3_probe_dir}/${kernel} SOURCES ${source})
      unset(CMAKE_TRY_COMPILE_TARGET_TYPE)
      set(BLAKE3_ASM_${upper} ${_blake3_${kernel}_ok} CACHE BOOL "The assembler builds the BLAKE3 ${kernel} kernel")
      if(NOT _blake3_${kernel}_ok)
        message(STATUS "BLAKE3: the assembler cannot build the ${kernel} kernel; it is left out")
      endif()
    endif()
    if(BLAKE3_ASM_${upper})
      target_sources(blake3 PRIVATE ${source})
    else()
      target_compile_definitions(blake3 PRIVATE BLAKE3_NO_${upper})
    endif()
  endforeach()
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  target_sources(blake3 PRIVATE ${BLAKE3_C_DIR}/blake3_neon.c)
else()
  # Other processors: the portable code only (the dispatch compiles no x86 kernels there).
  target_compile_definitions(blake3 PRIVATE BLAKE3_USE_NEON=0)
endif()
