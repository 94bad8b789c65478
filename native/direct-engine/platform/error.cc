#include "platform/error.h"

namespace orbelune::platform {

Error Error::New(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  return Error(std::move(rep));
}

const Error& Error::Fixed(std::string message) {
  // Deliberately never freed: static destructors run while detached threads
  // may still be returning the value.
  return *new const Error(New(std::move(message)));
}

Error Error::Wrap(std::string_view format, const Error& cause) {
  auto rep = std::make_shared<Rep>();
  const auto at = format.find("%w");
  if (at == std::string_view::npos) {
    rep->message.append(format).append(cause.Message());
  } else {
    rep->message.append(format.substr(0, at)).append(cause.Message()).append(format.substr(at + 2));
  }
  rep->cause = std::make_unique<const Error>(cause);
  return Error(std::move(rep));
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (*e == target) return true;
  }
  return false;
}

}  // namespace orbelune::platform
