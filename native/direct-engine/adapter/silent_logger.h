// The TURN server's logger: the engine logs nothing, so every call is
// discarded.
#pragma once

#include <memory>
#include <string_view>

#include "platform/turn/logger.h"

namespace orbelune::adapter {

class silentLogger final : public platform::turn::Logger {
 public:
  void Trace(std::string_view) override {}
  void Tracef(const char*, ...) override {}
  void Debug(std::string_view) override {}
  void Debugf(const char*, ...) override {}
  void Info(std::string_view) override {}
  void Infof(const char*, ...) override {}
  void Warn(std::string_view) override {}
  void Warnf(const char*, ...) override {}
  void Error(std::string_view) override {}
  void Errorf(const char*, ...) override {}
};

class silentLoggerFactory final : public platform::turn::LoggerFactory {
 public:
  std::unique_ptr<platform::turn::Logger> NewLogger(std::string_view) override {
    return std::make_unique<silentLogger>();
  }
};

}  // namespace orbelune::adapter
