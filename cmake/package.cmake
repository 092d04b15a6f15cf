# What `cmake --install` and `cpack` make of the project for other programs:
# a CMake package (find_package(corvane 1.0 CONFIG) gives corvane::dts and
# corvane::wqf), pkg-config files (corvane-dts, corvane-wqf) and a .deb.
include(CMakePackageConfigHelpers)

set(corvane_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/corvane)
install(EXPORT corvaneTargets NAMESPACE corvane:: DESTINATION ${corvane_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/corvaneConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/corvaneConfig.cmake INSTALL_DESTINATION ${corvane_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/corvaneConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/corvaneConfig.cmake ${PROJECT_BINARY_DIR}/corvaneConfigVersion.cmake
        DESTINATION ${corvane_cmake_dir})

# The .pc files find their prefix from where they stand, so that an install
# can be moved.
file(RELATIVE_PATH pc_up /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
foreach(pc corvane-dts corvane-wqf)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# The licence: LICENSE at the root; in the package, Debian's machine-readable
# copyright file, whose License field is the SPDX identifier.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright.in DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_LICENSE "MIT")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RPM_PACKAGE_LICENSE "MIT")
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR "corvane")
# Debian's Maintainer field: who packages it (cmake -DCORVANE_MAINTAINER="Name <address>").
set(CORVANE_MAINTAINER "corvane developers <corvane@localhost>" CACHE STRING "the .deb's Maintainer field")
set(CPACK_PACKAGE_CONTACT "${CORVANE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CORVANE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "corvane converts directories of magnetometer text files into wqf datasets.
 wqftool converts IAGA-2002, miniSEED, ImagCDF, text and gzipped inputs on all
 cores; exports IAGA-2002, miniSEED, ImagCDF and CSV; makes the one-second,
 one-minute, hourly and daily products (filter); turns variation data into
 definitive data (transform, adjust, baseline files, dbdt); flags bad data and
 finds spikes (flag, despike); inspects, dumps, plots and verifies datasets;
 shows them in the browser (view); and serves archives as FDSN web services
 and a USGS-style data service (serve). The package also
 holds the DT and wqf libraries with their headers, CMake package and
 pkg-config files, and the Python package wqf.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)   # cairo, libstdc++ and libc from the binaries
# The Python package wqf in the .deb needs Debian's numpy (pandas for frames).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, python3-numpy, python3-pandas")
set(CPACK_STRIP_FILES ON)
include(CPack)
