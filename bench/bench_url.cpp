// Parsing a navigation target: a plain host takes the ASCII path, an international one (or an
// "xn--" label, which must be checked) goes through libidn2. Navigation parses every URL a web
// view asks for, so the plain case is the one that must stay cheap.

#include <benchmark/benchmark.h>

#include <string>

#include "net/url.h"

namespace {

void parse(benchmark::State& state, const std::string& input) {
  for (auto _ : state) benchmark::DoNotOptimize(morva::url::parse(input));
}

BENCHMARK_CAPTURE(parse, plain_host, std::string("https://www.drov.example/join/?x=1#top"));
BENCHMARK_CAPTURE(parse, international_host, std::string("https://www.münchen.example/join/?x=1#top"));
BENCHMARK_CAPTURE(parse, ace_host, std::string("https://www.xn--mnchen-3ya.example/join/?x=1#top"));

}  // namespace

BENCHMARK_MAIN();
