# Writes a C++ source holding the documentation page's files as byte arrays with their content
# types. Run as: cmake -DMANIFEST=<file> -DOUT=<file.cpp> -P embed_assets.cmake
# The manifest has one line per asset: <name>|<absolute path>; the name's extension gives the
# content type.
file(STRINGS "${MANIFEST}" lines)
set(arrays "")
set(table "")
set(index 0)
foreach(line IN LISTS lines)
  string(REPLACE "|" ";" fields "${line}")
  list(GET fields 0 name)
  list(GET fields 1 path)
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(name MATCHES "\\.png$")
    set(type "image/png")
  else()
    set(type "text/plain; charset=utf-8")
  endif()
  file(SIZE "${path}" size)
  if(size EQUAL 0)
    message(FATAL_ERROR "empty asset ${path}")
  endif()
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(APPEND arrays "alignas(16) const unsigned char asset_${index}[] = {${hex}};\n")
  string(APPEND table "    {\"${name}\", \"${type}\", {reinterpret_cast<const char*>(asset_${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(content "// Generated at build time from the documentation page's files; do not edit.
#include \"td_webserver/api/docs.hpp\"

namespace td_webserver::api::docs {
namespace {
${arrays}
const EmbeddedAsset kAssets[] = {
${table}};
}  // namespace

std::span<const EmbeddedAsset> documentation_page_assets() { return kAssets; }

}  // namespace td_webserver::api::docs
")
# Rewritten only when it changes, so an unchanged page does not recompile.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
