// Paths are UTF-8 std::strings everywhere: a file made through a narrow
// path with non-ASCII letters has exactly that name on disk. (On Windows
// this holds only with the UTF-8 code page the build's manifest sets.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

TEST(Utf8Paths, NarrowPathKeepsItsLetters) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("qr-utf8-" + std::to_string(std::random_device()()));
  ASSERT_TRUE(fs::create_directory(dir));
  const std::string name = "Ñandú café.txt";  // UTF-8 bytes
  const std::string narrow = dir.string() + "/" + name;
  {
    std::ofstream out(narrow, std::ios::binary);
    ASSERT_TRUE(out) << narrow;
    out << "ok";
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto u8 = e.path().filename().u8string();
    names.emplace_back(u8.begin(), u8.end());
  }
  std::string body;
  {
    std::ifstream in(narrow, std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], name);
  EXPECT_EQ(body, "ok");
}

}  // namespace
