// A name filter holding an exclude or an include pattern, never both. Used for block devices,
// mount points and file-system types.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace re2 {
class RE2;
}

namespace halvern {

class DeviceFilter {
 public:
  // A filter that leaves nothing out.
  DeviceFilter();
  ~DeviceFilter();
  DeviceFilter(DeviceFilter&&) noexcept;
  DeviceFilter& operator=(DeviceFilter&&) noexcept;

  // True when `name` is to be left out. An include pattern wins: only names it matches stay.
  // Otherwise names the exclude pattern matches are left out. A pattern matches anywhere in the
  // name unless it anchors itself.
  bool ignored(std::string_view name) const;

 private:
  friend Result<DeviceFilter> newDeviceFilter(const std::string& exclude,
                                              const std::string& include);
  std::unique_ptr<re2::RE2> exclude_;
  std::unique_ptr<re2::RE2> include_;
};

// An empty pattern means no pattern of that kind. Both non-empty is refused; a pattern that
// does not compile yields the engine's error text.
Result<DeviceFilter> newDeviceFilter(const std::string& exclude, const std::string& include);

}  // namespace halvern
