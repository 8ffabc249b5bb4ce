# Installation and the Debian packages: one build makes halvern-metric-agent (the agent, its unit
# and configuration) and halvern-local-gateway (the local gateway and its unit).
#   cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build && (cd build && cpack)
# scripts/check-package.sh builds both and checks them.
include(GNUInstallDirs)

set(halvern_pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(halvern_pkg_out ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${halvern_pkg_out})
set(halvern_deb_release 1)  # the Debian revision of this version's packages
set(halvern_deb_version ${PROJECT_VERSION}-${halvern_deb_release})

# The packaged configuration is config/config.yaml with the disk mirror in the unit's state
# directory; the built-in default stays what the file lists for a run outside the service.
add_custom_command(
  OUTPUT ${halvern_pkg_out}/config.yaml
  COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/config/config.yaml
          -DOUT=${halvern_pkg_out}/config.yaml -P ${halvern_pkg_src}/packaged_config.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/config/config.yaml ${halvern_pkg_src}/packaged_config.cmake
  VERBATIM)

# Debian policy wants the changelog and manual pages compressed with gzip -9, and -n keeps the
# name and time stamp out so that two builds give the same bytes.
set(halvern_gzipped)
foreach(pair changelog:changelog.Debian man/halvern-metric-agent.1:halvern-metric-agent.1
        man/halvern-local-gateway.1:halvern-local-gateway.1)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 in)
  list(GET pair 1 out)
  add_custom_command(
    OUTPUT ${halvern_pkg_out}/${out}.gz
    COMMAND gzip -9n -c ${halvern_pkg_src}/${in} > ${halvern_pkg_out}/${out}.gz
    DEPENDS ${halvern_pkg_src}/${in})
  list(APPEND halvern_gzipped ${halvern_pkg_out}/${out}.gz)
endforeach()
add_custom_target(halvern_package_files ALL DEPENDS ${halvern_pkg_out}/config.yaml ${halvern_gzipped})

file(STRINGS ${halvern_pkg_src}/changelog halvern_changelog_top LIMIT_COUNT 1)
if(NOT halvern_changelog_top MATCHES "^halvern-metric-agent \\(${halvern_deb_version}\\) ")
  message(WARNING "packaging/changelog has no entry for ${halvern_deb_version} on its first line: "
                  "add one before building packages")
endif()

# The agent.
install(TARGETS halvern-metric-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT agent)
install(FILES ${halvern_pkg_out}/config.yaml DESTINATION /etc/halvern-metric-agent COMPONENT agent)
install(FILES ${halvern_pkg_src}/halvern-metric-agent.service DESTINATION /lib/systemd/system
        COMPONENT agent)
install(FILES ${halvern_pkg_out}/halvern-metric-agent.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT agent)
install(FILES README.md ${halvern_pkg_src}/copyright ${halvern_pkg_out}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/halvern-metric-agent COMPONENT agent)
# The README links to these.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/halvern-metric-agent/docs COMPONENT agent
        FILES_MATCHING PATTERN "*.md")

# The local gateway.
if(TARGET halvern-local-gateway)
  install(TARGETS halvern-local-gateway RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT gateway)
  install(FILES ${halvern_pkg_src}/halvern-local-gateway.service DESTINATION /lib/systemd/system
          COMPONENT gateway)
  install(FILES ${halvern_pkg_src}/default/halvern-local-gateway DESTINATION /etc/default
          COMPONENT gateway)
  install(FILES ${halvern_pkg_out}/halvern-local-gateway.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT gateway)
  install(FILES ${halvern_pkg_src}/copyright ${halvern_pkg_out}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/halvern-local-gateway COMPONENT gateway)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvern-metric-agent)
set(CPACK_PACKAGE_VENDOR "Halvern")
set(CPACK_PACKAGE_CONTACT "Halvern Maintainers <maintainers@halvern.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL agent gateway)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${halvern_deb_release})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# gzip is several times faster than xz here; with HALVERN_STATIC_DEPS the packages are written
# again at once (static_built_using.cmake), with xz.
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Maintainer scripts 0755 and conffiles 0644, whatever the checkout's modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME halvern-metric-agent)
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_AGENT_DESCRIPTION
    "Host metrics agent for the Halvern metrics gateway
One long-lived process per machine reads the kernel's CPU, memory, network,
disk and file system statistics at a fixed interval, labels every value with
the machine and its owner, and ships the series as Prometheus remote-write
batches over one WebSocket connection (ws:// or wss://) to a metrics gateway.
Batches that cannot be delivered wait in a size-capped cache and are retried.
.
This package runs the agent as the systemd service halvern-metric-agent under
its own system user, in a sandbox that leaves the host's file systems
readable as they are.")
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA
    ${halvern_pkg_src}/deb/agent/postinst ${halvern_pkg_src}/deb/agent/prerm
    ${halvern_pkg_src}/deb/agent/postrm ${halvern_pkg_src}/deb/agent/conffiles)

set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME halvern-local-gateway)
set(CPACK_DEBIAN_GATEWAY_DESCRIPTION
    "Local stand-in for the Halvern metrics gateway
Accepts the connections of halvern-metric-agent on one machine, decodes every
batch, answers as the metrics gateway does, and can post each remote-write
body to any Prometheus remote-write receiver (VictoriaMetrics, Prometheus,
Mimir).
.
This package runs it as the systemd service halvern-local-gateway on
127.0.0.1:8428; /etc/default/halvern-local-gateway sets where it forwards to.")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_EXTRA
    ${halvern_pkg_src}/deb/gateway/postinst ${halvern_pkg_src}/deb/gateway/prerm
    ${halvern_pkg_src}/deb/gateway/postrm ${halvern_pkg_src}/deb/gateway/conffiles)

# Static-Built-Using names the source packages whose code is linked into each program, so that a
# security update of one of them (OpenSSL above all) finds the packages to rebuild. CPack writes
# no such field: a script adds it to the built packages.
if(HALVERN_STATIC_DEPS)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.a
                  OUTPUT_VARIABLE halvern_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_target_property(halvern_re2 PkgConfig::RE2 IMPORTED_LOCATION)
  get_target_property(halvern_yaml yaml-cpp IMPORTED_LOCATION)
  get_target_property(halvern_snappy Snappy::snappy IMPORTED_LOCATION)
  foreach(header fmt/format.h boost/version.hpp nlohmann/json.hpp)
    string(MAKE_C_IDENTIFIER ${header} var)
    find_file(halvern_${var} ${header} REQUIRED NO_CACHE)
  endforeach()
  # Both programs: the C++ runtime, OpenSSL, Snappy and the header-only libraries they compile in.
  set(halvern_common_sources ${halvern_libstdcxx} ${OPENSSL_SSL_LIBRARY} ${OPENSSL_CRYPTO_LIBRARY}
      ${halvern_snappy} ${halvern_fmt_format_h} ${halvern_boost_version_hpp}
      ${halvern_nlohmann_json_hpp})
  set(CPACK_HALVERN_STATIC_SOURCES_halvern-metric-agent
      ${halvern_common_sources} ${halvern_re2} ${halvern_yaml})
  set(CPACK_HALVERN_STATIC_SOURCES_halvern-local-gateway ${halvern_common_sources})
  set(CPACK_POST_BUILD_SCRIPTS ${halvern_pkg_src}/static_built_using.cmake)
endif()

include(CPack)
cpack_add_component(agent DISPLAY_NAME "halvern-metric-agent")
cpack_add_component(gateway DISPLAY_NAME "halvern-local-gateway")
