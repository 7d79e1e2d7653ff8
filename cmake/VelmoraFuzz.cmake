# velmora_add_fuzz_target(<name> SOURCES <files...> [INCLUDE_TARGETS <targets...>]
#                         [LINK <files or generator expressions...>] [SEEDS <dir>]
#                         [SECONDS <n>] [MAX_LEN <n>])
#
# A libFuzzer binary built with clang (-fsanitize=fuzzer,address,undefined) apart from the
# main gcc build: its objects are made by custom commands, so no flag of the project reaches
# them and nothing of them reaches the project. SOURCES are compiled with the include roots
# src/ and platform/ plus the include folders of INCLUDE_TARGETS (header-only libraries);
# LINK adds prebuilt libraries. ctest runs it for SECONDS (default 20) on a corpus kept in
# the build folder, seeded from SEEDS (label fuzz). A long run:
#   <build>/.../<name> -max_total_time=3600 <build>/.../<name>_corpus <SEEDS>
include_guard(GLOBAL)

find_program(VELMORA_CLANGXX NAMES clang++-14 clang++)

function(velmora_add_fuzz_target name)
  cmake_parse_arguments(ARG "" "SEEDS;SECONDS;MAX_LEN" "SOURCES;INCLUDE_TARGETS;LINK" ${ARGN})
  if(NOT VELMORA_CLANGXX)
    message(STATUS "clang++ not found: no fuzz target ${name}")
    return()
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 20)
  endif()
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()

  set(_includes -I${CMAKE_SOURCE_DIR}/src -I${CMAKE_SOURCE_DIR}/platform)
  foreach(_target IN LISTS ARG_INCLUDE_TARGETS)
    get_target_property(_dirs ${_target} INTERFACE_INCLUDE_DIRECTORIES)
    foreach(_dir IN LISTS _dirs)
      # The system folder is searched anyway; naming it again would upset #include_next.
      if(_dir AND NOT _dir STREQUAL "/usr/include")
        list(APPEND _includes -isystem ${_dir})
      endif()
    endforeach()
  endforeach()
  set(_flags -std=c++20 -O1 -g -fno-omit-frame-pointer
      -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined ${_includes})
  set(_launcher)
  if(CCACHE_PROGRAM)
    set(_launcher ${CCACHE_PROGRAM})
  endif()

  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_objects)
  file(MAKE_DIRECTORY ${_dir})
  set(_objects)
  foreach(_src IN LISTS ARG_SOURCES)
    get_filename_component(_abs ${_src} ABSOLUTE)
    string(MD5 _tag ${_abs})
    string(SUBSTRING ${_tag} 0 8 _tag)
    get_filename_component(_base ${_abs} NAME_WE)
    set(_obj ${_dir}/${_base}.${_tag}.o)
    add_custom_command(OUTPUT ${_obj}
      COMMAND ${_launcher} ${VELMORA_CLANGXX} ${_flags} -MD -MF ${_obj}.d -c ${_abs} -o ${_obj}
      DEPENDS ${_abs}
      DEPFILE ${_obj}.d
      COMMENT "Building fuzz object ${_base} for ${name}"
      COMMAND_EXPAND_LISTS VERBATIM)
    list(APPEND _objects ${_obj})
  endforeach()

  set(_binary ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(OUTPUT ${_binary}
    COMMAND ${VELMORA_CLANGXX} -fsanitize=fuzzer,address,undefined ${_objects} ${ARG_LINK}
            -o ${_binary}
    DEPENDS ${_objects}
    COMMENT "Linking fuzz target ${name}"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(build_${name} ALL DEPENDS ${_binary})

  set(_corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${_corpus})
  set(_seeds)
  if(ARG_SEEDS)
    get_filename_component(_seeds ${ARG_SEEDS} ABSOLUTE)
  endif()
  add_test(NAME fuzz.${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            ${_binary} -max_total_time=${ARG_SECONDS} -max_len=${ARG_MAX_LEN}
            -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 ${_corpus} ${_seeds})
  math(EXPR _timeout "${ARG_SECONDS} * 3 + 60")
  # Among the longest tests: started early (ctest has no timings of a fresh build) so that they
  # do not run on alone at the end.
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT ${_timeout} COST ${ARG_SECONDS})
endfunction()
