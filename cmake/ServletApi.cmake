# The servlet API: the headers a servlet module compiles against, and the functions the
# server program exports for modules to bind to at load time. Both come from one list.

# Headers under src/ that a module may include; every function they declare with C
# linkage is exported by brolix, and nothing else of the framework is.
set(BROLIX_PUBLIC_HEADERS
  Servlet.h
  Container.h
  db/Connection.h
  db/ConnectionPool.h
  db/PreparedStatement.h
  db/ResultSet.h
  exceptions/Exception.h
  http/Cookie.h
  http/HttpRequest.h
  http/HttpResponse.h
  http/HttpSession.h
  http/Part.h
  io/Chain.h
  io/OutputStream.h
  kernel/Error.h
  kernel/Logger.h
  kernel/RequestDispatcher.h
  kernel/ServletConfig.h
  kernel/ServletContext.h
  net/URL.h
  serverpages/HDF.h
  serverpages/ServerPage.h
  serverpages/Template.h
  system/Arena.h
  util/List.h
  util/Map.h)

# What a module compiles with: the public headers, and for C unwind tables, so that a
# framework exception thrown under a C handler passes through it to the dispatcher
add_library(brolix_servlet_api INTERFACE)
add_library(Brolix::servlet ALIAS brolix_servlet_api)
set_target_properties(brolix_servlet_api PROPERTIES EXPORT_NAME servlet)
target_include_directories(brolix_servlet_api INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/brolix>)
target_compile_definitions(brolix_servlet_api INTERFACE _GNU_SOURCE)
target_compile_options(brolix_servlet_api INTERFACE $<$<COMPILE_LANGUAGE:C>:-fexceptions>)

# The dynamic list of the exported symbols: the names declared at the start of a line
# (functions and extern variables) in the public headers, outside C++-only sections,
# and the C++ exception blocks a C++ module's TRY uses
function(_brolix_export_list out)
  set(names "")
  foreach(h ${BROLIX_PUBLIC_HEADERS})
    set(path ${PROJECT_SOURCE_DIR}/src/${h})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    file(READ ${path} text)
    # Comments and the C++-only tails (after the extern "C" block closes) go first
    string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
    string(REGEX REPLACE "\n#ifdef __cplusplus\n}\n.*" "\n" text "${text}")
    # A semicolon would split CMake's lists: declarations end in "@" here
    string(REPLACE ";" "@" text "${text}")
    # Functions and variables, and variables that are function pointers: (*name)(...)
    string(REGEX MATCHALL "\n[A-Za-z][^\n@{}()#]*[ *]([A-Za-z][A-Za-z0-9_]*)[ ]*[(@]" decls
           "${text}")
    string(REGEX MATCHALL "\nextern [^\n@{}()#]*\\(\\*[A-Za-z][A-Za-z0-9_]*\\)" pointers
           "${text}")
    foreach(d ${decls} ${pointers})
      if(d MATCHES "^\ntypedef ")
        continue()
      endif()
      string(REGEX MATCH "([A-Za-z][A-Za-z0-9_]*)[ )]*[(@]?$" m "${d}")
      if(NOT CMAKE_MATCH_1 STREQUAL "void")
        list(APPEND names ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  set(body "{\n")
  foreach(n ${names})
    string(APPEND body "  ${n};\n")
  endforeach()
  string(APPEND body "  extern \"C++\" {\n    Exception_Block::*;\n    Exception_rethrow*;\n  };\n};\n")
  file(CONFIGURE OUTPUT ${out} CONTENT "${body}")
endfunction()
set(BROLIX_EXPORTS ${PROJECT_BINARY_DIR}/brolix.exports)
_brolix_export_list(${BROLIX_EXPORTS})
