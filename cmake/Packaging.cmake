# The Debian package: daemon, client, systemd unit, sample configuration and logrotate file
# (conffiles), the log directory, maintainer scripts, manual pages and the operator documentation.
# `scripts/package BUILD_DIR` builds the two programs and `qv-package-files`, then runs CPack.
include(GNUInstallDirs)

set(QV_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/deploy/debian)
set(QV_PACKAGE_FILES_DIR ${CMAKE_BINARY_DIR}/package-files)

# The changelog's newest entry names the version being packaged: bumping the project version
# without a changelog entry fails here rather than in a package that claims the old one.
file(STRINGS ${QV_DEBIAN_DIR}/changelog _qv_changelog_head LIMIT_COUNT 1)
if(NOT _qv_changelog_head MATCHES "^qv-registry-adm \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "deploy/debian/changelog: the first entry is not version ${PROJECT_VERSION}: ${_qv_changelog_head}")
endif()

# Manual pages from the programs' own --help and --version, so they never fall out of step.
find_program(QV_HELP2MAN help2man)
find_program(QV_GZIP gzip REQUIRED)
set(_qv_package_outputs ${QV_PACKAGE_FILES_DIR}/changelog.gz)
# A version 1.0.0 without a Debian revision makes a native package: its changelog is changelog.gz.
add_custom_command(
  OUTPUT ${QV_PACKAGE_FILES_DIR}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QV_PACKAGE_FILES_DIR}
  COMMAND ${QV_GZIP} -9n -c ${QV_DEBIAN_DIR}/changelog > ${QV_PACKAGE_FILES_DIR}/changelog.gz
  DEPENDS ${QV_DEBIAN_DIR}/changelog
  VERBATIM)
set(_qv_man_name_qv-registry-adm "keeps a registry pull secret in every namespace of a Kubernetes cluster")
set(_qv_man_name_qv-registry-adm-client "calls the registries-integration service of qv-registry-adm")
if(QV_HELP2MAN)
  foreach(prog IN ITEMS qv-registry-adm qv-registry-adm-client)
    set(_page ${QV_PACKAGE_FILES_DIR}/${prog}.1)
    add_custom_command(
      OUTPUT ${_page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${QV_PACKAGE_FILES_DIR}
      # The footer names the release alone: with the commit of --version it overflows the line.
      COMMAND ${QV_HELP2MAN} --no-info --section=1 "--name=${_qv_man_name_${prog}}"
              "--source=qv-registry-adm ${PROJECT_VERSION}"
              --include=${QV_DEBIAN_DIR}/${prog}.h2m --output=${_page} $<TARGET_FILE:${prog}>
      COMMAND ${QV_GZIP} -9nf ${_page}
      DEPENDS ${prog} ${QV_DEBIAN_DIR}/${prog}.h2m
      VERBATIM)
    list(APPEND _qv_package_outputs ${_page}.gz)
    install(FILES ${_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
else()
  message(STATUS "help2man not found: the package will have no manual pages (scripts/setup installs it)")
endif()
add_custom_target(qv-package-files DEPENDS ${_qv_package_outputs})

install(TARGETS qv-registry-adm qv-registry-adm-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/deploy/qv-registry-adm.service DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/qv-registry-adm.yaml DESTINATION /etc/qv-registry-adm)
install(FILES ${QV_DEBIAN_DIR}/logrotate DESTINATION /etc/logrotate.d RENAME qv-registry-adm)
# The shipped configuration logs here; the unit's LogsDirectory makes it too, a manual start does not.
install(DIRECTORY DESTINATION /var/log/qv-registry-adm)
install(FILES ${QV_DEBIAN_DIR}/copyright ${QV_PACKAGE_FILES_DIR}/changelog.gz
              ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/operations.md
              ${PROJECT_SOURCE_DIR}/deploy/qv-registry-adm-static-pod.yaml
              ${PROJECT_SOURCE_DIR}/deploy/qv-registry-adm-pod.yaml
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# `package` and `install` need only the two programs, not every test.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qv-registry-adm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps a registry pull secret in every namespace of a Kubernetes cluster")
# Lines of at most 80 characters (CPack indents each one).
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "qv-registry-adm runs on the control-plane hosts and keeps the image-pull secret"
  "dorvo-auth in every namespace and in each namespace's default service account,"
  "driven over gRPC and coordinated through the cluster's etcd. The package holds"
  "the daemon with its systemd unit and the command-line client.")
set(CPACK_PACKAGE_CONTACT "qv-registry-adm maintainers <qv-registry-adm@vantoric.io>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts call deb-systemd-helper and deb-systemd-invoke.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
set(CPACK_STRIP_FILES ON)
# conffiles: the sample configuration and the logrotate file are the operator's: kept across
# upgrades, asked about when both changed.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${QV_DEBIAN_DIR}/conffiles ${QV_DEBIAN_DIR}/postinst
    ${QV_DEBIAN_DIR}/prerm ${QV_DEBIAN_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
