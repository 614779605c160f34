# Third-party libraries, all from Debian packages (scripts/setup installs them).

find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)

# BoringSSL ships without pkg-config under an android prefix. Its include directory must come
# before the system one so that no OpenSSL header is ever picked up beside it.
set(BORINGSSL_LIBDIR /usr/lib/x86_64-linux-gnu/android)
find_library(BORINGSSL_CRYPTO NAMES crypto HINTS ${BORINGSSL_LIBDIR} NO_DEFAULT_PATH REQUIRED)
find_library(BORINGSSL_SSL NAMES ssl HINTS ${BORINGSSL_LIBDIR} NO_DEFAULT_PATH REQUIRED)
add_library(boringssl INTERFACE)
target_include_directories(boringssl SYSTEM BEFORE INTERFACE /usr/include/android)
target_link_libraries(boringssl INTERFACE ${BORINGSSL_SSL} ${BORINGSSL_CRYPTO})
target_link_options(boringssl INTERFACE "LINKER:-rpath,${BORINGSSL_LIBDIR}")
find_package(nlohmann_json REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc)

find_package(PkgConfig REQUIRED)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(QRCODEGEN REQUIRED IMPORTED_TARGET qrcodegencpp)
find_package(tomlplusplus 3.3 REQUIRED)
find_package(Boost 1.81 REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/Blake3.cmake)
