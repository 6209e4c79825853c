# The agent's modules: one static library per source folder, each linking only the modules whose
# headers its files include, so that the build graph is the architecture. Two checks keep it so,
# since CMake itself links static libraries that refer to each other in a cycle:
#
# - at configure time, the modules' declared links must have no cycle;
# - at build time, before a module's (or an executable's) sources compile, none of its files may
#   include a header of a module it does not link, directly or through the modules it links.
#   The check is a command that depends on the files it reads, so editing one runs it again;
#   a check at configure time would run only when CMake does, which an edited source does not
#   cause.
#
# korvane_module(<name> FOLDER <folder> [DEPS <module>...] [LIBRARIES <item>...]
#                [EXCLUDE <file>...])
#   The library brannix_<name> from the .cpp files directly in <folder> (relative to the source
#   directory), less EXCLUDE. DEPS are the modules it links; LIBRARIES the other libraries.
#   The folder's .hpp files are the module's headers.
#
# korvane_generated_header(<module> <file>)
#   A header written into the build tree that belongs to <module>.
#
# korvane_modules_done()
#   After the last korvane_module: checks the declared links for a cycle and gives every
#   module's build its include check.
#
# korvane_include_check(<target> MODULES <module>... FILES <file>... ROOTS <dir>...
#                       [DEPENDS <file>...])
#   For an executable built on the modules (the agent, the driver, the tests): its FILES may
#   include the headers of the MODULES and of what they link. A quoted include is looked for
#   beside the including file and then in ROOTS, as the compiler does. Headers found outside the
#   module folders are the executable's own helpers, and their includes are checked too; a helper
#   under tests/unit/<folder> belongs to the module of src/<folder>. DEPENDS are further files
#   (the helpers) whose change runs the check again.

set(KORVANE_INCLUDE_CHECK_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/check_includes.cmake")

function(korvane_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FOLDER" "DEPS;LIBRARIES;EXCLUDE")
  if(NOT arg_FOLDER)
    message(FATAL_ERROR "korvane_module(${name}) needs FOLDER")
  endif()
  set(folder "${CMAKE_CURRENT_SOURCE_DIR}/${arg_FOLDER}")
  file(GLOB all_sources CONFIGURE_DEPENDS "${folder}/*.cpp")
  file(GLOB headers CONFIGURE_DEPENDS "${folder}/*.hpp")
  set(sources ${all_sources})
  foreach(excluded IN LISTS arg_EXCLUDE)
    list(REMOVE_ITEM sources "${folder}/${excluded}")
  endforeach()

  add_library(brannix_${name} STATIC ${sources})
  set(dep_targets)
  foreach(dep IN LISTS arg_DEPS)
    list(APPEND dep_targets brannix_${dep})
  endforeach()
  target_link_libraries(brannix_${name} PUBLIC ${dep_targets} ${arg_LIBRARIES})

  set_property(GLOBAL APPEND PROPERTY KORVANE_MODULES ${name})
  set_property(GLOBAL PROPERTY KORVANE_MODULE_FOLDER_${name} "${folder}")
  set_property(GLOBAL PROPERTY KORVANE_MODULE_DEPS_${name} ${arg_DEPS})
  # Every file of the folder, the excluded ones too: they are compiled in some builds.
  set_property(GLOBAL PROPERTY KORVANE_MODULE_FILES_${name} ${all_sources} ${headers})
endfunction()

# The owner of each module folder, and of the generated headers, as "<path>=<module>" entries.
function(_korvane_owners out)
  get_property(modules GLOBAL PROPERTY KORVANE_MODULES)
  set(owners)
  foreach(module IN LISTS modules)
    get_property(folder GLOBAL PROPERTY KORVANE_MODULE_FOLDER_${module})
    list(APPEND owners "${folder}=${module}")
  endforeach()
  get_property(generated GLOBAL PROPERTY KORVANE_GENERATED_HEADERS)
  list(APPEND owners ${generated})
  set(${out} "${owners}" PARENT_SCOPE)
endfunction()

function(korvane_generated_header module file)
  set_property(GLOBAL APPEND PROPERTY KORVANE_GENERATED_HEADERS "${file}=${module}")
endfunction()

function(korvane_modules_done)
  get_property(modules GLOBAL PROPERTY KORVANE_MODULES)
  foreach(module IN LISTS modules)
    get_property(deps GLOBAL PROPERTY KORVANE_MODULE_DEPS_${module})
    foreach(dep IN LISTS deps)
      if(NOT dep IN_LIST modules)
        message(FATAL_ERROR "Module ${module} links ${dep}, which is no module")
      endif()
    endforeach()
  endforeach()

  # Lowest first: a module is taken once every module it links has been.
  set(remaining ${modules})
  set(order)
  while(remaining)
    set(taken FALSE)
    foreach(module IN LISTS remaining)
      get_property(deps GLOBAL PROPERTY KORVANE_MODULE_DEPS_${module})
      set(ready TRUE)
      foreach(dep IN LISTS deps)
        if(dep IN_LIST remaining)
          set(ready FALSE)
          break()
        endif()
      endforeach()
      if(ready)
        list(APPEND order ${module})
        list(REMOVE_ITEM remaining ${module})
        set(taken TRUE)
      endif()
    endforeach()
    if(NOT taken)
      # Every module left links another one left: walk those links until one comes round again.
      list(GET remaining 0 module)
      set(path ${module})
      while(TRUE)
        get_property(deps GLOBAL PROPERTY KORVANE_MODULE_DEPS_${module})
        foreach(dep IN LISTS deps)
          if(dep IN_LIST remaining)
            set(module ${dep})
            break()
          endif()
        endforeach()
        if(module IN_LIST path)
          break()
        endif()
        list(APPEND path ${module})
      endwhile()
      list(FIND path ${module} start)
      list(SUBLIST path ${start} -1 cycle)
      list(APPEND cycle ${module})
      list(JOIN cycle " -> " shown)
      message(FATAL_ERROR
        "The modules' links make a cycle: ${shown}.\n"
        "A module links only modules below it. Where a lower module needs something of a higher "
        "one, the higher one hands it down as a parameter (a hook) instead.")
    endif()
  endwhile()

  foreach(module IN LISTS order)
    get_property(deps GLOBAL PROPERTY KORVANE_MODULE_DEPS_${module})
    set(closure ${module})
    foreach(dep IN LISTS deps)
      get_property(below GLOBAL PROPERTY KORVANE_MODULE_CLOSURE_${dep})
      list(APPEND closure ${below})
    endforeach()
    list(REMOVE_DUPLICATES closure)
    set_property(GLOBAL PROPERTY KORVANE_MODULE_CLOSURE_${module} ${closure})
  endforeach()
  set_property(GLOBAL PROPERTY KORVANE_MODULE_ORDER ${order})

  foreach(module IN LISTS order)
    get_property(deps GLOBAL PROPERTY KORVANE_MODULE_DEPS_${module})
    get_property(files GLOBAL PROPERTY KORVANE_MODULE_FILES_${module})
    set(links ${module} ${deps})
    _korvane_include_check(brannix_${module} "module ${module}" "${links}" "${files}"
      "${KORVANE_MODULE_ROOTS}" "")
  endforeach()
endfunction()

function(korvane_include_check target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "MODULES;FILES;ROOTS;DEPENDS")
  _korvane_include_check(${target} "${target}" "${arg_MODULES}" "${arg_FILES}" "${arg_ROOTS}"
    "${arg_DEPENDS}")
endfunction()

function(_korvane_include_check target what modules files roots depends)
  set(allowed)
  foreach(module IN LISTS modules)
    get_property(closure GLOBAL PROPERTY KORVANE_MODULE_CLOSURE_${module})
    if(NOT closure)
      message(FATAL_ERROR "${what} names ${module}, which is no module")
    endif()
    list(APPEND allowed ${closure})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  _korvane_owners(owners)

  set(dir "${CMAKE_BINARY_DIR}/include_checks")
  set(settings "${dir}/${target}.cmake")
  set(stamp "${dir}/${target}.stamp")
  # Rewritten only when it changes, so an unchanged configuration runs no check again.
  file(CONFIGURE OUTPUT "${settings}" CONTENT [[
set(CHECK_WHAT "@what@")
set(CHECK_ALLOWED "@allowed@")
set(CHECK_FILES "@files@")
set(CHECK_ROOTS "@roots@")
set(CHECK_OWNERS "@owners@")
set(CHECK_SOURCE_DIR "@CMAKE_SOURCE_DIR@")
set(CHECK_STAMP "@stamp@")
]] @ONLY)
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" "-DSETTINGS=${settings}" -P "${KORVANE_INCLUDE_CHECK_SCRIPT}"
    DEPENDS ${files} ${depends} "${settings}" "${KORVANE_INCLUDE_CHECK_SCRIPT}"
    COMMENT "Checking the includes of ${what}"
    VERBATIM)
  add_custom_target(${target}_includes DEPENDS "${stamp}")
  add_dependencies(${target} ${target}_includes)
endfunction()
