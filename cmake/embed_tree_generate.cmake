# Writes the source of one embedded tree; run by korvane_embed_tree (EmbedTree.cmake) as
#   cmake -DTREE_DIR=<directory> -DOUTPUT=<file.cpp> -DFUNCTION=<name> -P embed_tree_generate.cmake

foreach(required TREE_DIR OUTPUT FUNCTION)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "embed_tree_generate.cmake needs -D${required}=...")
  endif()
endforeach()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${TREE_DIR}" "${TREE_DIR}/*")
list(SORT files)

set(blobs "")
set(table "")
set(blob_count 0)
foreach(path IN LISTS files)
  file(SHA256 "${TREE_DIR}/${path}" digest)
  if(NOT DEFINED blob_of_${digest})
    set(blob "blob_${blob_count}")
    math(EXPR blob_count "${blob_count} + 1")
    file(READ "${TREE_DIR}/${path}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    if(size EQUAL 0)
      # An array cannot be empty; the file's size stays 0.
      set(bytes "'\\0',")
    else()
      # 32 bytes a line, each as a character literal.
      string(REPEAT "[0-9a-f]" 64 line)
      string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
      string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    endif()
    string(APPEND blobs "constexpr char ${blob}[] = {\n${bytes}\n};\n")
    set(blob_of_${digest} "${blob}")
    set(size_of_${blob} "${size}")
  endif()
  set(blob "${blob_of_${digest}}")
  string(REPLACE "\\" "\\\\" literal "${path}")
  string(REPLACE "\"" "\\\"" literal "${literal}")
  string(APPEND table "    {\"${literal}\", {${blob}, ${size_of_${blob}}}},\n")
endforeach()

if(table STREQUAL "")
  set(files_definition "constexpr std::span<const EmbeddedFile> kFiles{};")
else()
  set(files_definition "constexpr EmbeddedFile kFiles[] = {\n${table}};")
endif()

set(source "// Generated from ${TREE_DIR} by embed_tree_generate.cmake; edits are lost.
#include <span>

#include \"web_server/file_tree.hpp\"

namespace brannix::web_server {
namespace {

${blobs}
${files_definition}

}  // namespace

const FileTree& ${FUNCTION}() {
  static constexpr FileTree tree{kFiles};
  return tree;
}

}  // namespace brannix::web_server
")

# Unchanged contents keep the old file, so nothing that includes it is rebuilt.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL source)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${source}")
