# lwIP compiled with our own options (src/netstack/lwipopts.h, arch/cc.h):
# lwIP's options are compile-time and change struct layouts, so the library is
# built here from the source package that the dependency step unpacked. Only
# the core and the IPv4/IPv6 layers are needed: the tunnel network is an
# IP-level interface with the raw TCP API and no threads (NO_SYS).
set(ORVO_LWIP_DIR "${ORVO_DEPS_DIR}/src/lwip" CACHE PATH "lwIP source tree")
if(NOT EXISTS "${ORVO_LWIP_DIR}/src/core/tcp.c")
  message(FATAL_ERROR "lwIP source not found in ${ORVO_LWIP_DIR}: run scripts/deps.sh")
endif()

file(GLOB ORVO_LWIP_SOURCES CONFIGURE_DEPENDS
  "${ORVO_LWIP_DIR}/src/core/*.c"
  "${ORVO_LWIP_DIR}/src/core/ipv4/*.c"
  "${ORVO_LWIP_DIR}/src/core/ipv6/*.c")

# Initial sequence numbers come from lwIP's RFC 6528 generator (a keyed MD5
# of the addresses and ports plus a clock), with the MD5 that lwIP carries for
# PPP. Its names are made our own: libssh exports an md5_update of its own.
set(ORVO_LWIP_ISN_SOURCES
  "${ORVO_LWIP_DIR}/contrib/addons/tcp_isn/tcp_isn.c"
  "${ORVO_LWIP_DIR}/src/netif/ppp/polarssl/md5.c")
list(APPEND ORVO_LWIP_SOURCES ${ORVO_LWIP_ISN_SOURCES})
add_library(orvo_lwip STATIC ${ORVO_LWIP_SOURCES} "${CMAKE_SOURCE_DIR}/src/netstack/lwip_port.cpp")
target_include_directories(orvo_lwip SYSTEM PUBLIC
  "${CMAKE_SOURCE_DIR}/src/netstack/lwip-port"
  "${ORVO_LWIP_DIR}/src/include"
  "${ORVO_LWIP_DIR}/contrib/addons/tcp_isn")
# lwIP's own code is not ours to warn about.
set_source_files_properties(${ORVO_LWIP_SOURCES} PROPERTIES COMPILE_OPTIONS -w)
set_source_files_properties(${ORVO_LWIP_ISN_SOURCES} PROPERTIES COMPILE_DEFINITIONS
  "md5=orvo_isn_md5;md5_starts=orvo_isn_md5_starts;md5_update=orvo_isn_md5_update;md5_finish=orvo_isn_md5_finish")
# The MD5 is compiled only for PPP, which is otherwise off.
set_property(SOURCE "${ORVO_LWIP_DIR}/src/netif/ppp/polarssl/md5.c" APPEND PROPERTY COMPILE_DEFINITIONS
  "PPP_SUPPORT=1;LWIP_INCLUDED_POLARSSL_MD5=1")
set_target_properties(orvo_lwip PROPERTIES POSITION_INDEPENDENT_CODE ON)

# The dependency step applies patches/lwip to a fresh copy of the unpacked
# source and records them in .orvo-patches; a tree without the current patches
# must not be built.
file(GLOB ORVO_LWIP_PATCHES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/patches/lwip/*.patch")
list(SORT ORVO_LWIP_PATCHES)
set(_lwip_patch_list "")
foreach(patch IN LISTS ORVO_LWIP_PATCHES)
  file(SHA256 "${patch}" _hash)
  get_filename_component(_name "${patch}" NAME)
  string(APPEND _lwip_patch_list "${_hash}  ${_name}\n")
endforeach()
set(_lwip_applied "")
if(EXISTS "${ORVO_LWIP_DIR}/.orvo-patches")
  file(READ "${ORVO_LWIP_DIR}/.orvo-patches" _lwip_applied)
  # The first line is the version; the rest lists the patches.
  string(FIND "${_lwip_applied}" "\n" _eol)
  math(EXPR _eol "${_eol} + 1")
  string(SUBSTRING "${_lwip_applied}" ${_eol} -1 _lwip_applied)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ORVO_LWIP_DIR}/.orvo-patches")
endif()
option(ORVO_LWIP_CHECK_PATCHES "Refuse an lwIP tree without our patches (OFF only to measure lwIP as released)" ON)
if(ORVO_LWIP_CHECK_PATCHES AND NOT _lwip_applied STREQUAL _lwip_patch_list)
  message(FATAL_ERROR "lwIP in ${ORVO_LWIP_DIR} does not carry the patches in patches/lwip: run scripts/deps.sh")
endif()
