# clang 16 reports an older concepts level than libstdc++ 12's <expected> asks for, although it
# implements what that header uses: announce the level the header checks.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
endif()
