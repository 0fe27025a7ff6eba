# The asset table: every file of ui/ is compressed into corvella_core at build time by
# tools/embed_assets. Adding, removing or changing a file of ui/ rebuilds the table.
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

add_executable(embed_assets tools/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLIENC)

set(corvella_ui_dir ${CMAKE_SOURCE_DIR}/ui)
file(GLOB corvella_ui_files LIST_DIRECTORIES false CONFIGURE_DEPENDS ${corvella_ui_dir}/*)
# Hidden files are an editor's leftovers, not pages.
list(FILTER corvella_ui_files EXCLUDE REGEX "/\\.[^/]*$")
list(SORT corvella_ui_files)

set(corvella_assets_source ${CMAKE_BINARY_DIR}/generated/assets_data.cpp)
add_custom_command(
  OUTPUT ${corvella_assets_source}
  COMMAND embed_assets ${corvella_assets_source} ${corvella_ui_files}
  DEPENDS embed_assets ${corvella_ui_files}
  COMMENT "Embedding ui/ into the asset table"
  VERBATIM)
target_sources(corvella_core PRIVATE ${corvella_assets_source})
target_link_libraries(corvella_core PRIVATE PkgConfig::BROTLIDEC)

# The asset test compresses test tables of its own and compares the embedded table with ui/ on disk.
# Its target is made in tests/, which is read after this file, hence the deferred call.
function(corvella_setup_assets_test)
  if(TARGET assets_test)
    target_link_libraries(assets_test PRIVATE PkgConfig::BROTLIENC)
    target_compile_definitions(assets_test PRIVATE CORVELLA_UI_DIR="${corvella_ui_dir}")
  endif()
endfunction()
cmake_language(DEFER CALL corvella_setup_assets_test)
