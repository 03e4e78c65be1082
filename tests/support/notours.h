// What the tests of our private folders share: the ways a folder can be not
// ours alone, and a listing that shows whether anything in one was touched.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/kztest.h"

namespace kztest {

// Every file and folder under DIR (links not followed) with the bytes of each file.
inline std::vector<std::string> TreeOf(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    out.push_back(it->is_regular_file() && !it->is_symlink() ? rel + "=" + ReadFile(it->path().string())
                                                             : rel + "/");
  }
  std::sort(out.begin(), out.end());
  return out;
}

// How a folder of ours is not ours alone. Make turns PATH into such a folder
// (a folder already there keeps what it holds; ELSEWHERE is where a link
// points) and answers where its contents are, to plant or to look at.
struct NotOurs {
  const char* name;
  const char* line;  // what the refusal says of it
  std::function<std::string(const std::string& path, const std::string& elsewhere)> make;
  // Only root can give a folder away; other kinds run as any user.
  bool Possible() const { return std::string(name) != "another user's folder" || ::geteuid() == 0; }
};

inline std::vector<NotOurs> NotOursKinds() {
  namespace fs = std::filesystem;
  return {
      {"a link to another folder", "is not a folder of this user",
       [](const std::string& path, const std::string& elsewhere) {
         std::error_code ec;
         if (fs::is_directory(path, ec))
           fs::rename(path, elsewhere);
         else
           fs::create_directories(elsewhere);
         fs::create_directory_symlink(elsewhere, path);
         return elsewhere;
       }},
      {"another user's folder", "is not a folder of this user",
       [](const std::string& path, const std::string&) {
         fs::create_directories(path);
         EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
         return path;
       }},
      {"a folder open to every user", "is open to every user's writing",
       [](const std::string& path, const std::string&) {
         fs::create_directories(path);
         EXPECT_EQ(::chmod(path.c_str(), 0777), 0) << path;
         return path;
       }},
  };
}

}  // namespace kztest
