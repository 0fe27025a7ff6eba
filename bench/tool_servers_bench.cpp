// The scan of the other apps' tool-server settings on a home with 200 servers across the eight places
// (Claude Code's two files, two plugins, the cloud connectors, Codex's config.toml and Gemini's three
// files), beside Node reading the same files and parsing the JSON ones, in the same run. Both are warm:
// the files are in the page cache, and Node's start is not counted. It reports; it never fails.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "servers/tool_servers.h"

using namespace corvella;
namespace fs = std::filesystem;

namespace {

constexpr int passes = 100;
constexpr int rounds = 5;

std::string stdio_entry(const std::string& name, int i) {
  return "\"" + name + "\":{\"type\":\"stdio\",\"command\":\"npx\",\"args\":[\"-y\",\"@example/server-" + std::to_string(i) +
         "\",\"--root\",\"${HOME}/work/" + std::to_string(i) + "\"],\"env\":{\"LOG\":\"${LOG_LEVEL:-info}\",\"ID\":\"" +
         std::to_string(i) + "\"}}";
}

std::string http_entry(const std::string& name, int i) {
  return "\"" + name + "\":{\"type\":\"http\",\"url\":\"https://mcp" + std::to_string(i) +
         ".example.test/mcp\",\"headers\":{\"Authorization\":\"Bearer ${TOKEN_" + std::to_string(i) + ":-none}\"}}";
}

// A JSON file of `count` servers named prefix-N, every third one over HTTP, with some other settings
// around them as the apps keep them.
std::string servers_file(const std::string& prefix, int count, int& next) {
  std::string text = "{\"theme\":\"dark\",\"numStartups\":12,\"mcpServers\":{";
  for (int k = 0; k < count; ++k, ++next) {
    if (k) text += ",";
    std::string name = prefix + "-" + std::to_string(next);
    text += next % 3 == 0 ? http_entry(name, next) : stdio_entry(name, next);
  }
  return text + "},\"tips\":{\"seen\":[1,2,3]}}";
}

std::vector<fs::path> make_home(const fs::path& home) {
  std::vector<fs::path> files;
  auto put = [&](const fs::path& p, const std::string& text) {
    bench::put(p, text);
    files.push_back(p);
  };
  int next = 0;
  std::string claude = servers_file("claude", 40, next);
  claude.pop_back();
  claude += ",\"claudeAiMcpEverConnected\":[";
  for (int k = 0; k < 10; ++k, ++next) claude += std::string(k ? "," : "") + "\"claude.ai Connector " + std::to_string(next) + "\"";
  put(home / ".claude.json", claude + "]}");
  put(home / ".claude/settings.json", servers_file("settings", 30, next));
  std::string plugins = "{\"version\":2,\"plugins\":{";
  for (int p = 0; p < 2; ++p) {
    fs::path root = home / (".claude/plugins/cache/market/plugin" + std::to_string(p) + "/1.0.0");
    plugins += std::string(p ? "," : "") + "\"plugin" + std::to_string(p) + "@market\":[{\"scope\":\"user\",\"installPath\":\"" +
               root.string() + "\",\"version\":\"1.0.0\"}]";
    put(root / ".mcp.json", servers_file("plugin", 12, next));
    put(root / ".claude-plugin/plugin.json", "{\"name\":\"plugin" + std::to_string(p) + "\",\"mcpServers\":" +
                                                 servers_file("manifest", 3, next) + "}");
  }
  put(home / ".claude/plugins/installed_plugins.json", plugins + "}}");
  // NOLINTBEGIN(performance-inefficient-string-concatenation): a fixture, made once before any clock runs
  std::string toml = "model = \"gpt-5.5\"\n\n[model_providers.fake]\nname = \"fake\"\n\n";
  for (int k = 0; k < 40; ++k, ++next) {
    std::string name = "codex-" + std::to_string(next);
    if (next % 3 == 0) {
      toml += "[mcp_servers." + name + "]\nurl = \"https://mcp" + std::to_string(next) +
              ".example.test/mcp\"\nbearer_token_env_var = \"TOKEN\"\n\n";
    } else {
      toml += "[mcp_servers." + name + "]\ncommand = \"npx\"\nargs = [\"-y\", \"@example/server-" + std::to_string(next) +
              "\"]\n\n[mcp_servers." + name + ".env]\nLOG = \"info\"\nID = \"" + std::to_string(next) + "\"\n\n";
    }
  }
  // NOLINTEND(performance-inefficient-string-concatenation)
  put(home / ".codex/config.toml", toml);
  put(home / ".gemini/config/mcp_config.json", servers_file("gemini", 20, next));
  put(home / ".gemini/settings.json", servers_file("gemini", 20, next));
  put(home / ".gemini/antigravity-cli/settings.json", servers_file("gemini", 20, next));
  return files;
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

int main() {
  test::TempDir tmp;
  const fs::path& home = tmp.path;
  auto files = make_home(home);
  hub::ServerHomes homes{home, home / ".codex"};

  std::size_t found = hub::read_tool_servers(homes).size();
  auto scan_median = [&] {
    std::vector<double> t;
    for (int i = 0; i < passes; ++i) {
      auto a = bench::Clock::now();
      auto list = hub::read_tool_servers(homes);
      t.push_back(bench::ms_since(a));
      if (list.size() != found) std::abort();
    }
    return bench::median(t);
  };
  std::string command = quoted(CORVELLA_NODE_FOUND) + " " + quoted(CORVELLA_SOURCE_DIR "/bench/tool_servers_floor.mjs") + " " +
                        std::to_string(passes);
  for (const auto& f : files) command += " " + quoted(f.string());
  auto node_median = [&] {
    double ms = -1;
    if (FILE* out = ::popen(command.c_str(), "r")) {
      char line[256] = {};
      if (std::fgets(line, sizeof line, out))
        if (const char* at = std::strstr(line, "\"ms\":")) ms = std::atof(at + 5);
      ::pclose(out);
    }
    return ms;
  };
  // Reading and parsing the same files here, without making records: what is left of the scan is the records.
  auto parse_median = [&] {
    std::string bytes;
    return bench::median_ms(
        passes,
        [&] {
          for (const auto& f : files) {
            if (!hub::read_settings_file(f, bytes)) std::abort();
            if (f.extension() == ".json") {
              json::monotonic_resource arena;
              volatile auto kind = json::parse(bytes, &arena).kind();
              (void)kind;
            }
          }
        },
        bench::Warm::no);
  };
  // The two take turns, so that the other work on the machine weighs on both alike; the best round of
  // each counts.
  double scan = 1e9, node = 1e9, parse = 1e9;
  for (int round = 0; round < rounds; ++round) {
    scan = std::min(scan, scan_median());
    parse = std::min(parse, parse_median());
    double n = node_median();
    if (n < 0) node = -1;
    if (node >= 0) node = std::min(node, n);
  }

  std::printf("tool servers: %zu records from %zu files (200 servers, 10 connectors), best of %d rounds' medians of %d passes\n",
              found, files.size(), rounds, passes);
  std::printf("scan (read, parse, records)      %8.3f ms\n", scan);
  std::printf("read and parse alone, here       %8.3f ms\n", parse);
  if (node >= 0) {
    std::printf("node (read, JSON.parse)          %8.3f ms\n", node);
    std::printf("scan / node = %.2f\n", scan / node);
  } else {
    std::printf("node did not run\n");
  }
}
