# Helpers shared by every module.

# morvex_shared_library(<target> EXPORT_MACRO <NAME_API> SOURCES ... [LIBS ...])
# A shared library with hidden visibility and symbolic binding, so that libraries
# exporting the same names never capture each other's symbols.
function(morvex_shared_library target)
  cmake_parse_arguments(A "" "EXPORT_MACRO" "SOURCES;LIBS;PUBLIC_LIBS" ${ARGN})
  add_library(${target} SHARED ${A_SOURCES})
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_definitions(${target} PRIVATE ${A_EXPORT_MACRO}_BUILD=1)
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic)
  # clang links its sanitizer runtimes into executables only, so a fuzz build's libraries
  # leave those names for the program to supply.
  if(NOT MORVEX_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${A_LIBS} PUBLIC ${A_PUBLIC_LIBS})
  set_property(GLOBAL APPEND PROPERTY MORVEX_SHARED_LIBRARIES ${target})
endfunction()

# morvex_test(<target> LABELS <module> SOURCES ... [LIBS ...] [ENV ...] [TIMEOUT <s>] [LOCK <name>]
#             [RUN_IN <program>] [INTEROP <pattern>...] [E2E <pattern>...] [GUI <pattern>...])
# A GoogleTest program whose cases are registered with CTest. Every case carries the module's
# label; the cases that match an INTEROP, E2E or GUI pattern (GoogleTest filter patterns such as
# "*RealProxies.*") carry `interop` (real peers from Debian), `e2e` (several processes, emulators,
# network namespaces) or `gui` (a display) as well. A case matches at most one of them.
# `ctest -LE 'interop|e2e'` is then the quick loop. `RUN_IN` names a program that each case is run
# under (testing/netns-run, testing/pidns-run).
# Runs every discovered case of GoogleTest program `target` with the given NAME=VALUE entries.
function(morvex_test_environment target)
  find_program(MORVEX_ENV_PROGRAM env REQUIRED)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${MORVEX_ENV_PROGRAM};${ARGN}")
endfunction()

# True in <out> when <target> links Qt Widgets, directly or through the libraries it links.
function(morvex_links_qt_widgets target out)
  set(seen)
  set(queue ${target})
  set(found FALSE)
  while(queue AND NOT found)
    list(POP_FRONT queue t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    if(t STREQUAL "Qt6::Widgets")
      set(found TRUE)
      break()
    endif()
    # The program's own libraries, then only what each of them passes on to its users: a
    # library that links Qt privately gives the program no Qt headers.
    if(t STREQUAL target)
      get_target_property(libs ${t} LINK_LIBRARIES)
    else()
      get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
    endif()
    foreach(l IN LISTS libs)
      if(l AND NOT l MATCHES "^\\$<|-NOTFOUND$")
        list(APPEND queue ${l})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Test programs spend most of their compile in GoogleTest's and Qt's headers: a program of
# several sources parses them once into a precompiled header. (A header that takes longer to
# make than the sources it serves would save is left out: one or two sources, or all of Qt
# Widgets where a few classes are used.)
function(morvex_test_precompiled_headers target sources)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  if(MORVEX_NO_PCH OR count LESS 3)
    return()
  endif()
  set(headers <gtest/gtest.h> <string> <vector> <filesystem> <thread> <atomic> <chrono>
    <functional> <map> <memory> <mutex> <fstream>)
  morvex_links_qt_widgets(${target} qt)
  if(qt)
    list(APPEND headers <QApplication> <QWidget> <QImage> <QLabel> <QPushButton> <QTimer>)
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# morvex_qt_precompiled_headers(<target>)
# The reader's Qt libraries spend most of each file's compile reading the same Qt headers: they
# read them once, precompiled.
function(morvex_qt_precompiled_headers target)
  if(MORVEX_NO_PCH)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE <string> <vector> <map> <memory> <functional>
    <QApplication> <QWidget> <QDialog> <QPainter> <QLabel> <QPushButton> <QLineEdit> <QMenu>
    <QTimer> <QImage> <QKeyEvent> <QMouseEvent> <QScreen> <QHeaderView> <QTreeWidget> <QComboBox>
    <QCheckBox> <QVBoxLayout> <QMessageBox> <QTextEdit>)
endfunction()

# morvex_test_code(<target>...)
# Test programs, their helpers and the test support library are never fuzzed: they go without
# the fuzzer's coverage hooks, which cost a quarter of their compile time and a third of their
# object size. In a sanitizer build they also go without debug information: the code under test
# keeps its line tables for the reports, and a test's own frames are named by function.
function(morvex_test_code)
  foreach(target ${ARGN})
    if(MORVEX_FUZZ)
      target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
    endif()
    # g++ 12 at -O2 reports out-of-bounds copies inside libstdc++'s own strings, vectors and atomics
    # wherever a test inlines them into its long bodies (std::string(n, 'a') + "b"); none were real.
    # The programs and libraries keep these warnings.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
    endif()
    if((MORVEX_SANITIZE OR MORVEX_FUZZ) AND NOT MORVEX_FULL_DEBUG_INFO)
      target_compile_options(${target} PRIVATE -g0)
    endif()
  endforeach()
endfunction()

function(morvex_test target)
  cmake_parse_arguments(A "" "TIMEOUT;LOCK;RUN_IN" "SOURCES;LIBS;LABELS;ENV;INTEROP;E2E;GUI" ${ARGN})
  if(MORVEX_FUZZ_ONLY)
    return()
  endif()
  add_executable(${target} ${A_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  morvex_test_code(${target})
  morvex_test_precompiled_headers(${target} "${A_SOURCES}")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_LOCK)
    list(APPEND props RESOURCE_LOCK ${A_LOCK})
  endif()
  # Discovery reads the program a case runs under when it is declared, so it is set before.
  if(A_RUN_IN AND A_ENV)
    message(FATAL_ERROR "${target}: RUN_IN and ENV cannot be combined")
  elseif(A_RUN_IN)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${A_RUN_IN}")
  endif()
  if(A_ENV)
    # Discovered tests split list properties, so an environment of several entries would break
    # every property of the case; the cases run under `env` with them instead.
    morvex_test_environment(${target} ${A_ENV})
  endif()
  include(GoogleTest)
  # A parameterised case is named by its generated name alone: the printed parameter would put
  # spaces in the name, and ctest cannot read back the times of such names, so it ran those cases
  # last instead of longest first.
  # Discovered tests keep only the first entry of a list property, so each discovery gives its
  # cases one label of their kind, and the module's label goes on the folder, which hands it to
  # every test in it.
  set(matched)
  foreach(kind INTEROP E2E GUI)
    if(A_${kind})
      list(JOIN A_${kind} ":" filter)
      string(TOLOWER ${kind} label)
      gtest_discover_tests(${target} TEST_FILTER "${filter}"
        DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
        PROPERTIES ${props} LABELS ${label})
      list(APPEND matched ${A_${kind}})
    endif()
  endforeach()
  set(filter "*")
  if(matched)
    list(JOIN matched ":" others)
    set(filter "*-${others}")
  endif()
  gtest_discover_tests(${target} TEST_FILTER "${filter}"
    DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES ${props})
  set_property(DIRECTORY APPEND PROPERTY LABELS ${A_LABELS})
endfunction()

# morvex_test_files(<target> <NAME>="<file>"... [<other definitions>...])
# Names a test program's files: each <file> ($<TARGET_FILE:...>, or a path below the build folder
# or the checkout) becomes a call that finds it below the program's build folder or checkout when
# it runs (testing/test_files.h). A folder of this checkout in a compile line would make every
# object of the program miss the shared compiler cache in a clone at another path. Definitions
# that name no such file are passed on as they are.
function(morvex_test_files target)
  set(defs)
  foreach(def IN LISTS ARGN)
    if(NOT def MATCHES "^([A-Za-z_][A-Za-z_0-9]*)=\"?([^\"]*)\"?$")
      list(APPEND defs "${def}")
      continue()
    endif()
    set(name ${CMAKE_MATCH_1})
    set(file ${CMAKE_MATCH_2})
    if(file MATCHES "^\\$<TARGET_FILE:")
      list(APPEND defs "${name}=morvex::test::BuiltFile(\"$<PATH:RELATIVE_PATH,${file},${CMAKE_BINARY_DIR}>\")")
      continue()
    endif()
    cmake_path(NORMAL_PATH file)
    if(IS_ABSOLUTE "${file}")
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${file}" NORMALIZE in_build)
      cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${file}" NORMALIZE in_source)
    else()
      set(in_build FALSE)
      set(in_source FALSE)
    endif()
    if(in_build)
      cmake_path(RELATIVE_PATH file BASE_DIRECTORY ${CMAKE_BINARY_DIR})
      list(APPEND defs "${name}=morvex::test::BuiltFile(\"${file}\")")
    elseif(in_source)
      cmake_path(RELATIVE_PATH file BASE_DIRECTORY ${CMAKE_SOURCE_DIR})
      list(APPEND defs "${name}=morvex::test::SourceFile(\"${file}\")")
    else()
      list(APPEND defs "${def}")
    endif()
  endforeach()
  target_compile_definitions(${target} PRIVATE ${defs})
endfunction()

# morvex_bench(<target> SOURCES ... [LIBS ...])
function(morvex_bench target)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT MORVEX_BENCH)
    return()
  endif()
  add_executable(${target} ${A_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${A_LIBS} Threads::Threads)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  set_property(GLOBAL APPEND PROPERTY MORVEX_BENCH_TARGETS ${target})
endfunction()

# morvex_fuzz(<target> SOURCES fuzz/<target>.cpp LIBS <module library> CORPUS <dir>)
# A libFuzzer target; registered as a short CTest run over its seed corpus. Its only source is
# the target itself: the code under test comes from the module's library, or from its <Name>Core
# objects where the target needs internal classes.
function(morvex_fuzz target)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT MORVEX_FUZZ)
    return()
  endif()
  add_executable(${target} ${A_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${target} PRIVATE ${A_LIBS} Threads::Threads)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY MORVEX_FUZZ_TARGETS ${target})
  # New inputs go to a folder of the build, never into the seed corpus of the source tree.
  set(new_inputs ${CMAKE_BINARY_DIR}/fuzz/${target}.new)
  file(MAKE_DIRECTORY ${new_inputs})
  add_test(NAME fuzz.${target}
    COMMAND ${target} -runs=2000 -max_total_time=20 -rss_limit_mb=1024 ${new_inputs} ${A_CORPUS})
  set_tests_properties(fuzz.${target} PROPERTIES LABELS "fuzz" TIMEOUT 120)
endfunction()

# morvex_module(<Name> EXPORT_MACRO <NAME_API> SOURCES ... [LIBS ...] [PUBLIC_LIBS ...])
# A module as two targets: <Name>Core, an object library that tests and fuzz targets compile in
# to reach the module's internal classes, and <Name>, the shared library lib<Name>.so built from
# the same objects with only the exported names visible.
function(morvex_module name)
  cmake_parse_arguments(A "" "EXPORT_MACRO" "SOURCES;LIBS;PUBLIC_LIBS" ${ARGN})
  add_library(${name}Core OBJECT ${A_SOURCES})
  set_target_properties(${name}Core PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_definitions(${name}Core PUBLIC ${A_EXPORT_MACRO}_BUILD=1)
  target_include_directories(${name}Core PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name}Core PUBLIC ${A_LIBS} ${A_PUBLIC_LIBS})
  morvex_shared_library(${name} EXPORT_MACRO ${A_EXPORT_MACRO}
    SOURCES $<TARGET_OBJECTS:${name}Core> LIBS ${A_LIBS} PUBLIC_LIBS ${A_PUBLIC_LIBS})
endfunction()
