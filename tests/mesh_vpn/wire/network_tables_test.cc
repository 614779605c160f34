/*
 * Writes a list of networks into a FlatBuffers builder, finishes the buffer with the resulting
 * tables as its root vector, and reads them back to compare order, family, octets and prefix. An
 * empty list must leave the builder untouched.
 */
#include "mesh_vpn/wire/network_tables.h"

#include <gtest/gtest.h>

#include "home_helper_generated.h"

namespace mesh_vpn {

using common::ip_network::IpNetwork;

namespace mesh_vpn_network_tables_test {

namespace gen = mesh_vpn::generated;
namespace ip = boost::asio::ip;

TEST(NetworkTables, OneTablePerNetworkInOrder) {
  const IpNetwork networks[] = {{ip::make_address("192.168.1.77"), 24},
                                {ip::make_address("fd77:a7c1:5e3b::1"), 48},
                                {ip::make_address("0.0.0.0"), 0}};
  flatbuffers::FlatBufferBuilder b;
  auto tables = wire::network_tables::write(b, networks);
  ASSERT_EQ(tables.size(), 3u);
  // Offsets hold only within the builder that made them, so the vector is built in b as well.
  b.Finish(b.CreateVector(tables));
  auto* read = flatbuffers::GetRoot<flatbuffers::Vector<flatbuffers::Offset<gen::HelperNetwork>>>(b.GetBufferPointer());
  ASSERT_EQ(read->size(), 3u);
  struct Want {
    std::uint8_t family;
    std::vector<std::uint8_t> octets;
    std::uint8_t prefix;
  } want[] = {{1, {192, 168, 1, 77}, 24},
              {2, {0xfd, 0x77, 0xa7, 0xc1, 0x5e, 0x3b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 48},
              {1, {0, 0, 0, 0}, 0}};
  for (unsigned i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto* n = read->Get(i);
    EXPECT_EQ(n->family(), want[i].family);
    EXPECT_EQ(std::vector<std::uint8_t>(n->octets()->begin(), n->octets()->end()), want[i].octets);
    EXPECT_EQ(n->prefix_length(), want[i].prefix);
  }
}

TEST(NetworkTables, EmptyListWritesNothing) {
  flatbuffers::FlatBufferBuilder b;
  // Comparing sizes also catches an empty vector being written, which the empty return value would
  // not show.
  auto before = b.GetSize();
  EXPECT_TRUE(wire::network_tables::write(b, {}).empty());
  EXPECT_EQ(b.GetSize(), before);
}

}  // namespace mesh_vpn_network_tables_test
}  // namespace mesh_vpn
