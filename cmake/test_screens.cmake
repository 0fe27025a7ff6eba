# The made-up screens of Buzz's model speed test: tools/make_test_screens draws them with DejaVu Sans
# (Debian's fonts-dejavu-core) and writes their PNG bytes as a table into corvella_core.
find_file(corvella_test_font DejaVuSans.ttf PATHS /usr/share/fonts/truetype/dejavu REQUIRED NO_DEFAULT_PATH)
add_executable(make_test_screens tools/make_test_screens.cpp)
target_compile_options(make_test_screens PRIVATE -w)
set(corvella_test_screens_source ${CMAKE_BINARY_DIR}/generated/test_screens_data.cpp)
add_custom_command(
  OUTPUT ${corvella_test_screens_source}
  COMMAND make_test_screens ${corvella_test_screens_source} ${corvella_test_font}
  DEPENDS make_test_screens ${corvella_test_font}
  COMMENT "Drawing the speed test's screens"
  VERBATIM)
target_sources(corvella_core PRIVATE ${corvella_test_screens_source})
