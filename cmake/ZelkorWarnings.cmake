# Common compile settings for every zelkor target.
function(zelkor_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  target_compile_definitions(${target} PRIVATE BOOST_ASIO_NO_DEPRECATED)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET default
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
  # Start-up is mostly the dynamic loader: fewer exported symbols, calls inside a library bound
  # when it is linked, no libraries that nothing uses, and no unreferenced sections.
  target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
  target_link_options(${target} PRIVATE LINKER:--as-needed LINKER:-O1 LINKER:--gc-sections)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    target_link_options(${target} PRIVATE LINKER:-Bsymbolic-functions)
  endif()
endfunction()

# Library and standard headers that most files of a target parse, compiled once for the target.
# Worth it only for targets of many files.
function(zelkor_precompiled_headers target)
  target_precompile_headers(${target} PRIVATE
    <nlohmann/json.hpp> <boost/asio/awaitable.hpp> <boost/asio/any_io_executor.hpp>
    <chrono> <filesystem> <functional> <map> <memory> <optional> <string> <variant> <vector> ${ARGN})
endfunction()
