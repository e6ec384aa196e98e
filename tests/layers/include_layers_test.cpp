// Every include in src/ and platform/ goes down the layers or stays in its own:
// platform < foundation < dm < media < sip/stack < sip < engine < ane. Inside media the
// audio folder sits below the rest: the session engine drives the audio side and hears
// back through callbacks, and the codec adapter builds on the foundation alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Layer {
  std::string_view folder;  // below the source root
  int rank;
};

constexpr Layer kLayers[] = {
    {"platform", 0},           {"src/foundation", 10}, {"src/dm", 20},  {"src/media/audio", 30},
    {"src/media", 40},         {"src/sip/stack", 50},  {"src/sip", 60}, {"src/engine", 70},
    {"include/kestrivox", 70}, {"src/ane", 80},
};

// The deepest layer folder holding `path`.
std::optional<Layer> layer_of(const std::string& path) {
  std::optional<Layer> found;
  for (const Layer& layer : kLayers) {
    const std::string_view p(path);
    const bool inside = p.starts_with(layer.folder) &&
                        (p.size() == layer.folder.size() || p[layer.folder.size()] == '/');
    if (inside && (!found || layer.folder.size() > found->folder.size())) found = layer;
  }
  return found;
}

// Where an included name lives, below the source root: "platform/..." and
// "kestrivox/..." from the root and include/, names with a folder from src/, bare
// names beside the including file.
std::string resolve(const std::string& file, const std::string& name) {
  fs::path found;
  if (name.starts_with("platform/")) {
    found = name;
  } else if (name.starts_with("kestrivox/")) {
    found = fs::path("include") / name;
  } else if (name.find('/') != std::string::npos) {
    found = fs::path("src") / name;
  } else {
    found = fs::path(file).parent_path() / name;
  }
  return found.lexically_normal().generic_string();
}

// "file:line: reason" when the include line goes up, out of platform, or somewhere no
// layer holds; nothing when it is allowed or is no include of ours.
std::optional<std::string> check_line(const std::string& file, int line_no,
                                      const std::string& line) {
  static const std::regex include(R"(^\s*#\s*include\s*["<]([^">]+)[">])");
  std::smatch m;
  if (!std::regex_search(line, m, include)) return std::nullopt;
  const std::string name = m[1].str();
  const bool quoted = line.find('"') < line.find('<');
  const std::string target = resolve(file, name);
  const auto from = layer_of(file);
  const auto to = layer_of(target);
  const std::string where = file + ":" + std::to_string(line_no) + ": ";
  if (!to) {
    // Angle brackets name outside libraries unless they name one of our folders.
    if (!quoted) return std::nullopt;
    return where + "includes \"" + name + "\", which no layer holds";
  }
  if (!from) return where + "lies in no layer";
  if (from->folder == "platform" && to->folder != "platform")
    return where + "platform includes " + name + " from " + std::string(to->folder);
  if (to->rank > from->rank)
    return where + "includes " + name + ": " + std::string(to->folder) + " lies above " +
           std::string(from->folder);
  return std::nullopt;
}

bool is_source(const fs::path& p) {
  const std::string ext = p.extension().string();
  return ext == ".h" || ext == ".hpp" || ext == ".c" || ext == ".cc" || ext == ".cpp";
}

TEST(IncludeLayers, RuleOnSampleLines) {
  struct Case {
    const char* file;
    const char* line;
    bool violation;
  } cases[] = {
      {"src/media/media_center.cpp", "#include \"dm/dm_server_cfg.h\"", false},
      {"src/dm/dm_core.cpp", "#include \"media/media_engine.h\"", true},
      {"src/dm/dm_core.cpp", "  #  include <media/media_engine.h>", true},
      {"src/dm/dm_core.cpp", "// #include \"media/media_engine.h\"", false},
      {"src/foundation/trace.cpp", "#include \"dm/dm_core.h\"", true},
      {"src/media/media_engine.cpp", "#include \"media/audio/audio_codec.h\"", false},
      {"src/media/audio/audio_codec.cpp", "#include \"media/media_engine.h\"", true},
      {"src/media/audio/audio_codec.cpp", "#include \"media/../engine/ui_alloc.h\"", true},
      {"src/sip/sip_sdk.cpp", "#include \"sip/stack/sip_stack.h\"", false},
      {"src/sip/stack/sip_stack.cpp", "#include \"sip/sip_sdk.h\"", true},
      {"src/sip/stack/sip_stack.cpp", "#include \"media/media_engine.h\"", false},
      {"src/engine/ui_alloc.cpp", "#include \"kestrivox/ui_records.h\"", false},
      {"src/dm/dm_core.cpp", "#include \"kestrivox/ui_records.h\"", true},
      {"src/engine/ui_alloc.cpp", "#include \"ane/ane_read.h\"", true},
      {"src/ane/ane_read.cpp", "#include \"platform/fre/fre.h\"", false},
      {"platform/fre/fre_host.cpp", "#include \"platform/fre/fre.h\"", false},
      {"platform/fre/fre_host.cpp", "#include \"foundation/trace.h\"", true},
      {"platform/fre/fre_host.cpp", "#include \"kestrivox/ui_records.h\"", true},
      {"src/dm/dm_core.cpp", "#include \"support/dm_fake_server.h\"", true},
      {"src/dm/dm_core.cpp", "#include <libxml/tree.h>", false},
      {"src/sip/stack/transaction.cpp", "#include \"stack_internal.h\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " / " + c.line);
    const auto found = check_line(c.file, 7, c.line);
    EXPECT_EQ(found.has_value(), c.violation) << found.value_or("");
    if (found) {
      EXPECT_TRUE(found->starts_with(std::string(c.file) + ":7: ")) << *found;
    }
  }
}

TEST(IncludeLayers, NoIncludeGoesUpInTheTree) {
  const fs::path root = KV_SOURCE_DIR;
  std::vector<std::string> violations;
  int files = 0;
  for (const char* top : {"src", "platform"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      if (!entry.is_regular_file() || !is_source(entry.path())) continue;
      const std::string file = entry.path().lexically_relative(root).generic_string();
      ++files;
      std::ifstream in(entry.path());
      std::string line;
      for (int n = 1; std::getline(in, line); ++n) {
        if (auto v = check_line(file, n, line)) violations.push_back(*v);
      }
    }
  }
  EXPECT_GT(files, 50) << "the tree was not found under " << root;
  std::string report;
  for (const auto& v : violations) report += v + "\n";
  EXPECT_TRUE(violations.empty()) << report;
}

}  // namespace
