# The Debian package: daemon, client, systemd unit, sample configuration (a conffile) and the
# operator documentation. `scripts/package BUILD_DIR` builds the two programs and runs CPack.
include(GNUInstallDirs)

install(TARGETS qv-registry-adm qv-registry-adm-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/deploy/qv-registry-adm.service DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/qv-registry-adm.yaml DESTINATION /etc/qv-registry-adm)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/operations.md
              ${PROJECT_SOURCE_DIR}/deploy/qv-registry-adm-static-pod.yaml
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# `package` and `install` need only the two programs, not every test.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qv-registry-adm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps a registry pull secret in every namespace of a Kubernetes cluster")
set(CPACK_PACKAGE_DESCRIPTION
    "qv-registry-adm runs on the control-plane hosts and keeps the image-pull secret dorvo-auth in every namespace and in each namespace's default service account, driven over gRPC and coordinated through the cluster's etcd.")
set(CPACK_PACKAGE_CONTACT "qv-registry-adm maintainers <qv-registry-adm@vantoric.io>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# The sample configuration is the operator's file: kept across upgrades, asked about when both changed.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
