# The setup page's files (src/ui/static/) built into the program: a generated
# C++ source holds each file as a byte array, regenerated whenever one of the
# files changes. Nothing is read from disk at run time.
#
# The same file is the generator: run with -P it writes OUT from the files
# listed in FILES (","-separated names under DIR).
if(CMAKE_SCRIPT_MODE_FILE)
  string(REPLACE "," ";" FILES "${FILES}")
  set(body "// Generated from src/ui/static by cmake/parts/ui_static.cmake; do not edit.\n")
  string(APPEND body "#include \"src/ui/static_files.h\"\n\nnamespace ui {\nnamespace {\n")
  set(table "")
  set(i 0)
  foreach(name ${FILES})
    file(READ "${DIR}/${name}" hex HEX)
    string(LENGTH "${hex}" hexlen)
    math(EXPR size "${hexlen} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    if(name MATCHES "\\.html$")
      set(type "text/html; charset=utf-8")
    elseif(name MATCHES "\\.js$")
      set(type "text/javascript; charset=utf-8")
    elseif(name MATCHES "\\.css$")
      set(type "text/css; charset=utf-8")
    elseif(name MATCHES "\\.png$")
      set(type "image/png")
    else()
      set(type "application/octet-stream")
    endif()
    string(APPEND body "const char file${i}[] = {\n${bytes}'\\0'};\n")
    string(APPEND table "    {\"${name}\", \"${type}\", std::string_view(file${i}, ${size})},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND body "const StaticFile files[] = {\n${table}};\n}  // namespace\n\n")
  string(APPEND body "std::span<const StaticFile> StaticFiles() { return files; }\n\n}  // namespace ui\n")
  file(WRITE "${OUT}.tmp" "${body}")
  file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}.tmp")
  return()
endif()

set(QR_UI_STATIC_FILES index.html app.js app.css icon.png)
set(qr_ui_static_dir ${CMAKE_SOURCE_DIR}/src/ui/static)
set(qr_ui_static_out ${CMAKE_BINARY_DIR}/generated/ui_static_data.cpp)
set(qr_ui_static_inputs "")
foreach(f ${QR_UI_STATIC_FILES})
  list(APPEND qr_ui_static_inputs ${qr_ui_static_dir}/${f})
endforeach()
string(REPLACE ";" "," qr_ui_static_list "${QR_UI_STATIC_FILES}")
add_custom_command(
  OUTPUT ${qr_ui_static_out}
  COMMAND ${CMAKE_COMMAND} -DDIR=${qr_ui_static_dir} "-DFILES=${qr_ui_static_list}" -DOUT=${qr_ui_static_out}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${qr_ui_static_inputs} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the setup page files"
  VERBATIM)
target_sources(qr_ui PRIVATE ${qr_ui_static_out})

# The setup server benchmark runs against the fake ordering service and the
# printer simulator, which live with the test support code.
if(TARGET bench_setup_server)
  target_link_libraries(bench_setup_server PRIVATE qr_test_support)
endif()
