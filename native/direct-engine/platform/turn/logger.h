// The logging seam of the TURN server: an embedder hands in a factory, the
// server asks it for a logger. The server itself writes nothing through it
// (it reports through responses and return values), so a discarding factory
// and a recording one behave the same.
#pragma once

#include <memory>
#include <string_view>

namespace orbelune::platform::turn {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Trace(std::string_view msg) = 0;
  virtual void Tracef(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void Debug(std::string_view msg) = 0;
  virtual void Debugf(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void Info(std::string_view msg) = 0;
  virtual void Infof(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void Warn(std::string_view msg) = 0;
  virtual void Warnf(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void Error(std::string_view msg) = 0;
  virtual void Errorf(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

class LoggerFactory {
 public:
  virtual ~LoggerFactory() = default;
  virtual std::unique_ptr<Logger> NewLogger(std::string_view scope) = 0;
};

}  // namespace orbelune::platform::turn
