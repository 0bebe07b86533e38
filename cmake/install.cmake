# What `cmake --install` puts into the prefix, every path relative to it: the program and its
# windows' module, its desktop entry, icons and metainfo, the uinput rule and the kernel module
# to load. The Debian package installs these under /usr; the release archive holds the same
# tree for --install.
# Included from app/CMakeLists.txt, after the program's target.
include(GNUInstallDirs)

set(MIREVO_DESKTOP_ID "app.mirevo.desktop")
set(MIREVO_PACKAGE_MAINTAINER "Mirevo <packages@${MIREVO_LINK_HOST}>" CACHE STRING
    "Maintainer of the Debian package, also shown as its publisher")
# The release date in the metainfo; SOURCE_DATE_EPOCH, when set, makes it reproducible.
string(TIMESTAMP mirevo_today "%Y-%m-%d" UTC)
set(MIREVO_RELEASE_DATE "${mirevo_today}" CACHE STRING "Date of this release (YYYY-MM-DD)")

set(desktop_dir "${PROJECT_BINARY_DIR}/desktop")
configure_file("${PROJECT_SOURCE_DIR}/app/desktop/app.mirevo.desktop.desktop.in"
               "${desktop_dir}/${MIREVO_DESKTOP_ID}.desktop" @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/app/desktop/app.mirevo.desktop.metainfo.xml.in"
               "${desktop_dir}/${MIREVO_DESKTOP_ID}.metainfo.xml" @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/app/desktop/debian/copyright.in" "${desktop_dir}/copyright" @ONLY)

# The marks that tell the program how it was installed (platform/install_marker.hpp): each
# goes only into its own package, never into a plain `cmake --install`.
file(WRITE "${desktop_dir}/package/installed-as"
     "kind=package\nversion=${MIREVO_VERSION}\npublisher=${MIREVO_PACKAGE_MAINTAINER}\n")
file(WRITE "${desktop_dir}/per-user/installed-as" "kind=per-user\nversion=${MIREVO_VERSION}\n")

# The application icon in the hicolor sizes, drawn from icons/mirevo.svg at build time.
set(mirevo_icon_sizes 16 22 24 32 48 64 128 256 512)
set(icon_pngs "")
foreach(size IN LISTS mirevo_icon_sizes)
  set(png "${desktop_dir}/icons/${size}x${size}/${MIREVO_DESKTOP_ID}.png")
  add_custom_command(
    OUTPUT "${png}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${desktop_dir}/icons/${size}x${size}"
    COMMAND "${MIREVO_RSVG_CONVERT}" -w ${size} -h ${size} -o "${png}" "${PROJECT_SOURCE_DIR}/icons/mirevo.svg"
    DEPENDS "${PROJECT_SOURCE_DIR}/icons/mirevo.svg"
    COMMENT "Drawing the ${size}x${size} application icon"
    VERBATIM)
  list(APPEND icon_pngs "${png}")
endforeach()
# The changelog and the manual page, compressed as Debian asks (gzip -9n: no name, no time).
string(TIMESTAMP mirevo_changelog_time "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(REPLACE "-" "~" mirevo_deb_version "${MIREVO_VERSION}")
file(WRITE "${desktop_dir}/changelog"
     "mirevo-desktop (${mirevo_deb_version}) stable; urgency=medium\n\n  * Mirevo ${MIREVO_VERSION}.\n\n"
     " -- ${MIREVO_PACKAGE_MAINTAINER}  ${mirevo_changelog_time}\n")
find_program(MIREVO_GZIP gzip REQUIRED)
set(compressed_docs "${desktop_dir}/changelog.gz" "${desktop_dir}/mirevo-desktop.1.gz")
add_custom_command(
  OUTPUT ${compressed_docs}
  COMMAND "${MIREVO_GZIP}" -9nkf "${desktop_dir}/changelog"
  COMMAND "${CMAKE_COMMAND}" -E copy "${PROJECT_SOURCE_DIR}/app/desktop/mirevo-desktop.1" "${desktop_dir}/mirevo-desktop.1"
  COMMAND "${MIREVO_GZIP}" -9nkf "${desktop_dir}/mirevo-desktop.1"
  DEPENDS "${desktop_dir}/changelog" "${PROJECT_SOURCE_DIR}/app/desktop/mirevo-desktop.1"
  COMMENT "Compressing the changelog and the manual page"
  VERBATIM)
add_custom_target(mirevo_desktop_icons DEPENDS ${icon_pngs} ${compressed_docs})
add_dependencies(mirevo-desktop mirevo_desktop_icons)

install(TARGETS mirevo-desktop RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT program)
# The windows' program, in the program's private library folder beside bin/ (where the
# program looks for it: install::windows_program_in), never a folder on the PATH: under /usr
# that is /usr/lib/mirevo-desktop. The program alone starts it.
install(TARGETS mirevo-windows RUNTIME DESTINATION "lib/mirevo-desktop" COMPONENT program)
install(FILES "${desktop_dir}/${MIREVO_DESKTOP_ID}.desktop"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/applications" COMPONENT program)
install(FILES "${desktop_dir}/${MIREVO_DESKTOP_ID}.metainfo.xml"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo" COMPONENT program)
foreach(size IN LISTS mirevo_icon_sizes)
  install(FILES "${desktop_dir}/icons/${size}x${size}/${MIREVO_DESKTOP_ID}.png"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps" COMPONENT program)
endforeach()
install(FILES "${PROJECT_SOURCE_DIR}/icons/mirevo.svg" RENAME "${MIREVO_DESKTOP_ID}.svg"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps" COMPONENT program)
# udev and the module loader read lib/, never a multiarch library folder: under the prefix
# /usr these are /usr/lib/udev/rules.d and /usr/lib/modules-load.d. The release archive
# carries them for the user to copy (--install says how).
install(FILES "${PROJECT_SOURCE_DIR}/tools/udev/70-mirevo-uinput.rules" DESTINATION "lib/udev/rules.d" COMPONENT program)
install(FILES "${PROJECT_SOURCE_DIR}/app/desktop/mirevo-uinput.conf" DESTINATION "lib/modules-load.d" COMPONENT program)
install(FILES "${desktop_dir}/copyright" "${desktop_dir}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/mirevo-desktop" COMPONENT program)
install(FILES "${desktop_dir}/mirevo-desktop.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT program)

install(FILES "${desktop_dir}/package/installed-as" DESTINATION "${CMAKE_INSTALL_DATADIR}/mirevo-desktop"
        COMPONENT package_marker EXCLUDE_FROM_ALL)
install(FILES "${desktop_dir}/per-user/installed-as" DESTINATION "${CMAKE_INSTALL_DATADIR}/mirevo-desktop"
        COMPONENT per_user_marker EXCLUDE_FROM_ALL)
