// Captured datagrams as a pcap file for tshark: written as a hex dump and turned into UDP
// packets from 127.0.0.1:40000 to 127.0.0.1:port by text2pcap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kv::test {

// True when text2pcap wrote `pcap`; the hex dump goes beside it.
bool write_udp_pcap(const std::vector<std::vector<std::uint8_t>>& datagrams, int port,
                    const std::filesystem::path& pcap);

// Runs tshark on `pcap` with `options` (decode-as rules, then "-e" fields) and splits
// its tab-separated field output: one row per packet of `columns` cells. Nothing when
// tshark fails.
std::optional<std::vector<std::vector<std::string>>> tshark_fields(
    const std::filesystem::path& pcap, const std::string& options, std::size_t columns);

}  // namespace kv::test
