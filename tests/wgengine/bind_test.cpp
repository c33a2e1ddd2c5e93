// The default binding on loopback sockets: what goes out in batches (runs to one
// endpoint leave as one segmentation-offload send) comes back one packet per datagram,
// in order, with its bytes and its sender, however the kernel coalesced it and however
// small the receiving batch is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wgengine/bind.h"

namespace wgengine {
namespace {

struct Sent {
  int from;  // which sender
  std::vector<std::uint8_t> bytes;
};

TEST(LinuxBind, BatchesComeBackOnePacketPerDatagramInOrder) {
  auto receiver = createDefaultBind();
  auto portR = receiver->open(0);
  ASSERT_TRUE(portR) << portR.error().message();
  std::unique_ptr<Bind> senders[2] = {createDefaultBind(), createDefaultBind()};
  std::uint16_t senderPorts[2];
  for (int s = 0; s < 2; ++s) {
    auto port = senders[s]->open(0);
    ASSERT_TRUE(port) << port.error().message();
    senderPorts[s] = *port;
  }
  auto to = parseEndpoint("127.0.0.1:" + std::to_string(*portR));
  ASSERT_TRUE(to);

  // Runs of equal sizes ended by a shorter datagram, another sender between them, an
  // empty datagram and a single one; each datagram's bytes name it.
  std::vector<Sent> plan;
  auto add = [&](int from, std::size_t count, std::size_t size) {
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<std::uint8_t> b(size);
      for (std::size_t k = 0; k < size; ++k) b[k] = static_cast<std::uint8_t>(plan.size() * 13 + k);
      plan.push_back({from, std::move(b)});
    }
  };
  add(0, 19, 1200);
  add(0, 1, 700);
  add(1, 3, 300);
  add(1, 1, 0);
  add(0, 40, 1452);
  add(0, 1, 64);

  PacketBatch out(kMaxBatch);
  for (int s = 0; s < 2; ++s) {
    std::size_t n = 0;
    for (const Sent& d : plan) {
      if (d.from != s) continue;
      Packet& p = out[n++];
      std::copy(d.bytes.begin(), d.bytes.end(), p.data);
      p.offset = 0;
      p.length = d.bytes.size();
      p.endpoint = *to;
    }
    ASSERT_TRUE(senders[s]->send(std::span<Packet>(out.begin(), n)));
  }

  // The first sender's datagrams, then the second's, each in the order sent; a batch of
  // seven takes several receives per coalesced run.
  std::vector<const Sent*> expected;
  for (int s = 0; s < 2; ++s) {
    for (const Sent& d : plan) {
      if (d.from == s) expected.push_back(&d);
    }
  }
  PacketBatch in(7);
  std::size_t got = 0;
  while (got < expected.size()) {
    auto n = receiver->receive(std::span<Packet>(in.begin(), in.capacity()));
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_GT(*n, 0u);
    ASSERT_LE(got + *n, expected.size());
    for (std::size_t i = 0; i < *n; ++i, ++got) {
      const Packet& p = in[i];
      const Sent& want = *expected[got];
      ASSERT_EQ(want.bytes.size(), p.length) << "datagram " << got;
      EXPECT_TRUE(std::equal(want.bytes.begin(), want.bytes.end(), p.bytes())) << "datagram " << got;
      EXPECT_EQ("127.0.0.1:" + std::to_string(senderPorts[want.from]), p.endpoint.toString()) << "datagram " << got;
    }
  }
  receiver->close();
  EXPECT_FALSE(receiver->receive(std::span<Packet>(in.begin(), in.capacity()))) << "closed";
}

}  // namespace
}  // namespace wgengine
