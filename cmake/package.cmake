# The Debian package (scripts/package): the two programs in /usr/bin, the
# sample configuration and the templates as configuration files in
# /etc/promspect, the environment file, the systemd unit, and the
# documentation. Reports go to /var/lib/promspect/reports, made by the
# maintainer scripts in deploy/debian. Installs with the prefix "/", so
# every destination here is the path on the target system without its
# leading slash.

set(PROMSPECT_PACKAGE_VERSION "${PROJECT_VERSION}" CACHE STRING "Version of the Debian package")

# The package's configuration: the sample, with the directories of the
# Debian layout.
file(READ ${PROJECT_SOURCE_DIR}/config/config.yaml promspect_sample_config)
file(WRITE ${PROJECT_BINARY_DIR}/package/promspect.yml
     "${promspect_sample_config}\n"
     "# Where the Debian package keeps the page templates and the reports.\n"
     "templates_dir: /etc/promspect/templates\n"
     "reports_dir: /var/lib/promspect/reports\n")
string(TIMESTAMP promspect_package_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/deploy/debian/changelog.in ${PROJECT_BINARY_DIR}/package/changelog @ONLY)

install(TARGETS promspect promspect-check RUNTIME DESTINATION usr/bin)
install(FILES ${PROJECT_BINARY_DIR}/package/promspect.yml DESTINATION etc/promspect)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/templates/ DESTINATION etc/promspect/templates)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/promspect.default DESTINATION etc/default RENAME promspect)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/promspect.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/promspect.1 ${PROJECT_SOURCE_DIR}/deploy/debian/promspect-check.1
        DESTINATION usr/share/man/man1)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/copyright DESTINATION usr/share/doc/promspect)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/prometheus/alerts.yml DESTINATION usr/share/doc/promspect/examples)
# Documentation and manual pages compressed as Debian policy asks (-n: no
# time stamp, so rebuilds give the same bytes).
set(promspect_compress_code [[
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  file(COPY_FILE "@PROJECT_SOURCE_DIR@/README.md" "${root}/usr/share/doc/promspect/README.md")
  file(COPY_FILE "@PROJECT_BINARY_DIR@/package/changelog" "${root}/usr/share/doc/promspect/changelog")
  foreach(f usr/share/doc/promspect/README.md usr/share/doc/promspect/changelog
            usr/share/man/man1/promspect.1 usr/share/man/man1/promspect-check.1)
    execute_process(COMMAND gzip -9nf "${root}/${f}" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
]])
string(CONFIGURE "${promspect_compress_code}" promspect_compress_code @ONLY)
install(CODE "${promspect_compress_code}")

# Every file in /etc is a configuration file: dpkg keeps local edits and asks
# (or, told to keep them, leaves the new version as .dpkg-dist) on upgrade.
file(GLOB_RECURSE promspect_templates RELATIVE ${PROJECT_SOURCE_DIR}/templates ${PROJECT_SOURCE_DIR}/templates/*)
list(SORT promspect_templates)
set(promspect_conffiles "/etc/default/promspect\n/etc/promspect/promspect.yml\n")
foreach(t IN LISTS promspect_templates)
  string(APPEND promspect_conffiles "/etc/promspect/templates/${t}\n")
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/package/conffiles "${promspect_conffiles}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME promspect)
set(CPACK_PACKAGE_VERSION "${PROMSPECT_PACKAGE_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_SET_DESTDIR OFF)
set(CPACK_PACKAGE_CONTACT "promspect developers <promspect@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "inspection reports and health dashboard for Prometheus")
# The summary line comes from CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the
# extended description below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "promspect runs beside a Prometheus server and turns a list of PromQL
checks into HTML inspection reports, on demand and on a schedule, and a
seven-day health dashboard. Reports can be delivered by e-mail and
webhooks; old reports are deleted on a schedule.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.org/promspect")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "chromium, fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "prometheus")
# Strips the programs and keeps their debug symbols in promspect-dbgsym
# (by build ID, as Debian's own -dbgsym packages).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm
    ${PROJECT_BINARY_DIR}/package/conffiles)
include(CPack)
