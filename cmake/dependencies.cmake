# Third-party libraries: libgcrypt (crypto for the engine and libssh), libssh
# built by the dependency step, zlib, the header-only asio and nlohmann-json,
# and GoogleTest built from Debian's source copy.

set(ORVO_DEP_PREFIX "${ORVO_DEPS_DIR}/${ORVO_TARGET}")

# Header-only packages from Debian, reached through a folder of symlinks so that
# /usr/include itself never lands on the mingw command line.
set(ORVO_HEADERS_DIR "${CMAKE_BINARY_DIR}/third-party-include")
file(MAKE_DIRECTORY "${ORVO_HEADERS_DIR}")
foreach(entry asio asio.hpp nlohmann)
  if(NOT EXISTS "/usr/include/${entry}")
    message(FATAL_ERROR "/usr/include/${entry} is missing: run scripts/deps.sh")
  endif()
  file(CREATE_LINK "/usr/include/${entry}" "${ORVO_HEADERS_DIR}/${entry}" SYMBOLIC)
endforeach()
add_library(orvo_headers INTERFACE)
target_include_directories(orvo_headers SYSTEM INTERFACE "${ORVO_HEADERS_DIR}")
target_compile_definitions(orvo_headers INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)

find_package(Threads REQUIRED)

# libgcrypt and libgpg-error: static archives pinned on Windows (mingw would
# otherwise pick the import libraries).
if(WIN32)
  find_library(GCRYPT_LIB NAMES libgcrypt.a REQUIRED)
  find_library(GPGERROR_LIB NAMES libgpg-error.a REQUIRED)
  find_library(ZLIB_STATIC NAMES libz.a REQUIRED)
  set(ZLIB_LIBRARY "${ZLIB_STATIC}" CACHE FILEPATH "" FORCE)
else()
  find_library(GCRYPT_LIB NAMES gcrypt REQUIRED)
  find_library(GPGERROR_LIB NAMES gpg-error REQUIRED)
  find_library(ZLIB_STATIC NAMES libz.a REQUIRED)
  set(ZLIB_LIBRARY "${ZLIB_STATIC}" CACHE FILEPATH "" FORCE)
endif()
find_path(GCRYPT_INCLUDE_DIR gcrypt.h REQUIRED)
add_library(orvo_gcrypt INTERFACE)
target_link_libraries(orvo_gcrypt INTERFACE "${GCRYPT_LIB}" "${GPGERROR_LIB}")
if(NOT "${GCRYPT_INCLUDE_DIR}" STREQUAL "/usr/include")
  target_include_directories(orvo_gcrypt SYSTEM INTERFACE "${GCRYPT_INCLUDE_DIR}")
endif()
if(WIN32)
  target_link_libraries(orvo_gcrypt INTERFACE ws2_32)
endif()

find_package(ZLIB REQUIRED)

# libssh, static, from the dependency step's prefix.
find_package(libssh CONFIG REQUIRED
  PATHS "${ORVO_DEP_PREFIX}/libssh" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
add_library(orvo_libssh INTERFACE)
# libssh's exported target names the libraries it was configured with (on
# mingw the gpg-error import library); we link our own pinned ones instead.
foreach(sshTarget ssh ssh::ssh)
  if(TARGET ${sshTarget})
    get_target_property(sshAliased ${sshTarget} ALIASED_TARGET)
    if(NOT sshAliased)
      set_property(TARGET ${sshTarget} PROPERTY INTERFACE_LINK_LIBRARIES "")
    endif()
    target_link_libraries(orvo_libssh INTERFACE ${sshTarget})
    break()
  endif()
endforeach()
target_link_libraries(orvo_libssh INTERFACE orvo_gcrypt ZLIB::ZLIB Threads::Threads)
target_compile_definitions(orvo_libssh INTERFACE LIBSSH_STATIC=1)
if(WIN32)
  target_link_libraries(orvo_libssh INTERFACE ws2_32 iphlpapi)
endif()

# GoogleTest and GoogleMock, built from Debian's source copy for either target.
if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
endif()
