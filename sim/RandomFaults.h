#pragma once
// Random fault rules for the property that "Uart Update Code OK" is shown
// only when the device holds exactly the slice: none, one or two rules of
// any kind, on the handshake, any item or a few blocks, some with a delay,
// a corrupted byte or `once`. Drawn from the caller's generator, so that a
// seed repeats its runs (the update tests and the soak use the same rules).

#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace vt::sim {

inline std::vector<std::string> randomFaultRules(std::mt19937& rng) {
  static constexpr const char* kKinds[] = {"silent", "drop",     "delay",   "corrupt", "stray",
                                           "extra",  "prevaddr", "hexcsum", "vanish"};
  static constexpr const char* kMatches[] = {"cmd=1",  "item=1",  "item=2",  "item=3",   "item=9",
                                             "item=10", "item=4", "item=5",  "item=7",   "block=0",
                                             "block=5", "block>=7", "block=15", "block=40"};
  std::vector<std::string> rules;
  const int n = static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) {
    std::string rule = std::string(kKinds[rng() % std::size(kKinds)]) + ":" + kMatches[rng() % std::size(kMatches)];
    if (rule.starts_with("delay")) rule += ":us=" + std::to_string(rng() % 400000);
    if (rule.starts_with("corrupt")) rule += ":byte=" + std::to_string(rng() % 14) + ":xor=" + std::to_string(1 + rng() % 255);
    if (rng() % 3 == 0) rule += ":once";
    rules.push_back(rule);
  }
  return rules;
}

}  // namespace vt::sim
