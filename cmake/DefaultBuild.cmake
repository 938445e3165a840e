# What a plain build (the `all` target) makes.
#
# Without MORVEX_TESTS a plain build makes the programs, the libraries they load and what each
# mode of scripts/run.sh runs; its own dependencies come along. Every other target (test programs,
# their fakes and peers, benchmarks unless MORVEX_BENCH) stays defined and builds when named:
# `cmake --build build --target hawser_tests`. A test or helper added anywhere is left out of a
# plain build by default; a new program or demo host goes into MORVEX_PROGRAMS below.

# The programs and the demos' hosts. The shared libraries (morvex_shared_library) are kept too:
# the programs load most of them by name, so no link names them.
set(MORVEX_PROGRAMS
  # The reader, its Flash host's registration and its update applier.
  Nuvel nuvel_register_flash Freshet
  # The accelerator, the browser add-ins' request, the player and its controls' registration.
  Kindler trayrequest Showbox register_controls
  # scripts/run.sh reader, accelerator and demos.
  nuvel_reader_demo accelerator_demo link_demo tunnel_peer papers_demo)

# The build system targets of <dir> and every folder below it.
function(morvex_directory_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    morvex_directory_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Leaves every compiled target out of `all` but the programs, the shared libraries, and the
# benchmarks or fuzz targets where their option asks for them. Custom targets keep their own
# choice (the chat's pictures are drawn in every build).
function(morvex_limit_default_build)
  get_property(keep GLOBAL PROPERTY MORVEX_SHARED_LIBRARIES)
  list(APPEND keep ${MORVEX_PROGRAMS})
  if(MORVEX_BENCH)
    get_property(bench GLOBAL PROPERTY MORVEX_BENCH_TARGETS)
    list(APPEND keep ${bench})
  endif()
  if(MORVEX_FUZZ)
    get_property(fuzz GLOBAL PROPERTY MORVEX_FUZZ_TARGETS)
    list(APPEND keep ${fuzz})
  endif()
  morvex_directory_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(UTILITY|INTERFACE_LIBRARY)$" OR target IN_LIST keep)
      continue()
    endif()
    set_property(TARGET ${target} PROPERTY EXCLUDE_FROM_ALL TRUE)
  endforeach()
endfunction()
