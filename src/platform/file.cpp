// The part of file.h that is the same on every system: the bounded read of
// a whole file and the order of WriteFileAtomic's steps. The backends open,
// name the temporary file, replace and flush folders.
#include "src/platform/file.h"

#include <fmt/format.h>

#include "src/platform/file_backend.h"

namespace platform {

core::Error FileHandle::ReadAll(const std::function<core::Error(std::string_view)>& take) {
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = Read(buf);
    if (!n) return n.error();
    if (*n == 0) return {};
    if (auto err = take(std::string_view(buf.data(), *n))) return err;
  }
}

core::Result<std::optional<std::string>> readBounded(FileHandle& f, uint64_t size, size_t maxBytes) {
  const std::string& path = f.Path();
  auto tooLarge = [&] {
    return core::Fail(core::Make<RefusedFileError>(
        maxBytes >= (size_t{1} << 20) ? fmt::format("{} is larger than {} MiB", path, maxBytes >> 20)
                                      : fmt::format("{} is larger than {} bytes", path, maxBytes)));
  };
  if (size > maxBytes) return tooLarge();
  std::string out;
  out.reserve(static_cast<size_t>(size));
  bool over = false;
  core::Error err = f.ReadAll([&](std::string_view piece) {
    // The size may have lied (a file still growing, a special file system).
    if (out.size() + piece.size() > maxBytes) {
      over = true;
      return core::New("too large");
    }
    out.append(piece);
    return core::Error();
  });
  if (over) return tooLarge();
  if (err) return core::Fail(err);
  return std::optional<std::string>(std::move(out));
}

core::Error WriteFileAtomic(const std::string& path, std::string_view bytes, const AtomicWrite& how) {
  using Step = WriteFileError::Step;
  auto fail = [](Step step, const core::Error& err) { return core::Make<WriteFileError>(step, err); };
  const size_t star = how.TempPattern.find('*');
  if (star == std::string::npos) return fail(Step::Create, core::New("temporary file pattern without '*'"));
  auto created = createTemp(how.TempPattern, star, how.Access);
  if (!created) return fail(Step::Create, created.error());
  FileHandle f = std::move(*created);
  const std::string tmp = f.Path();
  auto discard = [&](Step step, const core::Error& err) {
    (void)f.Close();
    (void)RemoveFile(tmp);
    return fail(step, err);
  };
  if (auto err = f.Write(bytes)) return discard(Step::Write, err);
  if (auto err = f.SetAccess(how.Access)) return discard(Step::Write, err);
  if (auto err = f.Sync()) return discard(Step::Flush, err);
  if (auto err = f.Close()) return discard(Step::Close, err);
  auto err = how.Replace ? how.Replace(tmp, path) : ReplaceFile(tmp, path);
  if (err) return discard(Step::Replace, err);
  // The rename lives in the folder: without this flush a power cut could
  // bring the previous content back.
  if (auto serr = SyncDir(DirOf(path))) return fail(Step::FlushFolder, serr);
  return {};
}

}  // namespace platform
