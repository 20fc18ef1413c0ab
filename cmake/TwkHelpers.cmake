# Shared CMake helpers of the Tarnwick build.

function(twk_setup_compiler_flags)
  add_compile_options(-Wall -Wextra)
  if(TWK_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  endif()
  if(TWK_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
  endif()
endfunction()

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
  target_include_directories(twk_${ARG_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(twk_${ARG_NAME} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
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
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE Qt5::Test twk::testsupport ${ARG_LIBS})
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
