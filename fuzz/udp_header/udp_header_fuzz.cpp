// Parses arbitrary datagrams; whatever parses with an IPv4 target must build
// back into a datagram that parses the same.
#include <boost/asio/ip/address.hpp>

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "tunnel/vyrsocks/vyrsocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::ip::udp::endpoint src(boost::asio::ip::address_v4::loopback(), 5353);
  auto r = vyrsocks::ParseUDPDatagram({data, size}, src);
  if (!r) return 0;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address_v4(r->Addr, ec);
  if (ec) return 0;  // a domain name: not rebuilt
  std::optional<std::string_view> key;
  if (r->Key) key = *r->Key;
  auto again = vyrsocks::GenUDPRequest({addr, r->Port}, r->OriginData, key);
  assert(again);
  auto back = vyrsocks::ParseUDPDatagram({reinterpret_cast<const uint8_t*>(again->data()), again->size()}, src);
  assert(back && back->Addr == r->Addr && back->Port == r->Port && back->OriginData == r->OriginData &&
         back->Key == r->Key);
  return 0;
}
