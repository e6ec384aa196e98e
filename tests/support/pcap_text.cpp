#include "support/pcap_text.h"

#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <string>

namespace kv::test {

bool write_udp_pcap(const std::vector<std::vector<std::uint8_t>>& datagrams, int port,
                    const std::filesystem::path& pcap) {
  std::filesystem::path hex = pcap;
  hex.replace_extension(".txt");
  {
    std::ofstream out(hex);
    for (const auto& d : datagrams) {
      for (std::size_t i = 0; i < d.size(); ++i) {
        if (i % 16 == 0)
          out << (i == 0 ? "" : "\n") << std::hex << std::setw(6) << std::setfill('0') << i;
        out << ' ' << std::hex << std::setw(2) << std::setfill('0') << int(d[i]);
      }
      out << "\n\n";
    }
  }
  const std::string command = "text2pcap -q -4 127.0.0.1,127.0.0.1 -u 40000," +
                              std::to_string(port) + " " + hex.string() + " " + pcap.string();
  return std::system(command.c_str()) == 0;
}

}  // namespace kv::test
