# -DZELKOR_SANITIZE=ON: AddressSanitizer + UndefinedBehaviorSanitizer for everything built here.
# -DZELKOR_TSAN=ON: ThreadSanitizer instead.
# -DZELKOR_FUZZ=ON adds libFuzzer's coverage instrumentation to them (tests/fuzz links the engine).
if(ZELKOR_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(ZELKOR_SANITIZE OR ZELKOR_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 15)
    # clang 14 cannot emit the function-type check for coroutines
    # ("Cannot represent a difference across sections", llvm/llvm-project#49689).
    add_compile_options(-fno-sanitize=function)
  endif()
endif()
if(ZELKOR_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
