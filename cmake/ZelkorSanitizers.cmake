# -DZELKOR_SANITIZE=ON: AddressSanitizer + UndefinedBehaviorSanitizer for everything built here.
if(ZELKOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 15)
    # clang 14 cannot emit the function-type check for coroutines
    # ("Cannot represent a difference across sections", llvm/llvm-project#49689).
    add_compile_options(-fno-sanitize=function)
  endif()
endif()
