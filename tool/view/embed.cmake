# Writes OUT, a C++ file that holds the page's files as byte arrays and the
# table tool::view::assets of them (see tool/view_assets.h).
#   cmake -DSRC=tool/view -DOUT=view_assets.cpp -P embed.cmake
set(files
  "/|index.html|html"
  "/app.js|app.js|javascript"
  "/app.css|app.css|css"
  "/uplot.js|vendor/uplot/uPlot.iife.min.js|javascript"
  "/uplot.css|vendor/uplot/uPlot.min.css|css")
set(text "// Made by tool/view/embed.cmake from the files of tool/view/: do not edit.\n#include \"tool/view_assets.h\"\n\nnamespace tool::view {\n\nnamespace {\n")
set(rows "")
set(k 0)
foreach(entry IN LISTS files)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 path)
  list(GET parts 1 file)
  list(GET parts 2 kind)
  file(READ "${SRC}/${file}" hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND text "const unsigned char file${k}[] = {${bytes}};\n")
  string(APPEND rows "    {\"${path}\", file${k}, ${size}, \"text/${kind}; charset=utf-8\"},\n")
  math(EXPR k "${k} + 1")
endforeach()
string(APPEND text "\n}   // namespace\n\nconst std::vector<asset> assets = {\n${rows}};\n\n}   // namespace tool::view\n")
file(WRITE "${OUT}" "${text}")
