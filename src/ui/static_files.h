// The setup page's files, built into the program from src/ui/static/ (see
// cmake/parts/ui_static.cmake). Read-only data, safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace ui {

struct StaticFile {
  std::string_view Name;         // "index.html", "app.js", "app.css", "icon.png"
  std::string_view ContentType;  // by the name's extension
  std::string_view Data;
};

// Every built-in file (generated).
std::span<const StaticFile> StaticFiles();
// The file served at a request path: "/" is index.html, "/app.js" app.js;
// nullptr for any other path.
const StaticFile* FindStatic(std::string_view path);

}  // namespace ui
