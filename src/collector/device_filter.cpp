/*
 * Compiles the exclude or include pattern into RE2 objects and answers, per name, whether that
 * name is to be left out, remembering each answer in a bounded map.
 */
#include "collector/device_filter.h"

#include <re2/re2.h>

namespace halvern {
namespace {

Result<std::unique_ptr<re2::RE2>> compile(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);  // the error travels back as a value instead
  auto re = std::make_unique<re2::RE2>(pattern, options);
  // A bad pattern becomes an Error that carries the engine's own text after a fixed prefix.
  if (!re->ok()) return Error::make("error parsing regexp: " + re->error());
  return re;
}

}  // namespace

// The special members are defaulted here, where RE2 is a complete type, because destroying a
// unique_ptr to it needs the full type.
DeviceFilter::DeviceFilter() = default;
DeviceFilter::~DeviceFilter() = default;
DeviceFilter::DeviceFilter(DeviceFilter&&) noexcept = default;
DeviceFilter& DeviceFilter::operator=(DeviceFilter&&) noexcept = default;

bool DeviceFilter::match(std::string_view name) const {
  if (include_) return !RE2::PartialMatch(name, *include_);
  if (exclude_) return RE2::PartialMatch(name, *exclude_);
  return false;
}

bool DeviceFilter::ignored(std::string_view name) const {
  if (!include_ && !exclude_) return false;
  // Bounded: a machine whose names never repeat (containers coming and going) must not grow it.
  constexpr std::size_t kMaxRemembered = 4096;
  if (auto it = decided_.find(name); it != decided_.end()) return it->second;
  // When the map is full, all of it is dropped rather than a single entry: the 4097th new name
  // starts it again from empty.
  if (decided_.size() >= kMaxRemembered) decided_.clear();
  const bool out = match(name);
  decided_.emplace(name, out);
  return out;
}

Result<DeviceFilter> NewDeviceFilter(const std::string& exclude, const std::string& include) {
  // This is checked before compiling, so neither pattern is compiled when both are given.
  if (!exclude.empty() && !include.empty()) {
    return Error::make("exclude and include patterns are mutually exclusive");
  }
  DeviceFilter filter;
  if (!exclude.empty()) {
    auto re = compile(exclude);
    if (!re) return re.error();
    filter.exclude_ = std::move(*re);
  }
  if (!include.empty()) {
    auto re = compile(include);
    if (!re) return re.error();
    filter.include_ = std::move(*re);
  }
  return filter;
}

}  // namespace halvern
