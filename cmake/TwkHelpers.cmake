# Shared CMake helpers of the Tarnwick build.

# twk_target_defaults(<target>)
# Warnings, sanitizers and the definitions every target of the project
# compiles with, set on the target itself: nothing is set per directory, so
# a target builds the same wherever it is declared. The helpers below apply
# it; a target made with plain add_executable()/add_library() calls it
# itself, and twk_check_target_defaults() fails the configure step for one
# that doesn't.
function(twk_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  target_compile_definitions(${target} PRIVATE
    QT_DISABLE_DEPRECATED_BEFORE=0x050F00
    TWK_VERSION="${PROJECT_VERSION}")
  if(TWK_SANITIZE)
    target_compile_options(${target} PRIVATE
      -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(TWK_TSAN)
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
  set_property(TARGET ${target} PROPERTY TWK_DEFAULTS ON)
endfunction()

# twk_add_executable(NAME <name> SOURCES ... [LIBS ...])
# A program of the project (the product, a tool, a benchmark, a test helper).
function(twk_add_executable)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS})
  twk_target_defaults(${ARG_NAME})
endfunction()

# twk_add_fuzzer(NAME <name> SOURCES ... [INCLUDES ...] [LIBS ...] [INSTRUMENT <targets>])
# A libFuzzer target, built only with -DTWK_FUZZ=ON and clang. The code under
# test must carry the fuzzer's coverage instrumentation: compile its sources
# in (SOURCES, with INCLUDES for their headers) or name the libraries that
# hold it in INSTRUMENT. The program lands in tests/extra/<name>/ of the
# build tree:
#   build/tests/extra/fuzz_exif/fuzz_exif -max_total_time=300 tests/extra/fuzz_exif/corpus/
function(twk_add_fuzzer)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;INCLUDES;LIBS;INSTRUMENT" ${ARGN})
  if(NOT TWK_FUZZ)
    return()
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(WARNING "${ARG_NAME} needs clang; skipped")
    return()
  endif()
  twk_add_executable(NAME ${ARG_NAME} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS})
  target_include_directories(${ARG_NAME} PRIVATE ${ARG_INCLUDES})
  target_compile_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  set_target_properties(${ARG_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/extra/${ARG_NAME})
  foreach(library IN LISTS ARG_INSTRUMENT)
    target_compile_options(${library} PRIVATE -fsanitize=fuzzer-no-link)
  endforeach()
endfunction()

function(_twk_collect_targets dir out)
  set(result ${${out}})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  list(APPEND result ${targets})
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _twk_collect_targets(${subdir} result)
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Every compiled target of the project carries the defaults.
function(twk_check_target_defaults)
  set(targets "")
  _twk_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      get_target_property(defaults ${target} TWK_DEFAULTS)
      if(NOT defaults)
        message(FATAL_ERROR "${target} misses the project's compile options: make it with a twk_add_* helper "
                            "or call twk_target_defaults(${target}) (cmake/TwkHelpers.cmake)")
      endif()
    endif()
  endforeach()
endfunction()

# Every library made by twk_add_library(), for the layer check
# (cmake/TwkLayers.cmake).
set_property(GLOBAL PROPERTY TWK_LIBRARIES "")

# Libraries that run without a display. twk_check_no_widgets() fails the
# configure step if any of them ends up linking Qt Widgets.
set_property(GLOBAL PROPERTY TWK_CORE_LIBRARIES "")

# twk_add_library(NAME <name> [CORE] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Adds the static library twk_<name> with the alias twk::<name>. CORE marks a
# library that must never link Qt Widgets.
function(twk_add_library)
  cmake_parse_arguments(ARG "CORE" "NAME" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(twk_${ARG_NAME} STATIC ${ARG_SOURCES})
  add_library(twk::${ARG_NAME} ALIAS twk_${ARG_NAME})
  twk_target_defaults(twk_${ARG_NAME})
  target_include_directories(twk_${ARG_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(twk_${ARG_NAME} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  set_property(GLOBAL APPEND PROPERTY TWK_LIBRARIES ${ARG_NAME})
  if(ARG_CORE)
    set_property(GLOBAL APPEND PROPERTY TWK_CORE_LIBRARIES twk_${ARG_NAME})
  endif()
endfunction()

function(_twk_collect_links target out)
  set(seen ${${out}})
  get_target_property(libs ${target} LINK_LIBRARIES)
  get_target_property(ilibs ${target} INTERFACE_LINK_LIBRARIES)
  foreach(lib IN LISTS libs ilibs)
    if(lib AND NOT lib IN_LIST seen AND TARGET ${lib})
      get_target_property(aliased ${lib} ALIASED_TARGET)
      if(aliased)
        set(lib ${aliased})
      endif()
      if(NOT lib IN_LIST seen)
        list(APPEND seen ${lib})
        _twk_collect_links(${lib} seen)
      endif()
    endif()
  endforeach()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(twk_check_no_widgets)
  get_property(core GLOBAL PROPERTY TWK_CORE_LIBRARIES)
  foreach(lib IN LISTS core)
    set(deps "")
    _twk_collect_links(${lib} deps)
    if("Qt5::Widgets" IN_LIST deps)
      message(FATAL_ERROR "${lib} must run without a display but links Qt5::Widgets")
    endif()
  endforeach()
endfunction()

# twk_add_test(NAME <tst_name> SOURCES ... [LIBS ...] [GUI] [TIMEOUT s] [LABELS ...])
# One Qt Test binary registered with CTest. Every test runs with HOME and the
# XDG directories inside the build tree, so no test reaches the user's own
# configuration, and with the offscreen platform unless GUI asks for Xvfb.
function(twk_add_test)
  cmake_parse_arguments(ARG "GUI" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  twk_add_executable(NAME ${ARG_NAME} SOURCES ${ARG_SOURCES} LIBS Qt5::Test twk::testsupport ${ARG_LIBS})
  target_compile_definitions(${ARG_NAME} PRIVATE
    TWK_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    TWK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(home ${CMAKE_BINARY_DIR}/testhome/${ARG_NAME})
  file(MAKE_DIRECTORY ${home}/config ${home}/data ${home}/cache ${home}/runtime)
  file(CHMOD ${home}/runtime DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  if(ARG_GUI)
    find_program(TWK_XVFB_RUN xvfb-run REQUIRED)
    add_test(NAME ${ARG_NAME} COMMAND ${TWK_XVFB_RUN} -a $<TARGET_FILE:${ARG_NAME}>)
    set(platform "QT_QPA_PLATFORM=xcb")
  else()
    add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
    set(platform "QT_QPA_PLATFORM=offscreen")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(env
    "HOME=${home}"
    "XDG_CONFIG_HOME=${home}/config"
    "XDG_DATA_HOME=${home}/data"
    "XDG_CACHE_HOME=${home}/cache"
    "XDG_RUNTIME_DIR=${home}/runtime"
    "${platform}"
    "TWK_TEST_HOME=${home}"
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0"
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  set_tests_properties(${ARG_NAME} PROPERTIES
    TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "${env}"
    LABELS "${ARG_LABELS}")
endfunction()
