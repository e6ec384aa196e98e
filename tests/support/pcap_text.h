// Captured datagrams as a pcap file for tshark: written as a hex dump and turned into UDP
// packets from 127.0.0.1:40000 to 127.0.0.1:port by text2pcap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace kv::test {

// True when text2pcap wrote `pcap`; the hex dump goes beside it.
bool write_udp_pcap(const std::vector<std::vector<std::uint8_t>>& datagrams, int port,
                    const std::filesystem::path& pcap);

}  // namespace kv::test
