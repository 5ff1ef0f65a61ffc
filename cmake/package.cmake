# The Debian package: `cmake --build <dir> --target package` makes
# qvagent_<version>_<arch>.deb with the agent, the programs it runs (as `cmake --install`
# places them), its service and defaults file, its manual page and its Debian documents.

set(QV_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(QV_PACKAGE_CONTACT "qvagent developers <qvagent@devices.invalid>" CACHE STRING "The package's maintainer")

install(TARGETS qvagent RUNTIME DESTINATION /usr/bin)
install(FILES ${QV_PACKAGING_DIR}/qvagent.service DESTINATION /lib/systemd/system)
install(FILES ${QV_PACKAGING_DIR}/qvagent.default DESTINATION /etc/default RENAME qvagent)

# The manual pages and the changelog go in compressed as Debian keeps them (gzip -9n: no
# name or time in the header, so the same source gives the same bytes). The changelog is
# dated with the commit the tree holds.
execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 --format=%aD
                OUTPUT_VARIABLE QV_PACKAGE_DATE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT QV_PACKAGE_DATE)
  set(QV_PACKAGE_DATE "Thu, 01 Jan 1970 00:00:00 +0000")
endif()
set(QV_PACKAGE_VERSION ${PROJECT_VERSION})
configure_file(${QV_PACKAGING_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
find_program(QV_GZIP gzip REQUIRED)
set(QV_COMPRESSED)
foreach(page qvagent.8 qvping5.1 port_test.1 qvvoip.1 changelog)
  if(page STREQUAL "changelog")
    set(source ${CMAKE_BINARY_DIR}/packaging/changelog)
  else()
    set(source ${QV_PACKAGING_DIR}/${page})
  endif()
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/${page}.gz
    COMMAND ${QV_GZIP} -9n -c ${source} > ${CMAKE_BINARY_DIR}/packaging/${page}.gz
    DEPENDS ${source} COMMENT "Compressing ${page}")
  list(APPEND QV_COMPRESSED ${CMAKE_BINARY_DIR}/packaging/${page}.gz)
endforeach()
add_custom_target(qv_package_documents ALL DEPENDS ${QV_COMPRESSED})
# qviperf3 is iperf3: its manual page is iperf3's.
file(CREATE_LINK iperf3.1.gz ${CMAKE_BINARY_DIR}/packaging/qviperf3.1.gz SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/qvagent.8.gz DESTINATION /usr/share/man/man8)
install(FILES ${CMAKE_BINARY_DIR}/packaging/qvping5.1.gz ${CMAKE_BINARY_DIR}/packaging/port_test.1.gz
              ${CMAKE_BINARY_DIR}/packaging/qvvoip.1.gz ${CMAKE_BINARY_DIR}/packaging/qviperf3.1.gz
        DESTINATION /usr/share/man/man1)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz ${QV_PACKAGING_DIR}/copyright
        DESTINATION /usr/share/doc/qvagent)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qvagent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QV_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "network-monitoring agent for small devices
qvagent keeps one link to a central monitoring server, registers, exchanges
heartbeats and runs the network tests the server asks for (ping, DNS, HTTP,
traceroute, port, iperf, speed, VoIP, path analysis, Wi-Fi capture). It also
applies the network configuration the server sends and offers remote
administration.

The package holds the agent, its ping, port and call tools and a service
that starts the agent for the server set in /etc/default/qvagent.")
# The shared libraries come from dpkg-shlibdeps; the tools the agent runs are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "iproute2, procps, curl, bind9-dnsutils | dnsutils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "iperf3, iperf, traceroute, hping3, tcpdump, speedtest-cli, dublin-traceroute, ethtool, iw, wireless-tools, wpasupplicant, ifupdown, dhcpcd-base, net-tools, usbutils, kmod, lsb-release, logrotate, sudo")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "network-manager")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${QV_PACKAGING_DIR}/conffiles ${QV_PACKAGING_DIR}/postinst ${QV_PACKAGING_DIR}/prerm ${QV_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
