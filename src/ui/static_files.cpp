#include "src/ui/static_files.h"

namespace ui {

const StaticFile* FindStatic(std::string_view path) {
  if (path == "/")
    path = "/index.html";
  else if (path == "/index.html")
    return nullptr;  // the page lives at "/" only
  if (!path.starts_with('/')) return nullptr;
  path.remove_prefix(1);
  for (const StaticFile& f : StaticFiles())
    if (f.Name == path) return &f;
  return nullptr;
}

}  // namespace ui
