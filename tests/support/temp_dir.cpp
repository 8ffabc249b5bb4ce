/*
 * Creates a uniquely named directory under the system temporary directory and removes it, with
 * everything in it, on destruction; write() puts files inside it.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace halvern::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "halvern-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the directory.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions that a test may have taken away, so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  // Errors go to ec and are ignored.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(std::string_view name, std::string_view content) const {
  // name may hold subdirectories, such as "conf/a.yaml"; an existing file is overwritten.
  auto p = path_ / std::string(name);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p.string();
}

}  // namespace halvern::test
