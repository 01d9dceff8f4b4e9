# What `cmake --install` puts under the prefix: the programs and the project maker
# brolix-servlet, the servlet API's headers in include/brolix, the CMake package
# (find_package(Brolix) gives brolix_servlet()), the pkg-config file brolix.pc, and the
# ready home's configuration as a skeleton in share/brolix/home/conf (the servlet
# projects' tests start servers on copies of it). Packaging builds on these rules.
include(CMakePackageConfigHelpers)

install(TARGETS brolix brolixadmin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/brolix-servlet DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/home/conf/server.xml ${PROJECT_SOURCE_DIR}/home/conf/web.xml
              ${PROJECT_SOURCE_DIR}/home/conf/schema.sql
        DESTINATION ${CMAKE_INSTALL_DATADIR}/brolix/home/conf)

foreach(h ${BROLIX_PUBLIC_HEADERS})
  get_filename_component(dir ${h} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/src/${h}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/brolix/${dir})
endforeach()

set(BROLIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Brolix)
install(TARGETS brolix_servlet_api EXPORT BrolixTargets)
install(EXPORT BrolixTargets NAMESPACE Brolix:: DESTINATION ${BROLIX_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/BrolixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/BrolixConfig.cmake INSTALL_DESTINATION ${BROLIX_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/BrolixConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/BrolixConfig.cmake
              ${PROJECT_BINARY_DIR}/BrolixConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/BrolixServlet.cmake
        DESTINATION ${BROLIX_CMAKE_DIR})

# The prefix relative to the file, so the kit may be installed under any --prefix
file(RELATIVE_PATH BROLIX_PC_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
string(REGEX REPLACE "/$" "" BROLIX_PC_PREFIX "${BROLIX_PC_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/brolix.pc.in ${PROJECT_BINARY_DIR}/brolix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/brolix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
