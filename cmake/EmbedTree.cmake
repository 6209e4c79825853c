# korvane_embed_tree(<target> <directory> <function>)
#
# Compiles every file under <directory> into <target>: a generated source defines
# `const brannix::web_server::FileTree& <function>()` (web_server/file_tree.hpp), a table of
# each file's path relative to <directory> and its bytes, with identical contents stored once.
# The table is written again whenever a file under <directory> is added, removed or changed.

set(KORVANE_EMBED_TREE_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_tree_generate.cmake")

function(korvane_embed_tree target directory function)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${directory}/*")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/generated/${function}.cpp")
  # The command's inputs are the files themselves; a file that went away changes no input's
  # time, so the list of names is one input too, rewritten only when it changes.
  set(listing "${CMAKE_CURRENT_BINARY_DIR}/generated/${function}.files")
  file(CONFIGURE OUTPUT "${listing}" CONTENT "${files}")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DTREE_DIR=${directory}" "-DOUTPUT=${output}"
            "-DFUNCTION=${function}" -P "${KORVANE_EMBED_TREE_SCRIPT}"
    DEPENDS ${files} "${listing}" "${KORVANE_EMBED_TREE_SCRIPT}"
    COMMENT "Embedding the files under ${directory}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()
