#pragma once
// A private X server for one test: Xvfb on a free display number that it picks itself
// (-displayfd), without TCP, ended when dropped.

#include <sys/types.h>

#include <string>

namespace velmor::testing {

class XvfbDisplay {
 public:
  // Throws when Xvfb cannot be started or names no display within a few seconds.
  explicit XvfbDisplay(const std::string& screen = "1920x1200x24");
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // The DISPLAY value (":N").
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace velmor::testing
