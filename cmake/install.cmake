# What an installed Corvella is: the program, its desktop entry, its icons in the hicolor theme and its
# AppStream description. `./dev install` puts them in the user's own folders (no root); `./dev package`
# makes the Debian package of the same files. corvella-cmd, the tests and the benchmarks are a
# developer's and are never installed.

# The names come from the one statement of the application's configuration.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/shell/config.h corvella_config_lines
  REGEX "^inline constexpr std::string_view (product_name|identifier|description|package_name) = ")
foreach(line IN LISTS corvella_config_lines)
  string(REGEX MATCH "std::string_view ([a-z_]+) = \"([^\"]*)\"" _ "${line}")
  set(corvella_config_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()
foreach(key product_name identifier description package_name)
  if(NOT DEFINED corvella_config_${key})
    message(FATAL_ERROR "src/shell/config.h gives no ${key}")
  endif()
endforeach()

# An install builds what it installs, not every test and benchmark.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# The icons as the theme lays them out: every size inside ui/icon.ico and the two large PNGs.
add_executable(split_icon tools/split_icon.cpp)
set(corvella_icon_theme ${CMAKE_BINARY_DIR}/install/hicolor)
set(corvella_icon_sources ${CMAKE_SOURCE_DIR}/ui/icon.ico ${CMAKE_SOURCE_DIR}/ui/icon-192.png
  ${CMAKE_SOURCE_DIR}/ui/icon-512.png)
add_custom_command(
  OUTPUT ${corvella_icon_theme}/256x256/apps/${corvella_config_identifier}.png
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${corvella_icon_theme}
  COMMAND split_icon ${corvella_icon_theme} ${corvella_config_identifier} ${corvella_icon_sources}
  DEPENDS split_icon ${corvella_icon_sources}
  COMMENT "Laying out the icons for the icon theme"
  VERBATIM)
add_custom_target(theme_icons ALL DEPENDS ${corvella_icon_theme}/256x256/apps/${corvella_config_identifier}.png)

# The folders are settled when it is installed, not when it is configured: `./dev install` names the
# user's own in CORVELLA_BIN_DIR ($XDG_BIN_HOME, else ~/.local/bin) and CORVELLA_SHARE_DIR
# ($XDG_DATA_HOME, else ~/.local/share); otherwise they are the prefix's bin and share. The desktop entry's Exec= names it absolutely, since a session that began before
# ~/.local/bin existed does not have it on PATH.
install(CODE "
  set(corvella_product \"${corvella_config_product_name}\")
  set(corvella_id \"${corvella_config_identifier}\")
  set(corvella_description \"${corvella_config_description}\")
  set(corvella_program \"${corvella_config_package_name}\")
  set(corvella_version \"${PROJECT_VERSION}\")
  set(corvella_built \"$<TARGET_FILE:corvella>\")
  set(corvella_packaging \"${CMAKE_SOURCE_DIR}/packaging\")
  set(corvella_staging \"${CMAKE_BINARY_DIR}/install\")
  set(corvella_icons \"${corvella_icon_theme}\")
  set(corvella_strip \"${CMAKE_STRIP}\")
")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/install_files.cmake)

# The Debian package: the same files under /usr, the libraries' packages found by dpkg-shlibdeps and the
# programs Corvella runs named by hand. It carries no update address: the package manager updates it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${corvella_config_package_name})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Dovik")
set(CPACK_PACKAGE_CONTACT "Corvella <corvella@corvella.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${corvella_config_description}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${corvella_config_description}
Agent programs, the models' own APIs and local model servers in one window, with tools, approvals and
undo around the chats, sync between the user's computers and a phone remote. The phone remote and the
other computers are reached over Tailscale, which Debian does not carry: install it from its maker.")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "git, xdg-utils, xdg-user-dirs, openssh-client")
# The install step sees /usr as its prefix, so the desktop entry names /usr/bin/corvella.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_FILE_NAME "${corvella_config_package_name}_${PROJECT_VERSION}_amd64")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
