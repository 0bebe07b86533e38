# `cmake --build <dir> --target package` makes the two release files from the program that
# the tree has built (build it first: the package target builds nothing, so that it never
# builds the tests):
#   mirevo-desktop_<version>_<arch>.deb           the Debian package, under /usr
#   mirevo-desktop-<version>-linux-<arch>.tar.xz  the per-user release: one top folder holding
#                                                 the install tree, for bin/mirevo-desktop --install
set(CMAKE_SKIP_PACKAGE_ALL_DEPENDENCY ON)

set(CPACK_PACKAGE_NAME "mirevo-desktop")
set(CPACK_PACKAGE_VENDOR "Mirevo")
set(CPACK_PACKAGE_VERSION "${MIREVO_VERSION}")
set(CPACK_PACKAGE_CONTACT "${MIREVO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://${MIREVO_LINK_HOST}/")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "use your phone as this computer's keyboard and game controller")
set(CPACK_PACKAGE_DESCRIPTION
    "Mirevo turns a paired phone into the keyboard, trackpad, media remote and
game controller of this computer. The phone finds the computer on the local
network, connects over an encrypted link and pairs once, by a QR code or a
six-digit code.")
set(CPACK_GENERATOR "DEB;TXZ")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_STRIP_FILES ON)
set(CPACK_THREADS 2)
# Each generator takes the program's files and its own install mark (cmake/install.cmake).
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/mirevo_package_config.cmake")

# The Debian version: a pre-release sorts below its release there only with "~" ("1.2.0~beta.1").
string(REPLACE "-" "~" mirevo_deb_version "${MIREVO_VERSION}")
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE mirevo_deb_arch
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT mirevo_deb_arch)
  set(mirevo_deb_arch "amd64")
endif()
set(mirevo_archive_arch "${CMAKE_SYSTEM_PROCESSOR}")

set(CPACK_DEBIAN_PACKAGE_NAME "mirevo-desktop")
set(CPACK_DEBIAN_PACKAGE_VERSION "${mirevo_deb_version}")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${mirevo_deb_arch}")
set(CPACK_DEBIAN_FILE_NAME "mirevo-desktop_${mirevo_deb_version}_${mirevo_deb_arch}.deb")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MIREVO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Depends comes from the libraries that the program links (dpkg-shlibdeps), never by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Optional: Bluetooth pairings are followed through BlueZ; the desktop's light or dark and
# accent come from the settings portal.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bluez, xdg-desktop-portal")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/app/desktop/debian/postinst;${PROJECT_SOURCE_DIR}/app/desktop/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)

file(WRITE "${PROJECT_BINARY_DIR}/mirevo_package_config.cmake" "
if(CPACK_GENERATOR STREQUAL \"DEB\")
  set(CPACK_PACKAGING_INSTALL_PREFIX \"/usr\")
  set(CPACK_INSTALL_CMAKE_PROJECTS \"${PROJECT_BINARY_DIR};mirevo;program;/;${PROJECT_BINARY_DIR};mirevo;package_marker;/\")
else()
  set(CPACK_PACKAGE_FILE_NAME \"mirevo-desktop-${MIREVO_VERSION}-linux-${mirevo_archive_arch}\")
  set(CPACK_PACKAGING_INSTALL_PREFIX \"/\")
  set(CPACK_INSTALL_CMAKE_PROJECTS \"${PROJECT_BINARY_DIR};mirevo;program;/;${PROJECT_BINARY_DIR};mirevo;per_user_marker;/\")
endif()
")
include(CPack)
