// A name filter holding an exclude or an include pattern, never both. Used for block devices,
// mount points and file-system types.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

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
  // name unless it anchors itself. Decisions are remembered per name (the same devices and mount
  // points come back every interval), so a filter is used by one thread at a time.
  bool ignored(std::string_view name) const;

 private:
  friend Result<DeviceFilter> NewDeviceFilter(const std::string& exclude,
                                              const std::string& include);
  bool match(std::string_view name) const;

  std::unique_ptr<re2::RE2> exclude_;
  std::unique_ptr<re2::RE2> include_;
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::unordered_map<std::string, bool, NameHash, std::equal_to<>> decided_;
};

// An empty pattern means no pattern of that kind. Both non-empty is refused; a pattern that
// does not compile yields the engine's error text.
Result<DeviceFilter> NewDeviceFilter(const std::string& exclude, const std::string& include);

}  // namespace halvern
