# Installs a build of Netlace into a scratch prefix, builds tests/install against it twice,
# with find_package(netlace) and with pkg-config, and runs both hosts. With SHARED set it first
# makes that build itself, of the library alone with BUILD_SHARED_LIBS on. Whenever the
# install holds a shared library (so also for a build configured shared), it checks the
# library's soname, that both hosts use it, and that it exports the public classes alone.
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
  run("building the shared library" ${CMAKE_COMMAND} --build "${BUILD_DIR}" --target netlace -j 4)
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
  run("nm" nm -D --defined-only -C "${library}")
  string(REPLACE "\n" ";" symbols "${out}")
  set(public "^(typeinfo (name )?for |vtable for )?netlace::(AutomationError|MessageLoop|Netlace|NetlaceEvents|Variant)(::|$)")
  set(count 0)
  foreach(line IN LISTS symbols)
    string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" name "${line}")
    if(name STREQUAL "")
      continue()
    endif()
    if(NOT name MATCHES "${public}" OR name MATCHES "^netlace::MessageLoop::Impl")
      message(FATAL_ERROR "libnetlace exports a name outside the public classes: ${name}")
    endif()
    math(EXPR count "${count} + 1")
  endforeach()
  if(count LESS 40)
    message(FATAL_ERROR "libnetlace exports only ${count} names: the public classes are missing")
  endif()
  message(STATUS "libnetlace.so.${soversion} exports ${count} names, all of the public classes")
endif()
