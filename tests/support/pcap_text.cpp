#include "support/pcap_text.h"

#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <sstream>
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

std::optional<std::vector<std::vector<std::string>>> tshark_fields(
    const std::filesystem::path& pcap, const std::string& options, std::size_t columns) {
  std::filesystem::path out = pcap;
  out.replace_extension(".fields");
  const std::string command = "tshark -r " + pcap.string() + " " + options +
                              " -T fields -E separator=/t > " + out.string() + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  std::ifstream in(out);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::istringstream cols(line);
    std::string cell;
    while (std::getline(cols, cell, '\t')) cells.push_back(cell);
    cells.resize(columns);
    rows.push_back(std::move(cells));
  }
  return rows;
}

}  // namespace kv::test
