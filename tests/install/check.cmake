# Installs a build of Netlace into a scratch prefix, builds tests/install against it twice,
# with find_package(netlace) and with pkg-config, and runs both hosts. With SHARED set it first
# makes that build itself, of the libraries alone with BUILD_SHARED_LIBS on. Whenever the
# install holds a shared library (so also for a build configured shared), it checks the
# library's soname, that both hosts use it, and that it exports the public classes alone (and
# a shared libnetlace_glib GlibSource alone).
#
# -DBUILD_DIR=... the build to install (or, with SHARED, where to make it)
# -DPROJECT_DIR=... the project's sources (with SHARED)   -DSOURCE_DIR=... tests/install
# -DWORK=... a scratch folder   -DCXX=... the compiler   -DCXX_FLAGS/-DLINK_FLAGS
# -DVERSION=... the project's version, which the installed headers must carry
# -DPKG_CONFIG=... the pkg-config program (the pkg-config consumer is skipped without it)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK}")
if(SHARED)
  run("configuring the shared library" ${CMAKE_COMMAND} -S "${PROJECT_DIR}" -B "${BUILD_DIR}"
      -DBUILD_SHARED_LIBS=ON -DNETLACE_BUILD_TESTS=OFF -DNETLACE_BUILD_TOOLS=OFF
      -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_COMPILER=${CXX}")
  # Without tests and tools, the build is the libraries alone (with netlace::glib, when GLib is
  # there).
  run("building the shared library" ${CMAKE_COMMAND} --build "${BUILD_DIR}" -j 4)
endif()
run("installing" ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${WORK}/prefix")

file(GLOB_RECURSE pc_files "${WORK}/prefix/*/netlace.pc")
file(GLOB_RECURSE config_files "${WORK}/prefix/*/netlaceConfig.cmake")
if(NOT pc_files OR NOT config_files)
  message(FATAL_ERROR "the install holds no netlace.pc or no netlaceConfig.cmake")
endif()
get_filename_component(pc_dir "${pc_files}" DIRECTORY)
get_filename_component(libdir "${pc_dir}" DIRECTORY)
get_filename_component(config_lib "${config_files}/../../.." ABSOLUTE)
if(NOT config_lib STREQUAL libdir)
  message(FATAL_ERROR "netlace.pc is not beside the CMake package: ${pc_files}, ${config_files}")
endif()
set(shared OFF)
if(EXISTS "${libdir}/libnetlace.so")
  set(shared ON)
endif()

# The host prints the version of the headers it was built with; it must be the project's.
function(check_host program)
  run("running ${program}" "${program}")
  message(STATUS "${program}:\n${out}")
  if(NOT out MATCHES "version ${VERSION}\n" OR NOT out MATCHES "error [0-9]+\n")
    message(FATAL_ERROR "${program} reported no version ${VERSION} or caught no error")
  endif()
endfunction()

# 1. CMake: find_package(netlace).
run("configuring the CMake host" ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK}/host"
    "-DCMAKE_PREFIX_PATH=${WORK}/prefix" "-DCMAKE_CXX_COMPILER=${CXX}"
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
run("building the CMake host" ${CMAKE_COMMAND} --build "${WORK}/host")
check_host("${WORK}/host/install_host")

# 2. pkg-config: the flags it gives, on a plain compiler command line.
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
  set(static_flag "")
  if(NOT shared)
    set(static_flag "--static")
  endif()
  run("pkg-config" "${PKG_CONFIG}" --cflags --libs ${static_flag} netlace)
  string(STRIP "${out}" pc_flags)
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  separate_arguments(extra_flags UNIX_COMMAND "${CXX_FLAGS} ${LINK_FLAGS}")
  run("pkg-config" "${PKG_CONFIG}" --modversion netlace)
  if(NOT out STREQUAL "${VERSION}\n")
    message(FATAL_ERROR "pkg-config gives version ${out}, not ${VERSION}")
  endif()
  set(rpath "")
  if(shared)
    set(rpath "-Wl,-rpath,${libdir}")
  endif()
  run("building the pkg-config host" "${CXX}" -std=c++20 ${extra_flags}
      "${SOURCE_DIR}/host.cpp" -o "${WORK}/pc_host" ${pc_flags} ${rpath})
  check_host("${WORK}/pc_host")
else()
  message(STATUS "pkg-config is not installed: the pkg-config host is skipped")
endif()

# Fails unless the shared library exports at least minimum names, every one matching allowed
# and none matching refused (an empty pattern refuses nothing); about names what they are.
function(check_exports library allowed refused minimum about)
  get_filename_component(file "${library}" NAME)
  run("nm" nm -D --defined-only -C "${library}")
  string(REPLACE "\n" ";" symbols "${out}")
  set(count 0)
  foreach(line IN LISTS symbols)
    string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" name "${line}")
    if(name STREQUAL "")
      continue()
    endif()
    if(NOT name MATCHES "${allowed}" OR (refused AND name MATCHES "${refused}"))
      message(FATAL_ERROR "${file} exports a name outside ${about}: ${name}")
    endif()
    math(EXPR count "${count} + 1")
  endforeach()
  if(count LESS minimum)
    message(FATAL_ERROR "${file} exports only ${count} names: ${about} are missing")
  endif()
  message(STATUS "${file} exports ${count} names, all of ${about}")
endfunction()

# 3. The shared library: its soname, the hosts use it, and what it exports.
if(shared)
  string(REGEX MATCH "^[0-9]+\\.[0-9]+" soversion "${VERSION}")
  set(library "${libdir}/libnetlace.so.${VERSION}")
  if(NOT EXISTS "${library}" OR NOT EXISTS "${libdir}/libnetlace.so.${soversion}"
     OR NOT EXISTS "${libdir}/libnetlace.so")
    message(FATAL_ERROR "no libnetlace.so, .so.${soversion} and .so.${VERSION} in ${libdir}")
  endif()
  run("readelf" readelf -d "${library}")
  if(NOT out MATCHES "Library soname: \\[libnetlace\\.so\\.${soversion}\\]")
    message(FATAL_ERROR "libnetlace's soname is not libnetlace.so.${soversion}:\n${out}")
  endif()
  foreach(host "${WORK}/host/install_host" "${WORK}/pc_host")
    if(EXISTS "${host}")
      run("readelf" readelf -d "${host}")
      if(NOT out MATCHES "Shared library: \\[libnetlace\\.so\\.${soversion}\\]")
        message(FATAL_ERROR "${host} does not use the shared libnetlace")
      endif()
    endif()
  endforeach()
  set(public "^(typeinfo (name )?for |vtable for )?netlace::(AutomationError|MessageLoop|Netlace|NetlaceEvents|Variant)(::|$)")
  check_exports("${library}" "${public}" "^netlace::MessageLoop::Impl" 40 "the public classes")

  # The GLib adapter, when it was built: shared as well, and exporting GlibSource alone.
  if(EXISTS "${WORK}/host/install_glib_host")
    set(glib_library "${libdir}/libnetlace_glib.so.${VERSION}")
    if(NOT EXISTS "${glib_library}")
      message(FATAL_ERROR "no ${glib_library} beside the shared libnetlace")
    endif()
    run("readelf" readelf -d "${WORK}/host/install_glib_host")
    if(NOT out MATCHES "Shared library: \\[libnetlace_glib\\.so\\.${soversion}\\]")
      message(FATAL_ERROR "install_glib_host does not use the shared libnetlace_glib")
    endif()
    check_exports("${glib_library}" "^netlace::GlibSource::" "" 3 "GlibSource")
  endif()
endif()
if(EXISTS "${WORK}/host/install_glib_host")
  execute_process(COMMAND "${WORK}/host/install_glib_host" RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  message(STATUS "${out}")
  if(rc)
    message(FATAL_ERROR "the GLib host failed: ${rc}")
  endif()
endif()
