// The session host's site list matcher: building the index of 100,000 rules
// and deciding URLs, in both parsing modes, with the rules and URLs of
// bench/sitelist_bench.mjs (the extension's figures), so the two compare.
//   sitelist_bench [--quick]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "sitelist/sitelist.h"

namespace navbridge {
namespace {

// As an Enterprise Mode v.2 list turns into rules: one site in three has a
// path, one in ten stays (MSEdge, a "!" rule).
std::vector<std::string> make_rules(int sites) {
  std::vector<std::string> rules;
  for (int i = 0; i < sites; ++i) {
    const std::string dept = ".dept" + std::to_string(i % 97) + ".corp.example";
    std::string url = i % 3 == 0 ? "app" + std::to_string(i) + dept + "/path" + std::to_string(i)
                                 : "host" + std::to_string(i) + dept;
    rules.push_back(i % 10 == 0 ? "!" + url : url);
  }
  return rules;
}

// Listed, subdomain of listed, path rule hit and miss, unlisted.
std::vector<std::string> make_urls(int sites, int count) {
  std::vector<std::string> urls;
  for (int i = 0; i < count; ++i) {
    const int n = static_cast<int>((static_cast<long long>(i) * 7919) % sites);
    const std::string dept = ".dept" + std::to_string(n % 97) + ".corp.example";
    switch (i % 5) {
      case 0: urls.push_back("https://host" + std::to_string(n) + dept + "/index.aspx?id=" + std::to_string(i)); break;
      case 1: urls.push_back("http://www.host" + std::to_string(n) + dept + "/"); break;
      case 2: urls.push_back("http://app" + std::to_string(n) + dept + "/path" + std::to_string(n) + "/form"); break;
      case 3: urls.push_back("http://app" + std::to_string(n) + dept + "/other"); break;
      default:
        urls.push_back("https://www.unlisted" + std::to_string(i % 1000) + ".example.org/some/page?q=" + std::to_string(i));
    }
  }
  return urls;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int run(int argc, char** argv) {
  const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  const int decisions = quick ? 50'000 : 500'000;
  const int builds = quick ? 3 : 7;
  std::printf("\nsite list matcher (C++, the session host's)\n");
  std::printf("%-9s %-15s %12s %16s %14s\n", "rules", "mode", "build (ms)", "decisions/s", "switched");
  for (const int sites : {100, 100'000}) {
    SiteListRules rules;
    rules.switch_rules = make_rules(sites);
    rules.grey_rules = {"login.corp.example", "corp.example/sso"};
    const std::vector<std::string> urls = make_urls(sites, 10'000);
    for (const ParsingMode mode : {ParsingMode::kDefault, ParsingMode::kIESiteList}) {
      rules.mode = mode;
      std::vector<double> times;
      std::shared_ptr<const SiteList> list;
      for (int b = 0; b < builds; ++b) {
        const auto start = std::chrono::steady_clock::now();
        list = build_site_list(rules);
        times.push_back(seconds_since(start) * 1000);
      }
      std::sort(times.begin(), times.end());
      int switched = 0;
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < decisions; ++i) {
        switched += decide(*list, urls[static_cast<std::size_t>(i) % urls.size()]).action == Action::kSwitch;
      }
      const double elapsed = seconds_since(start);
      std::printf("%-9d %-15s %12.1f %16.0f %13.0f%%\n", sites,
                  mode == ParsingMode::kDefault ? "Default" : "IESiteListMode", times[times.size() / 2],
                  decisions / elapsed, 100.0 * switched / decisions);
    }
  }
  return 0;
}

}  // namespace
}  // namespace navbridge

int main(int argc, char** argv) { return navbridge::run(argc, argv); }
