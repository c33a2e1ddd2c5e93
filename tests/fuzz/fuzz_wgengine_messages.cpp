// Datagrams from the network are hostile input: every byte string must go through the
// engine's receive path (classification, mac1/mac2, the handshake, cookie replies and
// transport) and through the message functions without a crash, and an unauthenticated
// datagram must never be answered. The first input byte picks the path.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "wgengine/harness.h"

namespace {

using namespace wgtest;

struct World {
  Network net;
  std::unique_ptr<Node> a, b;
  PeerStatics statics;
  World() {
    PrivateKey ka, kb;
    std::memset(ka.data(), 0x11, 32);
    std::memset(kb.data(), 0x22, 32);
    a = std::make_unique<Node>(net, "198.51.100.1:51820", ka);
    b = std::make_unique<Node>(net, "203.0.113.2:51820", kb);
    (void)a->device->ipcSet("private_key=" + a->privateHex() + "\npublic_key=" + b->publicHex() +
                            "\nallowed_ip=10.0.0.2/32\nendpoint=203.0.113.2:51820\n");
    (void)b->device->ipcSet("private_key=" + b->privateHex() + "\npublic_key=" + a->publicHex() +
                            "\nallowed_ip=10.0.0.1/32\n");
    (void)a->device->up();
    (void)b->device->up();
    a->sendIp(ipv4("10.0.0.1", "10.0.0.2", "hello"));
    pump(net, {a.get(), b.get()});
    statics.remoteStatic = a->id.publicKey;
    precompute(statics, b->id);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  if (size == 0) return 0;
  std::uint8_t mode = data[0];
  ++data;
  --size;
  Endpoint attacker = ep("198.51.100.66:6666");
  switch (mode % 3) {
    case 0: {  // the whole receive path of a running device
      if (size > kMaxPacketSize) return 0;
      w.net.clearLog();
      w.net.deliver(Datagram{attacker, w.b->address(), ByteVec(data, data + size)});
      w.b->receive(w.net);
      std::lock_guard lock(w.net.mu);
      for (auto& d : w.net.log) {
        if (d.to == attacker) {
          std::fprintf(stderr, "answered an unauthenticated datagram\n");
          std::abort();
        }
      }
      break;
    }
    case 1: {  // the handshake functions on messages of their exact size
      std::uint8_t init[msg::kInitiationSize] = {}, resp[msg::kResponseSize] = {};
      std::memcpy(init, data, std::min(size, sizeof init));
      std::memcpy(resp, data, std::min(size, sizeof resp));
      (void)consumeInitiation(init, w.b->id, [&](const PublicKey& k) -> const PeerStatics* {
        return k == w.statics.remoteStatic ? &w.statics : nullptr;
      });
      Handshake hs;
      hs.state = Handshake::State::CreatedInitiation;
      hs.localIndex = getLE32(resp + msg::kRespReceiver);
      (void)consumeResponse(resp, hs, w.b->id, w.statics);
      CookieMaker maker;
      maker.setRemoteKey(w.a->id.publicKey);
      maker.addMacs(MutableBytes(init, sizeof init));
      std::uint8_t reply[msg::kCookieReplySize] = {};
      std::memcpy(reply, data, std::min(size, sizeof reply));
      (void)maker.consumeReply(reply);
      break;
    }
    default: {  // the small text parsers that share the path
      std::string_view text(reinterpret_cast<const char*>(data), size);
      (void)parseEndpoint(text);
      (void)parsePrefix(text);
      (void)parseHexKey(text);
      (void)parseBase64Key(text);
      break;
    }
  }
  return 0;
}
