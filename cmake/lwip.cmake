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

add_library(orvo_lwip STATIC ${ORVO_LWIP_SOURCES} "${CMAKE_SOURCE_DIR}/src/netstack/lwip_port.cpp")
target_include_directories(orvo_lwip SYSTEM PUBLIC
  "${CMAKE_SOURCE_DIR}/src/netstack/lwip-port"
  "${ORVO_LWIP_DIR}/src/include")
# lwIP's own code is not ours to warn about.
set_source_files_properties(${ORVO_LWIP_SOURCES} PROPERTIES COMPILE_OPTIONS -w)
set_target_properties(orvo_lwip PROPERTIES POSITION_INDEPENDENT_CODE ON)
