# Builds a servlet module: a shared object <servlet>.clazz that a context loads from its
# WEB-INF/classes directory.
#
#   brolix_servlet(<target> <source>... [SERVLET <name>] [OUTPUT_DIRECTORY <dir>])
#
# The servlet name (the file's base name) defaults to the target name. Sources may be C
# or C++. The module is compiled against the servlet API's headers (target
# Brolix::servlet) and not linked with the framework: it binds at load time to the
# functions the server program exports. Its entry points (init, destroy, doGet, doPost,
# ...) are plain C symbols: in C++ declare them extern "C".
function(brolix_servlet target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "SERVLET;OUTPUT_DIRECTORY" "")
  if(NOT ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "brolix_servlet(${target}): no sources")
  endif()
  if(NOT ARG_SERVLET)
    set(ARG_SERVLET ${target})
  endif()
  add_library(${target} MODULE ${ARG_UNPARSED_ARGUMENTS})
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".clazz" OUTPUT_NAME ${ARG_SERVLET})
  if(ARG_OUTPUT_DIRECTORY)
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY})
  endif()
  target_link_libraries(${target} PRIVATE Brolix::servlet)
  # GCC marks some C++ symbols unique, which keeps a module from ever being unloaded, so
  # a reload would get the old code back
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-fno-gnu-unique>)
endfunction()
