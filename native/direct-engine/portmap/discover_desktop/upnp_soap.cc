#include "portmap/discover_desktop/upnp_soap.h"

#include <miniupnpc/upnperrors.h>
#include <miniupnpc/upnpreplyparse.h>

#include <charconv>

#include "portmap/discover_desktop/http_exchange.h"

namespace orbelune::portmap {

using platform::Result;

namespace {

std::string escapeXML(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The error of a fault: the code is its cause, so that UpnpErrorCode reads
// it back without parsing the message.
platform::Error faultError(std::string_view action, int code) {
  const char* text = strupnperror(code);
  return platform::Error::Wrap(
      "upnp: " + std::string(action) + ": %w" + (text != nullptr ? std::string(" ") + text : std::string()),
      platform::Error::New(std::to_string(code)));
}

}  // namespace

std::string soapRequest(const HttpURL& control, std::string_view serviceType, std::string_view action,
                        const SoapArgs& args) {
  std::string body =
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
  body.append(action).append(" xmlns:u=\"").append(escapeXML(serviceType)).append("\">");
  for (const auto& [name, value] : args) {
    body.append("<").append(name).append(">").append(escapeXML(value)).append("</").append(name).append(">");
  }
  body.append("</u:").append(action).append("></s:Body></s:Envelope>\r\n");
  const platform::UDPAddr host{control.host, control.port};
  std::string request = "POST " + control.path + " HTTP/1.1\r\nHost: " + host.String() +
                        "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" + escapeXML(serviceType) +
                        "#" + std::string(action) + "\"\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n";
  return request + body;
}

SoapValues parseSoapValues(std::string_view body) {
  SoapValues out;
  NameValueParserData data{};
  ParseNameValue(body.data(), static_cast<int>(body.size()), &data);
  for (const NameValue* nv = data.l_head; nv != nullptr; nv = nv->l_next) {
    // The list holds the elements in reverse order: the last insert wins,
    // which keeps the first occurrence.
    out.insert_or_assign(std::string(nv->name), std::string(nv->value));
  }
  ClearNameValueList(&data);
  return out;
}

Result<SoapValues> soapCall(const platform::Context& ctx, const HttpURL& control, std::string_view serviceType,
                            std::string_view action, const SoapArgs& args) {
  auto reply = httpExchange(ctx, control.host, control.port, soapRequest(control, serviceType, action, args));
  if (!reply) return platform::Fail(reply.error());
  SoapValues values = parseSoapValues(reply->body);
  if (reply->status == 200) return values;
  if (const auto it = values.find("errorCode"); it != values.end()) {
    int code = 0;
    const auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), code);
    if (ec == std::errc() && end == it->second.data() + it->second.size() && code > 0) {
      return platform::Fail(faultError(action, code));
    }
  }
  return platform::Fail("upnp: " + std::string(action) + ": http status " + std::to_string(reply->status));
}

int UpnpErrorCode(const platform::Error& err) {
  const platform::Error* cause = err.Cause();
  if (cause == nullptr) return 0;
  int code = 0;
  const std::string text = cause->Message();
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  return ec == std::errc() && end == text.data() + text.size() ? code : 0;
}

}  // namespace orbelune::portmap
