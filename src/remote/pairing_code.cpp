/*
 * Builds what is needed to show an open pairing code: the pairing link, its QR code as SVG, the
 * seconds left and the address to type. The link is put together first, since the QR code is drawn
 * from it.
 */
#include "remote/pairing_code.h"

#include <qrencode.h>

#include <memory>

namespace corvella {

std::string socket_text(const boost::asio::ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(port);
  return address.to_string() + ":" + std::to_string(port);
}

std::string qr_svg(std::string_view text) {
  std::string data(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                       &QRcode_free);
  if (!code) return {};
  // Four modules of margin on each side: a code 21 modules wide gives a drawing 29 wide, and each
  // module is shifted by 4.
  const int width = code->width, size = width + 8;
  const std::string n = std::to_string(size);
  std::string out = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 )" + n + " " + n +
                    R"(" width="172" height="172" shape-rendering="crispEdges" role="img" aria-label="QR code that opens the pairing page">)";
  out += R"(<rect width=")" + n + R"(" height=")" + n + R"(" fill="#fff"/><path d=")";
  // Bit 0 of a module's byte means dark in libqrencode; the other bits are ignored.
  for (int y = 0; y < width; ++y)
    for (int x = 0; x < width; ++x)
      if (code->data[(y * width) + x] & 1) out += "M" + std::to_string(x + 4) + " " + std::to_string(y + 4) + "h1v1h-1z";
  out += R"(" fill="#000"/></svg>)";
  return out;
}

json::object pairing_code_json(RemoteState& remote, std::string_view digits, const Serving* serving) {
  std::int64_t left = 0;
  {
    // Taken while the caller holds the serving lock, so code that needs both must keep that order.
    std::lock_guard hold(remote.code_lock);
    if (remote.code) {
      auto rest = remote.code->expires - std::chrono::steady_clock::now();
      left = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(rest).count());
    }
  }
  std::string base;
  if (serving) base = serving->https ? *serving->https : serving->http;
  // Browsers do not send the part after "#" to the server, so the digits stay out of the request
  // line.
  std::string url = base + "/pair#" + std::string(digits);
  json::object out;
  out["digits"] = digits;
  out["left"] = left;
  out["url"] = url;
  out["qr"] = qr_svg(url);
  if (serving) {
    out["addr"] = socket_text(serving->addr.address(), serving->addr.port());
  } else {
    out["addr"] = nullptr;
  }
  return out;
}

}  // namespace corvella
